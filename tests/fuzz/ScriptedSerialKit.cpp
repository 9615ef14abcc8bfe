// The serial kit's interface over the ScriptedLine, linked into a fuzz target
// in place of port/SerialKit.cpp: the real kit's close samples its queue for
// a tenth of a second and its writes wait for the system, so a whole update
// there takes a fifth of a second and depends on the machine. Here it takes
// microseconds, and an input always runs the same way. Every port opens;
// none hangs up or sticks. Defines what the core calls on the kit, and no
// more: anything else pulls in the real kit, which the link refuses.

#include <array>
#include <string>

#include "port/SerialKit.h"
#include "tests/fuzz/ScriptedLine.h"

namespace osdflash {
namespace {

// Which ports are open: the kit's own table holds descriptors, and these
// ports have none.
std::array<bool, SerialKit::kPortCount> open_ports{};

fuzz::ScriptedLine& Line() { return fuzz::ScriptedLine::Get(); }

}  // namespace

SerialKit::~SerialKit() { open_ports.fill(false); }

std::string SerialKit::DevicePath(int port) const { return "/dev/ttyACM" + std::to_string(port); }

bool SerialKit::IsOpen(int port) const { return InRange(port) && open_ports[port]; }

const SerialKit::PortReport& SerialKit::Report(int) const {
  static const PortReport kNothing;
  return kNothing;
}

int SerialKit::sio_open(int port) {
  if (!InRange(port)) return kBadPort;
  open_ports[port] = true;
  return 0;
}

// What waits unread goes with the port.
int SerialKit::sio_close(int port) {
  if (!IsOpen(port)) return kBadPort;
  Line().Close();
  open_ports[port] = false;
  return 0;
}

int SerialKit::sio_read(int port, uint8_t* buffer, int length) {
  if (!IsOpen(port)) return kBadPort;
  if (length < 1) return kBadParameter;
  return Line().Read(buffer, length);
}

int SerialKit::sio_write(int port, const uint8_t* buffer, int length) {
  if (!IsOpen(port)) return kBadPort;
  if (length < 1) return kBadParameter;
  Line().Write(buffer, length);
  return length;
}

int SerialKit::sio_flush(int port, int mode) {
  if (!IsOpen(port)) return kBadPort;
  if (mode < kFlushInput || mode > kFlushBoth) return kBadParameter;
  if (mode != kFlushOutput) Line().PurgeInput();
  return 0;
}

void SerialKit::WaitForInput(int, int) {}

}  // namespace osdflash
