#pragma once

#include <memory>
#include <string>

namespace osdflash::emulator {

// The device's end of the serial line: a pseudo-terminal of our own, whose
// slave the host opens (PseudoTerminalLine), or a terminal we are given, such
// as a USB gadget's serial port whose host sees the transmitter
// (TtyLine). Non-blocking and raw while up.
class DeviceLine {
 public:
  // What the far end looks like now.
  enum class FarEnd {
    Present,
    Away,  // no host has the line open; nothing to read until one comes back
    Gone,  // the line hung up under us; it never comes back
  };

  virtual ~DeviceLine() = default;

  // What to tell the user: the path the host opens, or the terminal served.
  virtual const std::string& Path() const = 0;
  // The descriptor the device reads and writes; -1 once hung up.
  virtual int Fd() const = 0;
  bool IsUp() const { return Fd() >= 0; }
  // Bytes written that have not gone on towards the host yet, or -1 when
  // the line cannot tell.
  virtual int UnreadByHost() const = 0;
  // Closes our end: the host sees the device go.
  virtual void HangUp() = 0;
  virtual FarEnd LookAtFarEnd() const = 0;
};

// The terminal at tty, or a new pseudo-terminal when tty is empty. Throws
// std::system_error when it cannot be opened or set up.
std::unique_ptr<DeviceLine> OpenDeviceLine(const std::string& tty);

}  // namespace osdflash::emulator
