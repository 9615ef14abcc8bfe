// System-call benchmark: one whole update of a 100000-byte image against the
// emulated transmitter (20 ms to program each block), its system calls counted by name with strace -f -c,
// for osdflash-cli beside a bare-minimum host (bench/BareHost.cpp) measured
// in the same run. Every call the program makes counts, its start-up
// included. Each program runs three times; the run with the median total is
// shown. Both run in a process namespace of their own first, where the look
// for other programs on the port costs the same on any machine, then among
// this machine's processes, where that look reads every process's open files.
// Last the look by itself (bench/HolderLook.cpp), in both: what it costs a
// process and an open file, and the update's own calls without it.
//   syscall_bench [OSDFLASH_CLI]   another build's osdflash-cli in place of this one's

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/SyscallCount.h"
#include "tests/support/TempFolder.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/emulator/PseudoTerminal.h"
#include "tools/imagefile/ImageFileWriter.h"

#ifndef OSDFLASH_CLI_PROGRAM
#error "OSDFLASH_CLI_PROGRAM names osdflash-cli"
#endif
#ifndef OSDFLASH_BARE_HOST_PROGRAM
#error "OSDFLASH_BARE_HOST_PROGRAM names bare_host"
#endif
#ifndef OSDFLASH_HOLDER_LOOK_PROGRAM
#error "OSDFLASH_HOLDER_LOOK_PROGRAM names holder_look"
#endif

namespace {

using namespace osdflash;

constexpr size_t kImageBytes = 100000;
constexpr int kRuns = 3;
// A transmitter takes its time to program each block, as a real one does:
// the hosts wait for each answer.
constexpr int kProgramMs = 20;

// One update by the program that command starts once the device's port path
// is appended where "PORT" stands.
testing::SyscallCounts CountedUpdate(std::vector<std::string> command, const std::vector<uint8_t>& image,
                                     testing::Processes processes) {
  emulator::EmulatorOptions options;
  options.expected_image = image;
  options.program_ms = kProgramMs;
  emulator::DeviceEmulator device(options);
  std::replace(command.begin(), command.end(), std::string("PORT"), device.SlavePath());
  testing::SyscallCounts counts = testing::CountSyscalls(command, processes);
  if (counts.exit_status != 0 || !device.Stop().Succeeded()) {
    throw std::runtime_error(command.front() + " did not flash the image (exit " + std::to_string(counts.exit_status) +
                             ")");
  }
  return counts;
}

testing::SyscallCounts MedianRun(const std::vector<std::string>& command, const std::vector<uint8_t>& image,
                                 testing::Processes processes) {
  std::vector<testing::SyscallCounts> runs;
  for (int i = 0; i < kRuns; ++i) runs.push_back(CountedUpdate(command, image, processes));
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.Total() < b.Total(); });
  return runs[runs.size() / 2];
}

// The machine's processes and the files they hold open, as far as this
// program may look.
std::pair<int, int> ProcessesAndOpenFiles() {
  int processes = 0;
  int files = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    ++processes;
    std::error_code unreadable;
    for (std::filesystem::directory_iterator fd(it->path() / "fd", unreadable), fds_end; !unreadable && fd != fds_end;
         fd.increment(unreadable)) {
      ++files;
    }
  }
  return {processes, files};
}

// One look for another program on a port by itself, in calls: holder_look's
// count for kLooks looks less its count for none, divided by kLooks.
struct LookCost {
  double calls = 0;
  double link_reads = 0;  // readlinkat: one an open file
  double stats = 0;       // of any kind: none
};

constexpr int kLooks = 10;

LookCost CountedLook(const std::string& port, testing::Processes processes) {
  const testing::SyscallCounts none = testing::CountSyscalls({OSDFLASH_HOLDER_LOOK_PROGRAM, port, "0"}, processes);
  const testing::SyscallCounts looks =
      testing::CountSyscalls({OSDFLASH_HOLDER_LOOK_PROGRAM, port, std::to_string(kLooks)}, processes);
  if (none.exit_status != 0 || looks.exit_status != 0) throw std::runtime_error("holder_look found the port held");
  auto per_look = [&](std::initializer_list<const char*> names) {
    long calls = 0;
    for (const char* name : names) calls += looks.Of(name) - none.Of(name);
    return static_cast<double>(calls) / kLooks;
  };
  return {static_cast<double>(looks.Total() - none.Total()) / kLooks, per_look({"readlinkat"}),
          per_look({"newfstatat", "statx", "fstat", "stat", "lstat"})};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    testing::TempFolder folder;
    const std::string image_file = (folder.Path() / "image.bin").string();
    const std::vector<uint8_t> image = SampleFirmware(kImageBytes);
    if (!WriteImageFile(image_file, image)) return 2;

    const std::vector<std::string> bare_host = {OSDFLASH_BARE_HOST_PROGRAM, "PORT", image_file};
    const std::vector<std::string> cli_program = {
        argc > 1 ? argv[1] : OSDFLASH_CLI_PROGRAM, "--quiet", "--port", "PORT", "--image", image_file};
    const testing::SyscallCounts bare = MedianRun(bare_host, image, testing::Processes::Alone);
    const testing::SyscallCounts cli = MedianRun(cli_program, image, testing::Processes::Alone);

    std::printf(
        "System calls of one %zu-byte update against the emulated transmitter, %d ms to program a block (strace -f -c, "
        "median of %d), each program in a process namespace of its own\n",
        kImageBytes, kProgramMs, kRuns);
    std::printf("  %-16s %10s %14s\n", "call", "bare host", "osdflash-cli");
    std::set<std::string> names;
    for (const auto& [name, calls] : bare.by_name) names.insert(name);
    for (const auto& [name, calls] : cli.by_name) names.insert(name);
    std::vector<std::string> by_count(names.begin(), names.end());
    std::stable_sort(by_count.begin(), by_count.end(),
                     [&](const auto& a, const auto& b) { return cli.Of(a) > cli.Of(b); });
    for (const std::string& name : by_count) {
      std::printf("  %-16s %10ld %14ld\n", name.c_str(), bare.Of(name), cli.Of(name));
    }
    std::printf("  %-16s %10ld %14ld\n", "total", bare.Total(), cli.Total());
    std::printf(
        "osdflash-cli vs bare host: %.2fx  (target <= 2.0, moonshot 1.5); osdflash-cli %ld calls (target <= 600)\n",
        static_cast<double>(cli.Total()) / static_cast<double>(bare.Total()), cli.Total());

    const auto [processes, files] = ProcessesAndOpenFiles();
    const testing::SyscallCounts bare_here = MedianRun(bare_host, image, testing::Processes::All);
    const testing::SyscallCounts cli_here = MedianRun(cli_program, image, testing::Processes::All);
    std::printf(
        "Among this machine's %d processes (%d open files): bare host %ld, osdflash-cli %ld (%.2fx); the look for "
        "other programs on the port before each of the update's two opens: %ld calls\n",
        processes, files, bare_here.Total(), cli_here.Total(),
        static_cast<double>(cli_here.Total()) / static_cast<double>(bare_here.Total()), cli_here.Total() - cli.Total());

    const emulator::PseudoTerminal port;
    const LookCost look_alone = CountedLook(port.SlavePath(), testing::Processes::Alone);
    const auto [processes_now, files_now] = ProcessesAndOpenFiles();  // as close to the looks as can be
    const LookCost look_here = CountedLook(port.SlavePath(), testing::Processes::All);
    std::printf(
        "The look by itself (holder_look, %d looks less none): alone %.1f calls a look; among this machine's %d "
        "processes (%d open files) %.1f: %.2f a process and %.2f an open file (readlinkat), stat %.1f\n",
        kLooks, look_alone.calls, processes_now, files_now, look_here.calls,
        (look_here.calls - look_here.link_reads - look_alone.calls) / processes_now, look_here.link_reads / files_now,
        look_here.stats);
    const double looks =
        std::round(static_cast<double>(cli_here.Total() - cli.Total()) / (look_here.calls - look_alone.calls));
    std::printf("osdflash-cli's own calls alone, less its %.0f looks: %.0f\n", looks,
                static_cast<double>(cli.Total()) - looks * look_alone.calls);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "syscall_bench: %s\n", error.what());
    return 1;
  }
}
