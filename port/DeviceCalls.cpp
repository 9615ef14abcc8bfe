#include "port/DeviceCalls.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace osdflash {
namespace {

class SystemCalls final : public DeviceCalls {
 public:
  ssize_t Write(int fd, const void* buffer, size_t count) override { return ::write(fd, buffer, count); }
  int Ioctl(int fd, unsigned long request, void* argument) override { return ::ioctl(fd, request, argument); }
};

}  // namespace

DeviceCalls& SystemDeviceCalls() {
  static SystemCalls calls;
  return calls;
}

}  // namespace osdflash
