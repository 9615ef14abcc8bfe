#pragma once

#include <poll.h>

#include <span>
#include <utility>
#include <vector>

#include "link/Host.h"
#include "port/WakeSources.h"

struct wl_display;
struct xcb_connection_t;
struct _GMainContext;
struct _GPollFD;

namespace osdflash {

// The core's platform on the Qt event loop. Made once the application object is.
//
// On GLib's event loop (Qt's on Linux) the update's thread sleeps in one poll
// for the port and the event loop both: the serial kit waits on the loop's
// descriptors too (its wake-up, which Qt signals for every posted event, X11
// and Wayland input and screen reader requests included), and the wait lasts
// until the loop's next timer falls due. A pump then runs a pass of the event
// loop only when the loop has something ready. Elsewhere every pump runs a
// pass, and waits last one screen frame at most.
class QtHost final : public Host, public WakeSources {
 public:
  QtHost();
  ~QtHost() override;

  // Dispatches what waits (clicks, timer ticks) once, then paints every change
  // made so far and sends it to the display server before it returns.
  void ProcessMessages() override;
  int64_t Milliseconds() override;
  // Blocks the GUI thread: nothing is dispatched meanwhile.
  void Sleep(int ms) override;
  // Until the event loop's next timer, on GLib; else one screen frame: a
  // screen shows a change at its next frame at the soonest.
  int PumpIntervalMs() override;
  static constexpr int kFrameMs = 16;
  // The longest wait with no timer due, so that a wake-up by no path above
  // still comes through.
  static constexpr int kLongestWaitMs = 1000;

  // WakeSources: the event loop's descriptors, on GLib.
  std::span<pollfd> WakeDescriptors() override;

  // Where the reply windows take their time from; the steady clock unless
  // replaced.
  // SystemTimer is a Qt timer and keeps to real time.
  void SetClock(MillisecondClock clock) { clock_ = std::move(clock); }

 private:
  // What the event loop has, seen without a system call or a dispatch.
  struct LoopLook {
    // As good as ready when the loop cannot be looked at (another thread holds it).
    bool ready = true;   // something to dispatch now
    int timeout_ms = 0;  // until its next timer; -1 for none
  };
  LoopLook LookAtLoop();

  // The connection to the X server on platform xcb, to the compositor on
  // platform wayland; null elsewhere.
  xcb_connection_t* x11_ = nullptr;
  wl_display* wayland_ = nullptr;
  // Qt's event loop when it runs on GLib's default context; null otherwise.
  _GMainContext* loop_ = nullptr;
  std::vector<_GPollFD> loop_fds_;
  // The same for the serial kit's wait, which leaves what it saw in revents.
  std::vector<pollfd> wake_fds_;
  MillisecondClock clock_ = SteadyMilliseconds;
};

}  // namespace osdflash
