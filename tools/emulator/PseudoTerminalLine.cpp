#include "tools/emulator/PseudoTerminalLine.h"

#include <poll.h>

namespace osdflash::emulator {

DeviceLine::FarEnd PseudoTerminalLine::LookAtFarEnd() const {
  if (!pty_.IsUp()) return FarEnd::Present;
  // No host has the slave open now (before its first open, between a close
  // and the next open): the master polls as hung up, with nothing to read.
  pollfd look{pty_.Master(), POLLIN, 0};
  const bool away = ::poll(&look, 1, 0) > 0 && (look.revents & (POLLHUP | POLLERR)) && !(look.revents & POLLIN);
  return away ? FarEnd::Away : FarEnd::Present;
}

}  // namespace osdflash::emulator
