#pragma once

namespace osdflash {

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

  // The millisecond field (0..999) of the current time: the device link's only
  // time base, so elapsed times are counted modulo one second.
  virtual int MillisecondField() = 0;

  // A blocking pause with nothing dispatched.
  virtual void Sleep(int ms) = 0;
};

// The millisecond field of the steady clock, for hosts that run in real time.
int SteadyMillisecondField();

}  // namespace osdflash
