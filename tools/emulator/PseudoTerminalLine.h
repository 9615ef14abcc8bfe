#pragma once

#include "tools/emulator/DeviceLine.h"
#include "tools/emulator/PseudoTerminal.h"

namespace osdflash::emulator {

// A pseudo-terminal of our own: the device talks on the master, the host
// opens the slave by its path. Between the host's close and its next open
// the master polls as hung up: the host is away, the line is not gone.
class PseudoTerminalLine : public DeviceLine {
 public:
  // Throws std::system_error.
  PseudoTerminalLine() = default;

  const std::string& Path() const override { return pty_.SlavePath(); }
  int Fd() const override { return pty_.IsUp() ? pty_.Master() : -1; }
  int UnreadByHost() const override { return pty_.UnreadByHost(); }
  void HangUp() override { pty_.HangUp(); }
  FarEnd LookAtFarEnd() const override;

 private:
  PseudoTerminal pty_{PseudoTerminal::Slave::kRaw};
};

}  // namespace osdflash::emulator
