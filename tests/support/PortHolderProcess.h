#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "port/UniqueFd.h"

extern char** environ;

namespace osdflash::testing {

// Another program on the machine: a `sleep` that inherited a descriptor of a
// port, the way a terminal program holds it (screen and cat take no lock,
// Lock::Flock adds the advisory lock a second flasher would take), or none at
// all (an empty path): a live process to name in a lock file. Ends with the
// object.
class PortHolderProcess {
 public:
  enum class Lock { None, Flock };

  explicit PortHolderProcess(const std::string& path, Lock lock = Lock::Flock) {
    UniqueFd fd;
    if (!path.empty()) {
      // No O_CLOEXEC: the child keeps the descriptor, and with it the lock.
      fd = UniqueFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
      if (!fd.Valid()) throw std::runtime_error("cannot open " + path);
      if (lock == Lock::Flock && flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        throw std::runtime_error("cannot lock " + path);
      }
    }
    char sleep[] = "sleep";
    char seconds[] = "60";
    char* argv[] = {sleep, seconds, nullptr};
    if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("no sleep");
  }
  PortHolderProcess(const PortHolderProcess&) = delete;
  PortHolderProcess& operator=(const PortHolderProcess&) = delete;
  ~PortHolderProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace osdflash::testing
