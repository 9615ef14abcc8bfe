#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "port/PortCount.h"
#include "port/PortResult.h"
#include "port/SerialPorts.h"
#include "tests/fuzz/ScriptedLine.h"

namespace osdflash::fuzz {

// Serial ports over a ScriptedLine, in place of the real kit: its close
// samples its queue for a tenth of a second and its writes wait for the
// system, so a whole update there takes a fifth of a second and depends on
// the machine. Here it takes microseconds, and an input always runs the same
// way. Every port opens, and every open port is the one line; none hangs up
// or sticks.
class ScriptedPorts final : public SerialPorts {
 public:
  explicit ScriptedPorts(ScriptedLine& line) : line_(line) {}

  PortResult sio_open(int port) override;
  PortResult sio_close(int port) override;
  PortCount sio_read(int port, uint8_t* buffer, int length) override;
  PortCount sio_write(int port, const uint8_t* buffer, int length) override;
  PortResult sio_flush(int port, int mode) override;
  void WaitForInput(int, int) override {}

  bool IsOpen(int port) const override { return InRange(port) && open_[static_cast<size_t>(port)]; }
  const PortReport& Report(int port) const override;
  std::string DevicePath(int port) const override { return "/dev/ttyACM" + std::to_string(port); }

 private:
  static bool InRange(int port) { return port >= 0 && port < kPortCount; }

  ScriptedLine& line_;
  std::array<bool, kPortCount> open_{};
};

}  // namespace osdflash::fuzz
