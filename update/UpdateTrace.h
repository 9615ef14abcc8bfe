#pragma once

namespace osdflash {

// Watches what an update itself does beside its exchanges, for a trace a user
// can attach to a bug report. Calls come from the thread that runs the update.
class UpdateTrace {
 public:
  virtual ~UpdateTrace() = default;

  // A tick of the transfer's watchdog: kicked when a block was acknowledged since the last.
  virtual void WatchdogTick(int port, bool kicked) = 0;
};

}  // namespace osdflash
