#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "link/Host.h"
#include "update/StatusDisplay.h"

namespace osdflash {

// The main window without a screen: it keeps the state of every indicator,
// runs SystemTimer's ticks from its message pump, and lets its owner look in
// at every pump. Tests, the demo on a machine with no display and the
// command-line flasher run the update through it.
class HeadlessWindow : public StatusDisplay, public Host {
 public:
  HeadlessWindow() = default;

  // What a tick of SystemTimer runs (normally SystemTimerTimer on the session).
  std::function<void()> OnTimerTick;
  // Runs at every pump, after the due timer tick: the place for a test's click.
  std::function<void()> OnPump;
  // Told of every change of an indicator, the bar or the timer.
  std::function<void()> OnChange;
  // How a pause passes; a real blocking sleep unless replaced.
  std::function<void(int ms)> Pause;
  // Where the window takes its time from: the reply windows and SystemTimer's
  // period. The steady clock unless replaced.
  MillisecondClock Clock = SteadyMilliseconds;

  // StatusDisplay
  void SetVisible(Indicator indicator, bool visible) override;
  void SetProgressPosition(int position) override;
  void SetTimerEnabled(bool enabled) override;
  void SetUpdatePanelBlack() override;

  // Host
  void ProcessMessages() override;
  int64_t Milliseconds() override;
  void Sleep(int ms) override;
  // Until SystemTimer's next tick or the pump asked for with PumpWithin; at
  // most LongestPumpIntervalMs, so the owner's checks at every pump still run.
  int PumpIntervalMs() override;

  // Asks for a pump within ms: for an owner whose check at a pump falls due
  // then. Holds until the next pump.
  void PumpWithin(int ms);
  // A clock that moves only as it is read (a test's that keeps pace with an
  // emulated device) needs this short: the time until a tick is then no
  // measure of real time.
  int LongestPumpIntervalMs = 1000;

  bool IsVisible(Indicator indicator) const { return visible_[static_cast<int>(indicator)]; }
  int ProgressPosition() const { return progress_; }
  bool TimerEnabled() const { return timer_enabled_; }
  bool UpdatePanelBlack() const { return panel_black_; }
  int PumpCount() const { return pumps_; }
  int TimerTicks() const { return ticks_; }
  // The one status picture that shows besides Over200Image, or -1 for none.
  int ShownStatus() const;

 private:
  std::array<bool, kIndicatorCount> visible_ = InitialVisibility();
  int progress_ = 0;
  bool timer_enabled_ = false;
  bool panel_black_ = false;
  int64_t next_tick_ = 0;
  std::optional<int64_t> pump_by_;
  int pumps_ = 0;
  int ticks_ = 0;

  static std::array<bool, kIndicatorCount> InitialVisibility();
  void Changed() const;
};

}  // namespace osdflash
