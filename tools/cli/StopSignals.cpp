#include "tools/cli/StopSignals.h"

#include <signal.h>

#include <atomic>

namespace osdflash::cli {
namespace {

std::atomic<StopRequest*> stop_request{nullptr};

void RequestStop(int) {
  if (StopRequest* stop = stop_request.load()) stop->Request();
}

}  // namespace

StopSignals::StopSignals(StopRequest& stop) {
  stop_request = &stop;
  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  // A reader of the output that goes away must not end an update half-way.
  ::signal(SIGPIPE, SIG_IGN);
}

StopSignals::~StopSignals() { stop_request = nullptr; }

}  // namespace osdflash::cli
