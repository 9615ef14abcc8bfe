#pragma once

#include <cstdint>
#include <span>

#include "port/PortClose.h"
#include "port/PortCount.h"
#include "port/PortResult.h"

namespace osdflash {

// Watches the serial kit's calls and their results, for a trace a user can
// attach to a bug report. Calls come from the thread that runs the update; an
// observer must not call back into the kit except for its const members.
class PortTrace {
 public:
  virtual ~PortTrace() = default;

  // sio_open's result; error is the errno of a failed open, 0 otherwise.
  virtual void Opened(int port, PortResult result, int error) = 0;
  virtual void Closed(int port, PortResult result) = 0;
  // Comes before Closed for a port whose driver still held output when it
  // closed (a transmitter that stopped taking bytes): what it reported
  // queued (TIOCOUTQ), and what became of its closing wait. That close goes
  // on in the background.
  virtual void ClosedWithOutputQueued(int port, int queued, const ClosingWait& wait) = 0;
  // The bytes handed to sio_write (one frame, as the host writes them) and its result.
  virtual void Wrote(int port, std::span<const uint8_t> bytes, PortCount result) = 0;
  // What a read brought: the bytes, or none with a failure.
  virtual void Read(int port, std::span<const uint8_t> bytes, PortCount result) = 0;
  virtual void Flushed(int port, int mode, PortResult result) = 0;
  // The kit saw the device go away.
  virtual void HungUp(int port) = 0;
};

}  // namespace osdflash
