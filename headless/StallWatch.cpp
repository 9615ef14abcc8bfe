/*
 * Sorts each pump of an update into one event: Tripped the first time the fail image shows with
 * the timer off, Resumed once if blocks move after that, and GiveUp once give_up_ms pass with no
 * new block.
 */
#include "headless/StallWatch.h"

#include <algorithm>

#include "update/Session.h"

namespace osdflash {

StallWatch::Step StallWatch::Check(const HeadlessWindow& window, const Session& session) {
  const int64_t now = clock_();
  const bool tripped = window.IsVisible(Indicator::ProgramFailImage) && !window.TimerEnabled();
  if (session.BlocksSent != blocks_) {
    blocks_ = session.BlocksSent;
    last_progress_ = now;
    if (tripped_ && !resumed_) {
      resumed_ = true;
      return Step::Resumed;
    }
  }
  if (!tripped) return Step::Nothing;
  if (!tripped_) {
    tripped_ = true;
    tripped_at_ = now;
    return Step::Tripped;
  }
  // The wait counts from the later of the trip and the latest block. With give_up_ms 10000, a trip
  // at 5000 and a block at 8000, GiveUp comes at 18000.
  return now - std::max(last_progress_, tripped_at_) >= give_up_ms_ ? Step::GiveUp : Step::Nothing;
}

std::optional<int64_t> StallWatch::MsUntilGiveUp() const {
  if (!tripped_) return std::nullopt;
  return std::max(last_progress_, tripped_at_) + give_up_ms_ - clock_();
}

}  // namespace osdflash
