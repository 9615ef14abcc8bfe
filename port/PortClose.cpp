#include "port/PortClose.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <thread>

namespace osdflash {

bool DropQueuedOutputOnClose(int fd) {
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return false;
  if (serial.closing_wait == ASYNC_CLOSING_WAIT_NONE) return true;
  serial.closing_wait = ASYNC_CLOSING_WAIT_NONE;
  return ioctl(fd, TIOCSSERIAL, &serial) == 0;
}

int ClosePort(UniqueFd fd) {
  int queued = 0;
  if (!fd.Valid() || ioctl(fd.Get(), TIOCOUTQ, &queued) != 0 || queued == 0) return fd.Reset();
  // Nothing waits for this thread: its close ends by the driver's closing
  // wait, or with the process, whichever comes first.
  std::thread([closing = std::move(fd)]() mutable { closing.Reset(); }).detach();
  return 0;
}

}  // namespace osdflash
