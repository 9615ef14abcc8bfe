#pragma once

#include <poll.h>

#include <span>

namespace osdflash {

// Descriptors besides the port's that end a wait on it: a window's event
// loop (its wake-up when something is posted to it, its sockets), so that
// the thread that runs the update sleeps in one poll for both. A wait asks
// for them as it begins and leaves in each one's revents what it saw.
class WakeSources {
 public:
  virtual ~WakeSources() = default;
  virtual std::span<pollfd> WakeDescriptors() = 0;
};

}  // namespace osdflash
