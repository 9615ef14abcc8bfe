/*
 * Passes open, write, ioctl and flush to SystemDeviceCalls, except that an ioctl raising modem
 * lines fails with the errno given at construction.
 */
#include "tests/port/ModemLineFault.h"

#include <sys/ioctl.h>

#include <cerrno>

namespace osdflash::testing {

int ModemLineFault::Open(const char* path, int flags) { return SystemDeviceCalls().Open(path, flags); }

ssize_t ModemLineFault::Write(int fd, const void* buffer, size_t count) {
  return SystemDeviceCalls().Write(fd, buffer, count);
}

int ModemLineFault::Ioctl(int fd, unsigned long request, void* argument) {
  if (request == TIOCMBIS) {
    // errno is set before the -1, as a failing ioctl does, so callers read error_ there.
    errno = error_;
    return -1;
  }
  return SystemDeviceCalls().Ioctl(fd, request, argument);
}

int ModemLineFault::Flush(int fd, int queue) { return SystemDeviceCalls().Flush(fd, queue); }

}  // namespace osdflash::testing
