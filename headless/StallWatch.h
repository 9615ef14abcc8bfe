#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "headless/HeadlessWindow.h"
#include "link/Host.h"

namespace osdflash {

struct Session;

// After the watchdog has tripped, the transfer loop goes on listening for as
// long as the window stays open. A window's user sees that and closes it; a
// program has to decide itself: once nothing has been served for a while.
class StallWatch {
 public:
  enum class Step { Nothing, Tripped, Resumed, GiveUp };

  StallWatch(int give_up_ms, MillisecondClock clock) : give_up_ms_(give_up_ms), clock_(std::move(clock)) {}

  // Looks at the update at a pump: what changed since the last look.
  Step Check(const HeadlessWindow& window, const Session& session);

  // Once tripped, how long until Check gives up if nothing is served.
  std::optional<int64_t> MsUntilGiveUp() const;

 private:
  int give_up_ms_;
  MillisecondClock clock_;
  int32_t blocks_ = 0;
  int64_t last_progress_ = 0;
  bool tripped_ = false;
  int64_t tripped_at_ = 0;
  bool resumed_ = false;
};

}  // namespace osdflash
