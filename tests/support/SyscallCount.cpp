/*
 * Counts a program's system calls with strace's -c summary. strace writes the summary to a
 * temporary report file, and ReadReport turns its "name calls" rows into a map. CountSyscalls
 * starts strace on a command, optionally under unshare, and waits for it to end. AttachedCount
 * starts strace on threads that are already running and returns once a pipe on strace's standard
 * error has said "attached" for each of them; Stop then sends SIGINT so strace detaches and writes
 * the report. PerBlock subtracts a run of few blocks from a run of many and divides the difference
 * by the extra blocks.
 */
#include "tests/support/SyscallCount.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#ifndef OSDFLASH_STRACE
#error "OSDFLASH_STRACE names the strace program"
#endif

// Passed to posix_spawn so that strace, and the command under it, get this process's environment.
extern char** environ;

namespace osdflash::testing {

long SyscallCounts::Total() const {
  long total = 0;
  for (const auto& [name, calls] : by_name) total += calls;
  return total;
}

long SyscallCounts::Of(const std::string& name) const {
  const auto found = by_name.find(name);
  return found == by_name.end() ? 0 : found->second;
}

// Of gives 0 for a name strace never counted, so a memory call the run did not make subtracts
// nothing.
long SyscallCounts::WithoutMemory() const {
  return Total() - Of("mmap") - Of("munmap") - Of("madvise") - Of("mprotect") - Of("brk");
}

PerBlock::PerBlock(SyscallCounts few, int few_blocks, SyscallCounts many, int many_blocks)
    : few_(std::move(few)), many_(std::move(many)), blocks_(many_blocks - few_blocks) {}

double PerBlock::Of(const std::string& name) const { return Difference(few_.Of(name), many_.Of(name)); }

double PerBlock::WithoutMemory() const { return Difference(few_.WithoutMemory(), many_.WithoutMemory()); }

// For example, 500 writes over 10 blocks and 1500 over 110 give (1500 - 500) / 100 = 10 writes a
// block; calls every run makes once cancel out.
double PerBlock::Difference(long few_calls, long many_calls) const {
  return static_cast<double>(many_calls - few_calls) / blocks_;
}

const char* StraceProgram() { return OSDFLASH_STRACE; }

namespace {

// mkstemp creates the file, which reserves a unique name; it is closed at once because strace
// opens it by name through -o.
std::string MakeReportFile() {
  char report[] = "/tmp/osdflash-syscalls-XXXXXX";
  const int report_fd = mkstemp(report);
  if (report_fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(report_fd);
  return report;
}

// arguments is taken by value because argv needs non-const char pointers into those strings.
// posix_spawn does not search PATH, so argv[0] must be a path, and it reports failure by its
// return value.
pid_t SpawnStrace(std::vector<std::string> arguments, const posix_spawn_file_actions_t* actions) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error(std::string("cannot start ") + StraceProgram());
  }
  return pid;
}

// A wait that a signal interrupts is retried. A child killed by a signal gives -1 instead of an
// exit code.
int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// strace's summary with -U name,calls: "name calls" rows between two rules, then "total".
std::map<std::string, long> ReadReport(const std::string& report) {
  std::map<std::string, long> by_name;
  std::ifstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string name;
    long calls = 0;
    // Lines that do not start with a name followed by a number are skipped: the heading fails the
    // number, and rules start with "-". The "total" row is left out so that Total sums only real
    // calls; a name repeated keeps its last count.
    if (!(row >> name >> calls) || name == "total" || name.starts_with("-")) continue;
    by_name[name] = calls;
  }
  ::unlink(report.c_str());
  // An empty map means strace wrote no summary, for example because it died or never started the
  // command.
  if (by_name.empty()) throw std::runtime_error(std::string(StraceProgram()) + " counted nothing");
  return by_name;
}

}  // namespace

AttachedCount::AttachedCount(const std::vector<int>& threads) : report_(MakeReportFile()) {
  // Where Yama lets only a process's ancestors trace it, strace, a child of
  // this process, may attach to it only by its leave (EINVAL without Yama).
  (void)prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  // One -p for each thread id, so every listed thread is traced.
  std::vector<std::string> arguments = {StraceProgram(), "-c", "-U", "name,calls", "-o", report_};
  for (const int thread : threads) {
    arguments.push_back("-p");
    arguments.push_back(std::to_string(thread));
  }
  // strace tells on its standard error when it has attached to each thread.
  int told[2];
  // O_CLOEXEC keeps the pipe from leaking into other children. Only strace's standard error holds
  // the write end once this process closes told[1], so fgets sees end of file when strace exits.
  if (pipe2(told, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, told[1], STDERR_FILENO);
  pid_ = SpawnStrace(arguments, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(told[1]);
  FILE* messages = fdopen(told[0], "r");
  size_t attached = 0;
  char line[256];
  // Counts one line containing "attached" for each thread. End of input before every thread is
  // counted means strace has already ended.
  while (attached < threads.size() && std::fgets(line, sizeof line, messages)) {
    if (std::strstr(line, "attached")) ++attached;
  }
  std::fclose(messages);
  // strace is reaped and pid_ is set to -1, so the destructor of the half-made object is never run
  // and nothing is left to kill.
  if (attached < threads.size()) {
    WaitFor(pid_);
    pid_ = -1;
    throw std::runtime_error(std::string(StraceProgram()) + " could not attach");
  }
}

// Covers a count that was never stopped: strace is interrupted and reaped, and its report is
// removed unread.
AttachedCount::~AttachedCount() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGINT);
  WaitFor(pid_);
  ::unlink(report_.c_str());
}

SyscallCounts AttachedCount::Stop() {
  ::kill(pid_, SIGINT);  // strace detaches and writes its summary
  WaitFor(pid_);
  pid_ = -1;
  SyscallCounts counts;
  // exit_status is 0 because the traced threads go on running; there is no program exit to report.
  counts.exit_status = 0;
  counts.by_name = ReadReport(report_);
  return counts;
}

// Each entry in /proc/self/task is named by a thread id. A thread started after this call is not
// listed.
std::vector<int> ThreadsOfThisProcess() {
  std::vector<int> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    threads.push_back(std::stoi(entry.path().filename().string()));
  }
  return threads;
}

SyscallCounts CountSyscalls(const std::vector<std::string>& command, Processes processes) {
  const std::string report = MakeReportFile();
  std::vector<std::string> arguments;
  // Alone puts unshare in front of strace: the command runs in a new process namespace with its
  // own /proc. With --fork, unshare waits for its child and passes back the child's exit status.
  if (processes == Processes::Alone) arguments = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--"};
  // LeakSanitizer stops the world with ptrace, which a traced program cannot:
  // a sanitizer build checks its leaks elsewhere.
  const std::vector<std::string> strace = {
      StraceProgram(), "-f", "-c", "-U", "name,calls", "-o", report, "-E", "ASAN_OPTIONS=detect_leaks=0", "--"};
  arguments.insert(arguments.end(), strace.begin(), strace.end());
  arguments.insert(arguments.end(), command.begin(), command.end());
  SyscallCounts counts;
  // strace exits with the traced command's exit status, so this status is the command's own.
  counts.exit_status = WaitFor(SpawnStrace(arguments, nullptr));
  counts.by_name = ReadReport(report);
  return counts;
}

}  // namespace osdflash::testing
