#pragma once

#include <signal.h>

#include <array>

#include "tools/cli/StopRequest.h"

namespace osdflash::cli {

// While it lives, Ctrl-C and kill end an update the way closing the window
// does: at its next step, with the port released. Afterwards those signals
// do what they did before; SIGPIPE stays ignored, as output still buffered
// is written at exit.
class StopSignals {
 public:
  explicit StopSignals(StopRequest& stop);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

 private:
  std::array<struct sigaction, 3> previous_{};  // SIGINT, SIGTERM, SIGHUP
};

}  // namespace osdflash::cli
