#pragma once

#include <sys/types.h>

#include <cstddef>

namespace osdflash {

// The system calls through which the serial kit writes to its devices and
// sends them requests. The system's own serve unless a test hands the kit
// calls of its own: to see each write a frame took, or to make a request
// fail as a real device can.
class DeviceCalls {
 public:
  virtual ~DeviceCalls() = default;
  // As write(2).
  virtual ssize_t Write(int fd, const void* buffer, size_t count) = 0;
  // As ioctl(2) with its one argument; null for a request that takes none.
  virtual int Ioctl(int fd, unsigned long request, void* argument) = 0;
};

// The system's calls, as they are.
DeviceCalls& SystemDeviceCalls();

}  // namespace osdflash
