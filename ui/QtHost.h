#pragma once

#include <utility>

#include "link/Host.h"

struct wl_display;
struct xcb_connection_t;

namespace osdflash {

// The core's platform on the Qt event loop. Made once the application object is.
class QtHost final : public Host {
 public:
  QtHost();

  // Dispatches what waits (clicks, timer ticks) once, then paints every change
  // made so far and sends it to the display server before it returns.
  void ProcessMessages() override;
  int MillisecondField() override;
  // Blocks the GUI thread: nothing is dispatched meanwhile.
  void Sleep(int ms) override;
  // A screen shows a change at its next frame at the soonest: a wait on the
  // port of up to one frame between pumps delays nothing a user can see.
  int PumpIntervalMs() override { return kFrameMs; }
  static constexpr int kFrameMs = 16;

  // Where the millisecond field comes from; the steady clock unless replaced.
  // SystemTimer is a Qt timer and keeps to real time.
  void SetClock(MillisecondClock clock) { clock_ = std::move(clock); }

 private:
  // The connection to the X server on platform xcb, to the compositor on
  // platform wayland; null elsewhere.
  xcb_connection_t* x11_ = nullptr;
  wl_display* wayland_ = nullptr;
  MillisecondClock clock_ = SteadyMilliseconds;
};

}  // namespace osdflash
