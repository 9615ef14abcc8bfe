#include "cli/StopSignals.h"

#include <atomic>

#include "headless/ExitStatus.h"

namespace osdflash::cli {
namespace {

std::atomic<StopRequest*> stop_request{nullptr};
constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

void RequestStop(int signal) {
  if (StopRequest* stop = stop_request.load()) stop->Request(signal);
}

}  // namespace

StopSignals::StopSignals(StopRequest& stop) {
  stop_request = &stop;
  struct sigaction action {};
  action.sa_handler = RequestStop;
  // No SA_RESTART: a call that blocks (an open that waits, a read, a write)
  // ends with EINTR, and every caller either looks at the stop request or
  // carries on where the program must go on (standard output's writes).
  action.sa_flags = 0;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kStopSignals.size(); ++i) {
    // A signal ignored by whoever started the program stays ignored: nohup
    // starts it with SIGHUP ignored so that logging out leaves it running.
    if (sigaction(kStopSignals[i], nullptr, &previous_[i]) != 0 || previous_[i].sa_handler == SIG_IGN) continue;
    installed_[i] = sigaction(kStopSignals[i], &action, nullptr) == 0;
  }
  // A reader of the output that goes away must not end an update half-way.
  ::signal(SIGPIPE, SIG_IGN);
}

StopSignals::~StopSignals() {
  for (size_t i = 0; i < kStopSignals.size(); ++i) {
    if (installed_[i]) sigaction(kStopSignals[i], &previous_[i], nullptr);
  }
  stop_request = nullptr;
}

int SignalToEndBy(const StopRequest& stop, int status) {
  const int signal = stop.Signal();
  return signal != 0 && status == Code(StoppedBy(signal)) ? signal : 0;
}

void EndBySignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
}

}  // namespace osdflash::cli
