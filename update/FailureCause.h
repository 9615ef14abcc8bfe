#pragma once

namespace osdflash {

// Why the update's failure picture is on screen, as far as the host could
// tell: what the failure advice is built from.
enum class FailureCause {
  None,             // nothing has gone wrong, or the update finished after all
  WatchdogStall,    // no data frame acknowledged for a timer period; the transfer goes on
  NotAcknowledged,  // a command went unacknowledged through all its attempts
  NotTaken,         // the transmitter stopped taking bytes: a frame did not go out within its bound
  HungUp,           // the port hung up: the transmitter left USB
  RequestTooLarge,  // the transmitter asked for more than a data frame carries; the request was refused
};

}  // namespace osdflash
