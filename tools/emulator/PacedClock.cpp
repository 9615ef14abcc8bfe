/*
 * Keeps a millisecond reading that moves only when Now is called. Under the mutex, Now asks each
 * followed device for its pace. It then leaves the reading where it is, stops it just short of the
 * earliest planned frame, or moves it by kStepMs. Follow and Unfollow change the same list under
 * the same mutex. For wraps one shared clock in a function that can be copied.
 */
#include "tools/emulator/PacedClock.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

namespace osdflash::emulator {

PacedClock::PacedClock(std::vector<const DeviceEmulator*> devices, HostLastWrite host_last_write)
    : host_last_write_(std::move(host_last_write)) {
  for (const DeviceEmulator* device : devices) devices_.push_back({device});
}

void PacedClock::Follow(const DeviceEmulator* device) {
  std::lock_guard lock(mutex_);
  devices_.push_back({device});
}

void PacedClock::Unfollow(const DeviceEmulator* device) {
  std::lock_guard lock(mutex_);
  std::erase_if(devices_, [device](const Followed& followed) { return followed.device == device; });
}

bool PacedClock::QuietBothWays(const DeviceEmulator& device) const {
  // Without the host's last write the line never counts as quiet, so a Still device holds the
  // clock.
  if (!host_last_write_) return false;
  const auto now = Clock::now();
  return now - device.LastLineActivity() >= kQuietLine && now - host_last_write_() >= kQuietLine &&
         !device.HostBytesWaiting();
}

int64_t PacedClock::Now() {
  std::lock_guard lock(mutex_);
  int64_t until = std::numeric_limits<int64_t>::max();
  for (Followed& followed : devices_) {
    const HostPace pace = followed.device->Pace();
    switch (pace.kind) {
      // One held device is enough to stop the clock for all of them.
      case HostPace::Kind::Held: return now_;
      case HostPace::Kind::Still:
        if (!QuietBothWays(*followed.device)) return now_;
        break;
      case HostPace::Kind::Planned:
        // A new plan starts its delay from the current reading.
        if (pace.plan != followed.plan) {
          followed.plan = pace.plan;
          followed.plan_made = now_;
        }
        // Up to just before the planned frame: the host must not see its
        // moment pass before it can have arrived.
        until = std::min(until, followed.plan_made + pace.delay_ms - 1);
        break;
      case HostPace::Kind::Free: break;
    }
  }
  // Example: now_ 100, plan made at 90 with 50 ms gives until 139. The readings are 120, then 139,
  // then 139 again. max keeps the clock from going back when until is already past.
  now_ = std::max(now_, std::min(now_ + kStepMs, until));
  return now_;
}

std::function<int64_t()> PacedClock::For(std::vector<const DeviceEmulator*> devices, HostLastWrite host_last_write) {
  auto clock = std::make_shared<PacedClock>(std::move(devices), std::move(host_last_write));
  return [clock] { return clock->Now(); };
}

}  // namespace osdflash::emulator
