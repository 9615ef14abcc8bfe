#pragma once

#include <sys/types.h>

#include <cstddef>

namespace osdflash {

// The system calls through which the serial kit opens its devices, writes to
// them and sends them requests. The system's own serve unless a test hands
// the kit calls of its own: to see each write a frame took or each request
// made, to make a request fail as a real device can, or to play a driver
// (cdc-acm) that a pseudo-terminal is not.
class DeviceCalls {
 public:
  virtual ~DeviceCalls() = default;
  // As open(2): a descriptor, or -1 with errno set.
  virtual int Open(const char* path, int flags) = 0;
  // As write(2).
  virtual ssize_t Write(int fd, const void* buffer, size_t count) = 0;
  // As ioctl(2) with its one argument; null for a request that takes none.
  virtual int Ioctl(int fd, unsigned long request, void* argument) = 0;
  // As tcflush(3): queue is TCIFLUSH, TCOFLUSH or TCIOFLUSH.
  virtual int Flush(int fd, int queue) = 0;
};

// The system's calls, as they are.
DeviceCalls& SystemDeviceCalls();

}  // namespace osdflash
