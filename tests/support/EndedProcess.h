#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace osdflash::testing {

// The id of a process that has ended and been reaped, as a stale lock file
// names: no process holds it until the kernel hands it out again. -1 when
// the process cannot be started or reaped.
inline pid_t EndedProcessId() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  if (pid < 0 || waitpid(pid, nullptr, 0) != pid) return -1;
  return pid;
}

}  // namespace osdflash::testing
