#pragma once

#include <cstdint>
#include <functional>

namespace osdflash {

// A clock that never goes back, in milliseconds from any start: where a host
// takes its time from. Tests put one of their own in place of the steady
// clock, so that a busy machine cannot make a reply window run out.
using MillisecondClock = std::function<int64_t()>;

// What the core needs from the program around it: the window's message pump,
// the clock and a blocking pause. The Qt window and the headless runner each
// provide one.
class Host {
 public:
  virtual ~Host() = default;

  // Dispatches every window message (click, timer tick) that waits, once, then
  // returns once every change of the display made so far is painted and on its
  // way to the screen. Handlers may run nested in here.
  virtual void ProcessMessages() = 0;

  // A reading of a clock that never goes back, in milliseconds: the device
  // link's time base. Whole seconds count, so a pump that lasts long ends a
  // reply window neither early nor late.
  virtual int64_t Milliseconds() = 0;

  // A blocking pause with nothing dispatched.
  virtual void Sleep(int ms) = 0;

  // How long the link may wait on the port before it must pump again: until
  // the host has something due. A window's clicks and repaints come through
  // the pump, so a host that does not know when they come keeps it short.
  virtual int PumpIntervalMs() { return kShortPumpIntervalMs; }

  static constexpr int kShortPumpIntervalMs = 5;
};

// The steady clock, for hosts that run in real time.
int64_t SteadyMilliseconds();

}  // namespace osdflash
