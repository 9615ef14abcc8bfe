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
// A frame of the device that the host never saw whole (the purge before a
// data frame may cut one that arrived in two reads) leaves both waiting, and
// only the host's watchdog can end that. Given when the host last wrote to the
// line, the clock also runs while the line has been quiet both ways for a
// second; without it, such a wait never ends. Bytes the host wrote that still
// wait for the device to read them keep the line from counting as quiet.
//
// Safe to read from several threads; the devices must outlive the clock.
class PacedClock {
 public:
  static constexpr int kStepMs = 20;
  static constexpr auto kQuietLine = std::chrono::seconds(1);

  using HostLastWrite = std::function<Clock::time_point()>;

  explicit PacedClock(std::vector<const DeviceEmulator*> devices, HostLastWrite host_last_write = {});

  // Devices plugged in and out as the clock runs: followed from now on, or no
  // longer.
  void Follow(const DeviceEmulator* device);
  void Unfollow(const DeviceEmulator* device);

  // Milliseconds since the clock was made.
  int64_t Now();

  // A clock function for the host (HeadlessWindow::Clock and its kin) that
  // shares one PacedClock among its copies.
  static std::function<int64_t()> For(std::vector<const DeviceEmulator*> devices, HostLastWrite host_last_write = {});

 private:
  struct Followed {
    const DeviceEmulator* device;
    uint64_t plan = 0;      // the plan last seen
    int64_t plan_made = 0;  // the clock's reading when it was first seen
  };

  bool QuietBothWays(const DeviceEmulator& device) const;

  std::mutex mutex_;
  std::vector<Followed> devices_;
  HostLastWrite host_last_write_;
  int64_t now_ = 0;
};

}  // namespace osdflash::emulator
