#pragma once

#include "update/Host.h"

namespace osdflash {

// The core's platform on the Qt event loop.
class QtHost final : public Host {
 public:
  // Dispatches what waits (clicks, timer ticks) once, then paints every change
  // made so far and sends it to the display server before it returns.
  void ProcessMessages() override;
  int MillisecondField() override;
  // Blocks the GUI thread: nothing is dispatched meanwhile.
  void Sleep(int ms) override;
};

}  // namespace osdflash
