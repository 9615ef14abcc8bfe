#pragma once

#include "port/DeviceCalls.h"

namespace osdflash::testing {

// Device calls that make every request to raise modem lines (TIOCMBIS) fail
// with error, as a CDC-ACM device that stalls SET_CONTROL_LINE_STATE does;
// all else goes to the system. A pseudo-terminal has no modem lines to fail
// with.
class ModemLineFault final : public DeviceCalls {
 public:
  explicit ModemLineFault(int error) : error_(error) {}

  int Open(const char* path, int flags) override;
  ssize_t Write(int fd, const void* buffer, size_t count) override;
  int Ioctl(int fd, unsigned long request, void* argument) override;
  int Flush(int fd, int queue) override;

 private:
  int error_;
};

}  // namespace osdflash::testing
