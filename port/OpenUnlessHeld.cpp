#include "port/OpenUnlessHeld.h"

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace osdflash {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kTickNs = 100'000'000;

void EndTheCall(int) {}

// The signal the ticks come by, its handler installed once for the process;
// 0 when it cannot be.
int TickSignal() {
  static const int signal = [] {
    struct sigaction action {};
    action.sa_handler = EndTheCall;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the interrupted call returns EINTR
    return sigaction(SIGRTMIN, &action, nullptr) == 0 ? SIGRTMIN : 0;
  }();
  return signal;
}

// While it lives, interrupts this thread every tick. A tick that comes while
// the thread runs its own code interrupts nothing; the next one will.
class Ticks {
 public:
  Ticks() {
    const int signal = TickSignal();
    if (signal == 0) return;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signal;
    event._sigev_un._tid = gettid();  // sigev_notify_thread_id, which glibc's headers do not name
    if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
    running_ = true;
    const itimerspec every{{0, kTickNs}, {0, kTickNs}};
    if (timer_settime(timer_, 0, &every, nullptr) != 0) Stop();
  }
  Ticks(const Ticks&) = delete;
  Ticks& operator=(const Ticks&) = delete;
  ~Ticks() { Stop(); }

 private:
  // A tick already sent is delivered as timer_delete returns: it interrupts
  // nothing after this.
  void Stop() {
    if (running_) timer_delete(timer_);
    running_ = false;
  }

  timer_t timer_{};
  bool running_ = false;
};

bool Readable(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return fd >= 0 && ::poll(&pfd, 1, 0) > 0;
}

}  // namespace

UniqueFd OpenUnlessHeld(const std::function<UniqueFd()>& open_once, std::chrono::milliseconds patience, int stop_fd,
                        HeldOpen& held) {
  held = HeldOpen::No;
  const auto give_up_at = Clock::now() + patience;
  UniqueFd fd;
  int error = 0;
  {
    const Ticks ticks;
    for (;;) {
      fd = open_once();
      error = errno;
      if (fd.Valid() || error != EINTR) break;
      if (Readable(stop_fd)) {
        held = HeldOpen::Stopped;
        break;
      }
      if (Clock::now() >= give_up_at) {
        held = HeldOpen::TooLong;
        error = EBUSY;
        break;
      }
    }
  }
  errno = error;  // as the open left it, whatever the timer's end did
  return fd;
}

}  // namespace osdflash
