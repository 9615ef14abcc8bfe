#include "cli/StopSignals.h"

#include <atomic>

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
  // A write or read that the signal interrupts carries on: standard output
  // must not fail half-way because Ctrl-C came while it was writing.
  action.sa_flags = SA_RESTART;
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

}  // namespace osdflash::cli
