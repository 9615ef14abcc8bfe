#pragma once

#include "port/DeviceCalls.h"

namespace osdflash {

// What became of the driver's closing wait for a port closed with output
// still queued: cdc-acm keeps the tty_port default of 30 s (tty_port_init),
// which close() spends in tty_port_close_start -> tty_wait_until_sent when a
// transmitter stopped taking bytes; and before Linux 6.6 cdc-acm has no
// flush_buffer, so tcflush cannot empty that queue either.
struct ClosingWait {
  enum class Outcome {
    SetToNone,    // the driver now drops what is queued when the port closes
    AlreadyNone,  // it did so already
    Kept,         // it may not be changed (error: EPERM without CAP_SYS_ADMIN)
    NoSettings,   // the port has no serial settings (error: ENOTTY for a pseudo-terminal)
  };
  static constexpr int kNoLimit = -1;
  // cdc-acm's, as tty_port_init sets it, when the port does not tell.
  static constexpr int kDriverDefaultMs = 30000;

  Outcome outcome = Outcome::NoSettings;
  int error = 0;
  // The longest the driver now holds the close: 0 for none, kNoLimit when it
  // waits until the device leaves (closing_wait 0).
  int wait_ms = kDriverDefaultMs;
};

// Asks the driver to drop what is still queued when the port closes rather
// than wait for it: the port's closing wait set to none, for a port whose
// output is stuck. Changing the wait needs CAP_SYS_ADMIN (acm_tty_set_serial);
// without it, or on a port without serial settings, nothing changes. The
// setting belongs to the device, not to this descriptor: it stays after the
// program ends, for every later opener, until the device re-enumerates
// (unplugged, or reset). So it is asked for only when a close would wait.
ClosingWait DropQueuedOutputOnClose(DeviceCalls& calls, int fd);

}  // namespace osdflash
