// The look for another program on a port: which open files of other
// processes count as the port, that no file system they lead into can stop
// the look, what it costs, and how lock files are read.

#include "port/PortHolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/support/HeldFileSystem.h"
#include "tests/support/LockFile.h"
#include "tests/support/PortHolderProcess.h"
#include "tests/support/SyscallCount.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TimeLimit.h"
#include "tools/emulator/PseudoTerminal.h"

namespace osdflash {
namespace {

namespace fs = std::filesystem;
using emulator::PseudoTerminal;

// Above any pid the kernel hands out (pid_max is at most 4194304), so never
// this process's own.
constexpr int kMadeUpPid = 5000000;

// A /proc of made-up processes, each with its command name and an fd folder
// whose links read as given, the way the kernel shows another process's
// open files.
class MadeUpProc {
 public:
  explicit MadeUpProc(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }

  void Add(int pid, const std::string& command, const std::vector<std::string>& links) const {
    const fs::path process = root_ / std::to_string(pid);
    fs::create_directories(process / "fd");
    std::ofstream(process / "comm") << command << '\n';
    for (size_t fd = 0; fd < links.size(); ++fd) fs::create_symlink(links[fd], process / "fd" / std::to_string(fd));
  }

  HolderSources Sources() const { return {.proc_root = root_.string(), .lock_dirs = {}}; }

 private:
  fs::path root_;
};

// What the kernel writes in an open file's link is the path its open
// reached, links resolved, with " (deleted)" once the node is gone: only the
// text naming the port's node counts, and no link is followed.
TEST(PortHolders, AnOpenFileHoldsThePortWhenItsLinkNamesThePortsNode) {
  PseudoTerminal pty;
  const testing::TempFolder folder;
  // The port by a name of udev's kind, a link to its node.
  const fs::path by_id = folder.Path() / "usb-Velto_OSD-if00";
  fs::create_symlink(pty.SlavePath(), by_id);
  const std::string node = pty.SlavePath();
  struct Case {
    const char* label;
    std::string link;
    bool holds;
  };
  const Case cases[] = {
      {"the node the port's name leads to", node, true},
      {"that node, removed since it was opened", node + " (deleted)", false},
      {"another node whose name begins the same", node + "0", false},
      {"a name outside /dev that leads to the node", by_id.string(), false},
      {"a socket", "socket:[4711]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const testing::TempFolder proc_folder;
    const MadeUpProc proc(proc_folder.Path());
    proc.Add(kMadeUpPid, "screen", {"/dev/null", c.link});
    const std::vector<PortHolder> holders = PortHolders(by_id.string(), proc.Sources());
    EXPECT_EQ(HolderText(holders), c.holds ? "screen (pid " + std::to_string(kMadeUpPid) + ")" : "");
  }
}

// An editor with a file open on an sshfs mount whose server went away: the
// look for a program on the port must neither ask that mount anything nor
// wait for it, and still finds the one on the port.
TEST(PortHolders, AFileOpenOnAHungMountCannotStopTheLook) {
  PseudoTerminal pty;
  const testing::TempFolder folder;
  const fs::path mount = folder.Path() / "sshfs";
  fs::create_directory(mount);
  testing::HeldFileSystem hung(mount);
  if (!hung.Mounted()) GTEST_SKIP() << "FUSE cannot be mounted here (fusermount3 and /dev/fuse)";
  const MadeUpProc proc(folder.Path() / "proc");
  proc.Add(kMadeUpPid, "vim", {(mount / "notes.txt").string()});
  proc.Add(kMadeUpPid + 1, "screen", {pty.SlavePath()});

  const testing::TimeLimit limit(std::chrono::seconds(60), "the look past a hung mount");
  auto look = std::async(std::launch::async, [&] { return PortHolders(pty.SlavePath(), proc.Sources()); });
  // It ends, or it asked the mount and waits for an answer that never comes.
  while (look.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready && hung.Asked() == 0) {
  }
  EXPECT_EQ(hung.Asked(), 0) << "the look waited on a file system that does not answer";
  hung.LetGo();
  EXPECT_EQ(HolderText(look.get()), "screen (pid " + std::to_string(kMadeUpPid + 1) + ")");
}

// The look reads each open file's link and nothing else of it: one call an
// open file, three a process (its fd folder opened, read, closed), no stat
// of any kind, whatever the files are.
TEST(PortHolders, TheLookReadsOneLinkAnOpenFileAndStatsNothing) {
  PseudoTerminal pty;
  const testing::TempFolder folder;
  std::ofstream(folder.Path() / "notes.txt") << "a file\n";
  const MadeUpProc proc(folder.Path() / "proc");
  const std::vector<std::string> open_files = {"/dev/null",
                                               "/dev/pts/999999",
                                               "/dev/urandom",
                                               "socket:[4711]",
                                               "pipe:[4712]",
                                               "anon_inode:[eventfd]",
                                               (folder.Path() / "notes.txt").string(),
                                               (folder.Path() / "gone.txt (deleted)").string()};
  constexpr int kProcesses = 20;
  for (int i = 0; i < kProcesses; ++i) proc.Add(kMadeUpPid + i, "bash", open_files);
  const long files = kProcesses * static_cast<long>(open_files.size());

  testing::AttachedCount count(testing::ThreadsOfThisProcess());
  const std::vector<PortHolder> holders = PortHolders(pty.SlavePath(), proc.Sources());
  const testing::SyscallCounts calls = count.Stop();
  EXPECT_TRUE(holders.empty()) << HolderText(holders);

  struct Expected {
    const char* call;
    long calls;
  };
  const Expected expected[] = {
      {"readlinkat", files}, {"newfstatat", 0}, {"statx", 0}, {"fstat", 0}, {"stat", 0}, {"lstat", 0},
  };
  for (const Expected& e : expected) EXPECT_EQ(calls.Of(e.call), e.calls) << e.call;
  // Beyond that: /proc's folder opened, read and closed, the port's name
  // resolved, the strace that counts stopping.
  constexpr long kOnce = 20;
  EXPECT_LE(calls.WithoutMemory() - calls.Of("readlinkat"), 3 * kProcesses + kOnce);
}

// The lock folders are world-writable: a lock file may be anything anyone
// put there. It is opened without waiting or following a link, and only its
// first bytes are read; a pid there that runs a program names that program
// and the file.
TEST(PortHolders, ALockFileIsReadWithoutWaitingAndNoFurtherThanItsPid) {
  PseudoTerminal pty;
  const testing::PortHolderProcess program("");  // a running sleep, nothing to do with the port
  const std::string lock_name = "LCK.." + fs::path(pty.SlavePath()).filename().string();
  struct Case {
    const char* label;
    std::function<void(const fs::path& lock_file)> make;
    bool holds;
  };
  const Case cases[] = {
      {"a FIFO, which no program writes", [](const fs::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0644), 0); },
       false},
      {"16 MiB that begin with a running program's pid",
       [&](const fs::path& file) {
         testing::WriteLockFile(file, program.Pid());
         fs::resize_file(file, 16 << 20);
       },
       true},
      {"a link to a lock file that names a running program",
       [&](const fs::path& file) {
         testing::WriteLockFile(file.string() + ".real", program.Pid());
         fs::create_symlink(file.string() + ".real", file);
       },
       false},
      {"the oldest tools' binary pid",
       [&](const fs::path& file) {
         const int pid = program.Pid();
         std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(&pid), sizeof pid);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const testing::TempFolder locks;
    const fs::path lock_file = locks.Path() / lock_name;
    c.make(lock_file);
    const HolderSources sources{.proc_root = "/proc", .lock_dirs = {locks.Path().string()}};

    const testing::TimeLimit limit(std::chrono::seconds(30), std::string("the look at ") + c.label);
    testing::AttachedCount count(testing::ThreadsOfThisProcess());
    const std::vector<PortHolder> holders = PortHolders(pty.SlavePath(), sources);
    const testing::SyscallCounts calls = count.Stop();
    EXPECT_EQ(HolderText(holders),
              c.holds ? "sleep (pid " + std::to_string(program.Pid()) + ", lock file " + lock_file.string() + ")" : "");
    // One for the lock file, a few for the holder's command name.
    EXPECT_LE(calls.Of("read"), 4);
  }
}

}  // namespace
}  // namespace osdflash
