/*
 * Keeps in memory what the window would show and drives its timer from its own pump. The setters
 * record visibility, bar position and timer state, then call OnChange. ProcessMessages runs a due
 * tick, then OnPump. PumpIntervalMs tells the pump loop how long it may wait.
 */
#include "headless/HeadlessWindow.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "update/UpdateSequence.h"

namespace osdflash {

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
  // An unchanged visibility calls no OnChange; the bar and timer setters always call it.
  if (slot == visible) return;
  slot = visible;
  Changed();
}

void HeadlessWindow::SetProgressPosition(int position) {
  progress_ = position;
  Changed();
}

void HeadlessWindow::SetTimerEnabled(bool enabled) {
  // Only a fresh enable schedules a tick; enabling a running timer keeps its due time.
  if (enabled && !timer_enabled_) next_tick_ = Clock() + kSystemTimerIntervalMs;
  timer_enabled_ = enabled;
  Changed();
}

void HeadlessWindow::SetUpdatePanelBlack() { panel_black_ = true; }

void HeadlessWindow::ProcessMessages() {
  ++pumps_;
  // A PumpWithin request is met by this pump and cleared.
  pump_by_.reset();
  if (timer_enabled_ && Clock() >= next_tick_) {
    // The next tick counts from now, so a late pump never runs several ticks in a row.
    next_tick_ = Clock() + kSystemTimerIntervalMs;
    ++ticks_;
    if (OnTimerTick) OnTimerTick();
  }
  if (OnPump) OnPump();
}

int HeadlessWindow::PumpIntervalMs() {
  const int64_t now = Clock();
  int64_t due = now + LongestPumpIntervalMs;
  if (timer_enabled_) due = std::min(due, next_tick_);
  if (pump_by_) due = std::min(due, *pump_by_);
  // E.g. now 1000, tick due 1200, pump_by 1050, longest 1000: wait 50. An overdue time gives 0.
  return static_cast<int>(std::max<int64_t>(due - now, 0));
}

void HeadlessWindow::PumpWithin(int ms) {
  const int64_t by = Clock() + std::max(ms, 0);
  // The earliest of several requests wins.
  pump_by_ = pump_by_ ? std::min(*pump_by_, by) : by;
}

int64_t HeadlessWindow::Milliseconds() { return Clock(); }

void HeadlessWindow::Sleep(int ms) {
  if (Pause) {
    Pause(ms);
  } else if (ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

int HeadlessWindow::ShownStatus() const {
  for (int i = 0; i < kStatusImageCount; ++i) {
    // Returns the lowest visible index, skipping Over200Image.
    if (i != static_cast<int>(Indicator::Over200Image) && visible_[i]) return i;
  }
  return -1;
}

}  // namespace osdflash
