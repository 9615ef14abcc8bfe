#pragma once

namespace osdflash::testing {

// Makes every request to raise modem lines (TIOCMBIS) fail with error, as a
// CDC-ACM device that stalls SET_CONTROL_LINE_STATE does; 0 lets them
// through again. Works through -Wl,--wrap=ioctl, linked into the test
// program: a pseudo-terminal has no modem lines to fail with.
void FailModemLinesWith(int error);

}  // namespace osdflash::testing
