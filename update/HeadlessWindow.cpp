/*
 * Stands in for a window without a screen: visibility, progress and timer state live in fields,
 * each change is reported through OnChange, and ProcessMessages fires OnTimerTick once Clock()
 * passes the due time.
 */
#include "update/HeadlessWindow.h"

#include <chrono>
#include <thread>

#include "update/UpdateSequence.h"

namespace osdflash {

// Only StartCommuImage shows at first.
std::array<bool, kIndicatorCount> HeadlessWindow::InitialVisibility() {
  std::array<bool, kIndicatorCount> visible{};
  visible[static_cast<int>(Indicator::StartCommuImage)] = true;
  return visible;
}

void HeadlessWindow::Changed() const {
  if (OnChange) OnChange();
}

void HeadlessWindow::SetVisible(Indicator indicator, bool visible) {
  bool& slot = visible_[static_cast<int>(indicator)];
  if (slot == visible) return;
  slot = visible;
  Changed();
}

void HeadlessWindow::SetProgressPosition(int position) {
  progress_ = position;
  Changed();
}

void HeadlessWindow::SetTimerEnabled(bool enabled) {
  // Only enabling a stopped timer sets a new due time; enabling a running one keeps its current
  // due time.
  if (enabled && !timer_enabled_) next_tick_ = Clock() + kSystemTimerIntervalMs;
  timer_enabled_ = enabled;
  Changed();
}

void HeadlessWindow::SetUpdatePanelBlack() { panel_black_ = true; }

void HeadlessWindow::ProcessMessages() {
  ++pumps_;
  // At most one tick per pump: the next is due a full interval from now, so missed ticks are not
  // caught up.
  if (timer_enabled_ && Clock() >= next_tick_) {
    next_tick_ = Clock() + kSystemTimerIntervalMs;
    ++ticks_;
    if (OnTimerTick) OnTimerTick();
  }
  if (OnPump) OnPump();
}

int HeadlessWindow::MillisecondField() { return MillisecondFieldOf(Clock()); }

void HeadlessWindow::Sleep(int ms) {
  if (Pause) {
    Pause(ms);
  } else if (ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

int HeadlessWindow::ShownStatus() const {
  // The lowest-numbered visible status picture other than Over200Image, or -1 when none shows.
  for (int i = 0; i < kStatusImageCount; ++i) {
    if (i != static_cast<int>(Indicator::Over200Image) && visible_[i]) return i;
  }
  return -1;
}

}  // namespace osdflash
