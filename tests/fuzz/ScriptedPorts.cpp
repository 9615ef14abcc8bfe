/*
 * Implements the serial port calls over one shared ScriptedLine, keeping only an open flag per
 * port and checking the port and arguments before passing reads, writes, purges and closes on to
 * the line.
 */
#include "tests/fuzz/ScriptedPorts.h"

namespace osdflash::fuzz {

const SerialPorts::PortReport& ScriptedPorts::Report(int) const {
  static const PortReport kNothing;
  return kNothing;
}

PortResult ScriptedPorts::sio_open(int port) {
  // Opening an open port again is accepted; only ports outside 0 to kPortCount - 1 are refused.
  if (!InRange(port)) return PortResult::BadPort;
  open_[static_cast<size_t>(port)] = true;
  return PortResult::Ok;
}

// What waits unread goes with the port.
PortResult ScriptedPorts::sio_close(int port) {
  if (!IsOpen(port)) return PortResult::BadPort;
  line_.Close();
  open_[static_cast<size_t>(port)] = false;
  return PortResult::Ok;
}

PortCount ScriptedPorts::sio_read(int port, uint8_t* buffer, int length) {
  if (!IsOpen(port)) return PortCount::Failure(PortResult::BadPort);
  // Lengths below 1 are refused here, so the line never sees them.
  if (length < 1) return PortCount::Failure(PortResult::BadParameter);
  return PortCount::Bytes(line_.Read(buffer, length));
}

PortCount ScriptedPorts::sio_write(int port, const uint8_t* buffer, int length) {
  if (!IsOpen(port)) return PortCount::Failure(PortResult::BadPort);
  if (length < 1) return PortCount::Failure(PortResult::BadParameter);
  line_.Write(buffer, length);
  return PortCount::Bytes(length);
}

PortResult ScriptedPorts::sio_flush(int port, int mode) {
  if (!IsOpen(port)) return PortResult::BadPort;
  if (mode < kFlushInput || mode > kFlushBoth) return PortResult::BadParameter;
  // Writes go straight into the log, so an output flush has nothing to do; any other accepted mode
  // purges the waiting bytes.
  if (mode != kFlushOutput) line_.PurgeInput();
  return PortResult::Ok;
}

}  // namespace osdflash::fuzz
