/*
 * Supplies the process-wide DeviceCalls, which forward straight to open, write, ioctl and tcflush.
 */
#include "port/DeviceCalls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace osdflash {
namespace {

class SystemCalls final : public DeviceCalls {
 public:
  int Open(const char* path, int flags) override { return ::open(path, flags); }
  ssize_t Write(int fd, const void* buffer, size_t count) override { return ::write(fd, buffer, count); }
  int Ioctl(int fd, unsigned long request, void* argument) override { return ::ioctl(fd, request, argument); }
  int Flush(int fd, int queue) override { return ::tcflush(fd, queue); }
};

}  // namespace

DeviceCalls& SystemDeviceCalls() {
  // A function-local static, built on first use and shared by every caller.
  static SystemCalls calls;
  return calls;
}

}  // namespace osdflash
