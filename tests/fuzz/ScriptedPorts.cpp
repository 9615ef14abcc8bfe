#include "tests/fuzz/ScriptedPorts.h"

namespace osdflash::fuzz {

const SerialPorts::PortReport& ScriptedPorts::Report(int) const {
  static const PortReport kNothing;
  return kNothing;
}

int ScriptedPorts::sio_open(int port) {
  if (!InRange(port)) return kBadPort;
  open_[static_cast<size_t>(port)] = true;
  return 0;
}

// What waits unread goes with the port.
int ScriptedPorts::sio_close(int port) {
  if (!IsOpen(port)) return kBadPort;
  line_.Close();
  open_[static_cast<size_t>(port)] = false;
  return 0;
}

int ScriptedPorts::sio_read(int port, uint8_t* buffer, int length) {
  if (!IsOpen(port)) return kBadPort;
  if (length < 1) return kBadParameter;
  return line_.Read(buffer, length);
}

int ScriptedPorts::sio_write(int port, const uint8_t* buffer, int length) {
  if (!IsOpen(port)) return kBadPort;
  if (length < 1) return kBadParameter;
  line_.Write(buffer, length);
  return length;
}

int ScriptedPorts::sio_flush(int port, int mode) {
  if (!IsOpen(port)) return kBadPort;
  if (mode < kFlushInput || mode > kFlushBoth) return kBadParameter;
  if (mode != kFlushOutput) line_.PurgeInput();
  return 0;
}

}  // namespace osdflash::fuzz
