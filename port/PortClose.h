#pragma once

#include "port/UniqueFd.h"

namespace osdflash {

// Asks the driver to drop what is still queued when the port closes rather
// than wait for it: the port's closing wait set to none. cdc-acm keeps the
// tty_port default of 30 s (tty_port_init), which close() spends in
// tty_port_close_start -> tty_wait_until_sent when a transmitter stopped
// taking bytes; and before Linux 6.6 cdc-acm has no flush_buffer, so tcflush
// cannot empty that queue either. Changing the wait needs CAP_SYS_ADMIN
// (acm_tty_set_serial); without it, or on a port without serial settings
// (a pseudo-terminal), nothing changes. true when it was set.
bool DropQueuedOutputOnClose(int fd);

// Closes a port. With output still queued the driver may hold close() for
// its closing wait: then the close is left to a thread of its own, and the
// caller goes on at once; the port (and the advisory lock on it) is released
// when that close completes. The result of an immediate close, else 0.
int ClosePort(UniqueFd fd);

}  // namespace osdflash
