#pragma once

#include <cstdint>

#include "port/PortCount.h"
#include "port/PortResult.h"

namespace osdflash {

// One open port as the device link sees it: the only way the link reaches a
// line. The serial kit hands one out for a port; tests put a scripted line in
// its place.
class PortChannel {
 public:
  virtual ~PortChannel() = default;

  // Returns once the bytes are gone: length; ShortWrite, another failure or
  // no bytes when the write could not be made.
  [[nodiscard]] virtual PortCount Write(const uint8_t* bytes, int length) = 0;
  // Copies at most length bytes that have already arrived; never waits.
  // Their number, 0 when none wait, or a failure.
  [[nodiscard]] virtual PortCount Read(uint8_t* buffer, int length) = 0;
  // Discards pending data in both directions: Ok, or a failure.
  [[nodiscard]] virtual PortResult Purge() = 0;
  // Blocks until input waits or max_ms pass, whichever comes first; sooner
  // when the device hangs up or the link's owner asks it to look up (a stop).
  virtual void WaitForInput(int max_ms) = 0;
  // Whether the device has gone away: nothing more will come.
  virtual bool HungUp() const = 0;

  // The port's number, which a wire trace names the link's exchanges by; -1
  // for a line that has none.
  virtual int Port() const { return -1; }
};

}  // namespace osdflash
