#pragma once

#include <string>

#include "port/UniqueFd.h"
#include "tools/emulator/DeviceLine.h"

namespace osdflash::emulator {

// A terminal we are given, held open from construction to destruction unless
// hung up: a USB gadget's serial port (/dev/ttyGS0), whose host sees the
// transmitter as its cdc-acm port, or in tests a pseudo-terminal's slave.
// A gadget's port starts cooked with echo on, so it is made raw first.
class TtyLine : public DeviceLine {
 public:
  // Opens and sets up path. Throws std::system_error.
  explicit TtyLine(std::string path);

  const std::string& Path() const override { return path_; }
  int Fd() const override { return fd_.Get(); }
  // What the terminal has not passed on yet (for a gadget: not handed to
  // USB); what the host's driver holds unread cannot be seen from here.
  int UnreadByHost() const override;
  void HangUp() override { fd_.Reset(); }
  // A terminal has no host to be away; it polls as hung up once gone for
  // good (a gadget unbound from its controller).
  FarEnd LookAtFarEnd() const override;

 private:
  std::string path_;
  UniqueFd fd_;
};

}  // namespace osdflash::emulator
