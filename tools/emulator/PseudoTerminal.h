#pragma once

#include <string>

#include "port/UniqueFd.h"

namespace osdflash::emulator {

// A pseudo-terminal pair: the emulator talks on the master, the host opens the
// slave by its path as if it were the transmitter's serial port.
//
// The emulator holds a slave descriptor of its own for as long as it wants
// the line up: the host opens and closes the slave several times during one
// update, and with no slave open the master would see a hang-up.
class PseudoTerminal {
 public:
  // Opens the pair, both ends raw and non-blocking. Throws std::system_error.
  PseudoTerminal();

  int Master() const { return master_.Get(); }
  const std::string& SlavePath() const { return slave_path_; }
  bool IsUp() const { return master_.Valid(); }

  // Bytes written on the master that the host has not read yet, or -1 when
  // the line is down or the count cannot be had.
  int UnreadByHost() const;

  // Closes both of our ends: the host's next read or write fails as on an
  // unplugged device.
  void HangUp();

 private:
  UniqueFd master_;
  UniqueFd own_slave_;
  std::string slave_path_;
};

}  // namespace osdflash::emulator
