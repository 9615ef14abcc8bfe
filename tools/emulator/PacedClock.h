#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "tools/emulator/DeviceEmulator.h"

namespace osdflash::emulator {

// A millisecond clock for the host under test that keeps pace with emulated
// transmitters instead of the machine (see HostPace). It stands still while a
// device owes the host a frame; it runs up to the moment a device's planned
// frame falls due (a block being programmed, a stall) and no further; and it
// runs freely while no device has anything to say. It moves only when it is
// read, by a fixed step, so the host sees time pass one reading at a time.
//
// So a reply window or a watchdog period runs out only where a device means
// it to, however busy the machine: a device that answers is never too late,
// and one that plans a delay shorter than a window is never blamed for it.
//
// Safe to read from several threads; the devices must outlive the clock.
class PacedClock {
 public:
  static constexpr int kStepMs = 20;

  explicit PacedClock(std::vector<const DeviceEmulator*> devices);

  // Milliseconds since the clock was made.
  int64_t Now();

  // A clock function for the host (HeadlessWindow::Clock and its kin) that
  // shares one PacedClock among its copies.
  static std::function<int64_t()> For(std::vector<const DeviceEmulator*> devices);

 private:
  struct Followed {
    const DeviceEmulator* device;
    uint64_t plan = 0;      // the plan last seen
    int64_t plan_made = 0;  // the clock's reading when it was first seen
  };

  std::mutex mutex_;
  std::vector<Followed> devices_;
  int64_t now_ = 0;
};

}  // namespace osdflash::emulator
