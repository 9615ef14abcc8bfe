#pragma once

#include <string>

#include "port/UniqueFd.h"

namespace osdflash::emulator {

// A pseudo-terminal pair: the emulator talks on the master, the host opens the
// slave by its path as if it were the transmitter's serial port.
//
// Like a real transmitter, which holds no file of the host's port open, the
// emulator keeps no descriptor of the slave: a check for other programs on
// the port must find only the host. Between the host's opens the master polls
// as hung up and reads fail with EIO; that is no unplug, and the line comes
// back with the host's next open.
class PseudoTerminal {
 public:
  // Opens the pair, both ends raw and non-blocking. Throws std::system_error.
  PseudoTerminal();

  int Master() const { return master_.Get(); }
  const std::string& SlavePath() const { return slave_path_; }
  bool IsUp() const { return master_.Valid(); }

  // Bytes written on the master that the host has not read yet, or -1 when
  // the line is down or the count cannot be had (the host holds the port
  // exclusively and we are not root).
  int UnreadByHost() const;

  // Closes both of our ends: the host's next read or write fails as on an
  // unplugged device.
  void HangUp();

 private:
  UniqueFd master_;
  std::string slave_path_;
};

}  // namespace osdflash::emulator
