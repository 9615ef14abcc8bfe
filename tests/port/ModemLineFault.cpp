#include "tests/port/ModemLineFault.h"

#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>

extern "C" int __real_ioctl(int fd, unsigned long request, ...);

namespace osdflash::testing {
namespace {

std::atomic<int> modem_line_error{0};

}  // namespace

void FailModemLinesWith(int error) { modem_line_error = error; }

}  // namespace osdflash::testing

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  const int error = osdflash::testing::modem_line_error;
  if (request == TIOCMBIS && error != 0) {
    errno = error;
    return -1;
  }
  return __real_ioctl(fd, request, argument);
}
