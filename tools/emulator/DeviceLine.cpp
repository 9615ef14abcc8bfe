/*
 * Opens the device's end of the line: a new pseudo-terminal when tty is empty, otherwise the named
 * terminal.
 */
#include "tools/emulator/DeviceLine.h"

#include "tools/emulator/PseudoTerminalLine.h"
#include "tools/emulator/TtyLine.h"

namespace osdflash::emulator {

std::unique_ptr<DeviceLine> OpenDeviceLine(const std::string& tty) {
  if (tty.empty()) return std::make_unique<PseudoTerminalLine>();
  return std::make_unique<TtyLine>(tty);
}

}  // namespace osdflash::emulator
