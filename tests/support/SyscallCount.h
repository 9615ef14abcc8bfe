#pragma once

#include <map>
#include <string>
#include <vector>

namespace osdflash::testing {

// The system calls one run of a program made, by name, as strace -f -c
// counts them (every thread and child included), with the program's exit
// status. How a benchmark and a test see what an update costs the machine.
struct SyscallCounts {
  std::map<std::string, long> by_name;
  int exit_status = -1;

  long Total() const;
  long Of(const std::string& name) const;
  // Total less the calls that map memory, which the allocator (and a
  // sanitizer's runtime) makes now and then whatever the program does.
  long WithoutMemory() const;
};

// What each block of a transfer costs: two runs of the same update, one of
// few blocks and one of many, told apart, so that what every run does once
// (start-up, connecting, the pauses) falls out.
class PerBlock {
 public:
  PerBlock(SyscallCounts few, int few_blocks, SyscallCounts many, int many_blocks);

  // Calls of name a block.
  double Of(const std::string& name) const;
  // All calls a block but those that map memory.
  double WithoutMemory() const;

 private:
  double Difference(long few_calls, long many_calls) const;

  SyscallCounts few_;
  SyscallCounts many_;
  int blocks_;
};

// What the counted program sees of the machine's other processes. The look
// for other programs on a port reads every process's open files, so its
// cost follows whatever else runs; Alone puts the program in a process
// namespace of its own (unshare, as root) where that look costs the same in
// every run.
enum class Processes { All, Alone };

// Runs command (a program and its arguments) under strace; throws
// std::runtime_error when strace cannot run it or reports nothing.
SyscallCounts CountSyscalls(const std::vector<std::string>& command, Processes processes = Processes::All);

// Counts the system calls of threads already running, of this process or
// another, from construction until Stop, as strace -c -p counts them: for a
// program that cannot be started on its own, such as a window in a benchmark.
class AttachedCount {
 public:
  // Returns once strace has attached to every thread; throws
  // std::runtime_error when it cannot.
  explicit AttachedCount(const std::vector<int>& threads);
  AttachedCount(const AttachedCount&) = delete;
  AttachedCount& operator=(const AttachedCount&) = delete;
  ~AttachedCount();

  SyscallCounts Stop();

 private:
  int pid_ = -1;
  std::string report_;
};

// The threads of this process as they are now.
std::vector<int> ThreadsOfThisProcess();

// Where strace is: compiled in from the build's configuration.
const char* StraceProgram();

}  // namespace osdflash::testing
