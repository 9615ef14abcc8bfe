#pragma once

#include <cstdint>

namespace osdflash {

// One open port as the device link sees it: the only way the link reaches a
// line. The serial kit hands one out for a port; tests put a scripted line in
// its place.
class PortChannel {
 public:
  // Write's result when fewer bytes went out than were given, or they were
  // not gone within the write bound.
  static constexpr int kShortWrite = -12;

  virtual ~PortChannel() = default;

  // Returns once the bytes are gone: length, kShortWrite, or another value
  // below 1 when the write could not be made.
  [[nodiscard]] virtual int Write(const uint8_t* bytes, int length) = 0;
  // Copies at most length bytes that have already arrived; never waits.
  // Their number, 0 when none wait, negative on an error.
  [[nodiscard]] virtual int Read(uint8_t* buffer, int length) = 0;
  // Discards pending data in both directions: 0, or an error below 0.
  [[nodiscard]] virtual int Purge() = 0;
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
