#include "port/PortClose.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace osdflash {
namespace {

// closing_wait as the driver reports it: hundredths of a second, 0 for no
// limit (ASYNC_CLOSING_WAIT_INF), ASYNC_CLOSING_WAIT_NONE for none.
int WaitMs(unsigned int closing_wait) {
  if (closing_wait == ASYNC_CLOSING_WAIT_NONE) return 0;
  if (closing_wait == ASYNC_CLOSING_WAIT_INF) return ClosingWait::kNoLimit;
  return static_cast<int>(closing_wait) * 10;
}

}  // namespace

ClosingWait DropQueuedOutputOnClose(DeviceCalls& calls, int fd) {
  serial_struct serial{};
  if (calls.Ioctl(fd, TIOCGSERIAL, &serial) != 0) return {ClosingWait::Outcome::NoSettings, errno};
  if (serial.closing_wait == ASYNC_CLOSING_WAIT_NONE) return {ClosingWait::Outcome::AlreadyNone, 0, 0};
  const int kept_ms = WaitMs(serial.closing_wait);
  serial.closing_wait = ASYNC_CLOSING_WAIT_NONE;
  if (calls.Ioctl(fd, TIOCSSERIAL, &serial) != 0) return {ClosingWait::Outcome::Kept, errno, kept_ms};
  return {ClosingWait::Outcome::SetToNone, 0, 0};
}

}  // namespace osdflash
