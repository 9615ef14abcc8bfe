#include "port/PortHolders.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "port/UniqueFd.h"

namespace osdflash {
namespace fs = std::filesystem;
namespace {

std::string CommandName(const fs::path& proc_root, int pid) {
  std::string name;
  std::getline(std::ifstream(proc_root / std::to_string(pid) / "comm"), name);
  return name;
}

void AddOpeners(OpenDevices& open_devices, const fs::path& proc_root, const std::string& node,
                std::vector<PortHolder>& holders) {
  for (const int pid : open_devices.Openers(node)) holders.push_back({pid, CommandName(proc_root, pid), {}});
}

// The pid a UUCP lock file names: ten ASCII digits padded with spaces (the
// HDB form every current tool writes), or a binary int from the oldest
// tools; 0 for none. The lock folders are world-writable, so the file may be
// anything: a FIFO, whose open would wait for a writer, a link to anywhere,
// a file of any size. Only a regular file is read, opened without waiting or
// following a link, and only as much of it as either form takes.
int LockPid(const fs::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!fd.Valid() || ::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  char bytes[64];
  const ssize_t got = ::read(fd.Get(), bytes, sizeof bytes);
  if (got <= 0) return 0;
  const std::string_view content(bytes, static_cast<size_t>(got));
  const size_t first = content.find_first_not_of(" \t");
  if (first != std::string_view::npos) {
    int pid = 0;
    const char* begin = content.data() + first;
    const auto [stop, failure] = std::from_chars(begin, content.data() + content.size(), pid);
    if (failure == std::errc() && stop != begin && pid > 0) return pid;
  }
  if (content.size() == sizeof(int)) {
    int pid = 0;
    std::memcpy(&pid, content.data(), sizeof pid);
    if (pid > 0) return pid;
  }
  return 0;
}

bool Running(int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

void AddLockers(const HolderSources& sources, const std::string& node_name, std::vector<PortHolder>& holders) {
  for (const std::string& folder : sources.lock_dirs) {
    const fs::path file = fs::path(folder) / ("LCK.." + node_name);
    const int pid = LockPid(file);
    if (pid == 0 || pid == getpid() || !Running(pid)) continue;  // none, stale, or our own
    if (std::ranges::any_of(holders, [pid](const PortHolder& h) { return h.pid == pid; })) continue;
    holders.push_back({pid, CommandName(sources.proc_root, pid), file.string()});
  }
}

// Whether the node may be a terminal: /dev/null is open in every process, and
// no port is held by that. Told by the name, without a stat: a
// pseudo-terminal, a name sysfs lists among the ttys, or any node where sysfs
// lists no ttys at all.
bool MayBeATerminal(const fs::path& node) {
  if (node.parent_path() == "/dev/pts") return true;
  return ::access(("/sys/class/tty/" + node.filename().string()).c_str(), F_OK) == 0 ||
         ::access("/sys/class/tty", F_OK) != 0;
}

}  // namespace

std::vector<PortHolder> PortHolders(const std::string& path, const HolderSources& sources) {
  std::vector<PortHolder> holders;
  std::error_code error;
  // A name like /dev/serial/by-id/... leads to the node the lock file is named after.
  const fs::path node = fs::canonical(path, error);
  if (error) return holders;
  // Another process's open file is told by its link alone, compared as text
  // with the node the port's name leads to. The kernel writes there the path
  // its open reached, links resolved (a program that opened
  // /dev/serial/by-id/... shows /dev/ttyACM0), as seen from this process's
  // root, and adds " (deleted)" once the node is removed. So:
  // - "/dev/ttyACM0 (deleted)" is not the port: that node went with its
  //   device, and a transmitter plugged in again while the old one is held
  //   comes back under another number.
  // - A process in another mount namespace (a container with a /dev or
  //   devpts of its own) shows its own path, which may read like this port
  //   and be another device: it counts as a holder, the safe side, and the
  //   user is told which program. One that reached the port by a name of its
  //   own goes unseen; the port's flock and TIOCEXCL still refuse a second
  //   flasher.
  // - A name outside /dev is never the port, and what a link leads to is
  //   never looked at.
  if (node.string().starts_with("/dev/") && MayBeATerminal(node)) {
    if (sources.open_devices) {
      AddOpeners(*sources.open_devices, sources.proc_root, node.string(), holders);
    } else {
      OpenDevices open_devices(sources.proc_root);
      AddOpeners(open_devices, sources.proc_root, node.string(), holders);
    }
  }
  // A lock file is named after the node as its program named it: by its own
  // name, or by the name a link leads to.
  AddLockers(sources, fs::path(path).filename().string(), holders);
  if (node.filename() != fs::path(path).filename()) AddLockers(sources, node.filename().string(), holders);
  return holders;
}

std::string HolderText(const std::vector<PortHolder>& holders) {
  std::string text;
  for (const PortHolder& holder : holders) {
    if (!text.empty()) text += "; ";
    const std::string pid = "pid " + std::to_string(holder.pid);
    const std::string lock = holder.lock_file.empty() ? "" : "lock file " + holder.lock_file;
    if (!holder.name.empty()) {
      text += holder.name + " (" + pid + (lock.empty() ? "" : ", " + lock) + ")";
    } else {
      text += pid + (lock.empty() ? "" : " (" + lock + ")");
    }
  }
  return text;
}

}  // namespace osdflash
