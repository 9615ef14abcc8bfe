#pragma once

#include <string>

namespace osdflash::emulator {

// Which line the device serves and how it leaves it: not faults, so not part
// of EmulatorOptions.
struct LineSetup {
  // Serve this terminal (a USB gadget's serial port such as /dev/ttyGS0);
  // empty: a new pseudo-terminal.
  std::string tty{};
  // The gadget's configfs UDC file: a hang-up unplugs the gadget by writing
  // an empty line there; empty: a hang-up closes the line.
  std::string unplug_file{};

  bool operator==(const LineSetup&) const = default;
};

}  // namespace osdflash::emulator
