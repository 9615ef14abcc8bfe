#pragma once

#include <chrono>
#include <functional>

#include "port/UniqueFd.h"

namespace osdflash {

// How an open that the kernel held ended.
enum class HeldOpen {
  No,       // it was not held: the open's own descriptor or failure stands
  TooLong,  // held past the patience: gave up with EBUSY
  Stopped,  // a stop was requested meanwhile: gave up with EINTR
};

// Makes an open (open_once: an open(2) of a device, or whatever stands in for
// it) that never blocks for long. The open of a tty waits, interruptibly, for
// the tty's lock, which tty_release holds through the driver's close: while a
// close of the port runs (cdc-acm's closing wait, 30 s when a transmitter
// stopped taking bytes, in this program or another), the open waits with it,
// O_NONBLOCK or not. So while open_once runs, a timer interrupts this thread
// every 100 ms with a signal whose handler does nothing and is installed
// without SA_RESTART (a real-time one, aimed at this thread alone): the open
// returns EINTR and is made again, until a stop is requested (stop_fd, -1
// for none, is readable) or patience has passed. A stop signal that
// interrupts the open itself is seen at once; one that another thread took is
// seen at the next tick. held tells how it ended; the descriptor, or an
// invalid one with errno set.
UniqueFd OpenUnlessHeld(const std::function<UniqueFd()>& open_once, std::chrono::milliseconds patience, int stop_fd,
                        HeldOpen& held);

}  // namespace osdflash
