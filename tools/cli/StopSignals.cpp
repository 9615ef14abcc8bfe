#include "tools/cli/StopSignals.h"

#include <atomic>

namespace osdflash::cli {
namespace {

std::atomic<StopRequest*> stop_request{nullptr};
constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

void RequestStop(int) {
  if (StopRequest* stop = stop_request.load()) stop->Request();
}

}  // namespace

StopSignals::StopSignals(StopRequest& stop) {
  stop_request = &stop;
  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kStopSignals.size(); ++i) sigaction(kStopSignals[i], &action, &previous_[i]);
  // A reader of the output that goes away must not end an update half-way.
  ::signal(SIGPIPE, SIG_IGN);
}

StopSignals::~StopSignals() {
  for (size_t i = 0; i < kStopSignals.size(); ++i) sigaction(kStopSignals[i], &previous_[i], nullptr);
  stop_request = nullptr;
}

}  // namespace osdflash::cli
