/*
 * Carries a stop from a signal handler or another thread to whoever waits. Two relaxed atomics
 * record that a stop came and which signal asked. A byte written to a non-blocking pipe wakes
 * anyone polling its read end.
 */
#include "headless/StopRequest.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace osdflash {

StopRequest::StopRequest() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  read_ = UniqueFd(fds[0]);
  write_ = UniqueFd(fds[1]);
}

void StopRequest::Request(int signal) noexcept {
  int none = 0;
  // Only the first request stores its signal, so a SIGTERM that follows Request(0) still leaves
  // Signal() at 0.
  if (!requested_.exchange(true, std::memory_order_relaxed)) {
    signal_.compare_exchange_strong(none, signal, std::memory_order_relaxed);
  }
  // The write may change errno, and a signal handler must leave the interrupted code's errno as it
  // found it.
  const int saved = errno;
  const char byte = 1;
  // A full pipe already wakes every waiter.
  [[maybe_unused]] const ssize_t written = ::write(write_.Get(), &byte, 1);
  errno = saved;
}

std::string StopRequestText(int signal) {
  switch (signal) {
    case SIGINT: return "stop requested by SIGINT";
    case SIGTERM: return "stop requested by SIGTERM";
    case SIGHUP: return "stop requested by SIGHUP";
  }
  return "stop requested";
}

ExitStatus StopStatus(const StopRequest* stop) { return StoppedBy(stop ? stop->Signal() : 0); }

bool PauseUnlessStopped(int ms, const StopRequest* stop) {
  if (!stop) {
    if (ms > 0) ::poll(nullptr, 0, ms);
    return true;
  }
  // Waits ms or until the pipe turns readable. The answer then comes from the flag, not from what
  // poll returned.
  pollfd wait{stop->Fd(), POLLIN, 0};
  ::poll(&wait, 1, ms);
  return !stop->Requested();
}

}  // namespace osdflash
