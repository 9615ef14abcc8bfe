#pragma once

#include <signal.h>

#include <array>

#include "headless/StopRequest.h"

namespace osdflash::cli {

// While it lives, Ctrl-C, kill and a closed terminal (SIGINT, SIGTERM,
// SIGHUP) end an update the way closing the window does: at its next step,
// with the port released; the stop request keeps which signal it was. A
// signal the program was started with ignored (nohup) stays ignored.
// Afterwards those signals do what they did before; SIGPIPE stays ignored,
// as output still queued is written at exit.
class StopSignals {
 public:
  explicit StopSignals(StopRequest& stop);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

 private:
  std::array<struct sigaction, 3> previous_{};  // SIGINT, SIGTERM, SIGHUP
  std::array<bool, 3> installed_{};             // false where the signal was left as it was
};

}  // namespace osdflash::cli
