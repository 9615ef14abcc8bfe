#pragma once

#include "tools/cli/StopRequest.h"

namespace osdflash::cli {

// While it lives, Ctrl-C and kill end an update the way closing the window
// does: at its next step, with the port released.
class StopSignals {
 public:
  explicit StopSignals(StopRequest& stop);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();
};

}  // namespace osdflash::cli
