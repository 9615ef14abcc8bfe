#pragma once

#include "update/Host.h"

namespace osdflash {

// The core's platform on the Qt event loop.
class QtHost final : public Host {
 public:
  // Dispatches what waits (clicks, timer ticks, repaints) once and returns.
  void ProcessMessages() override;
  int MillisecondField() override;
  // Blocks the GUI thread: nothing is dispatched meanwhile.
  void Sleep(int ms) override;
};

}  // namespace osdflash
