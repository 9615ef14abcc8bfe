#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "port/UniqueFd.h"

namespace osdflash::emulator {

// A pseudo-terminal pair: the device's side talks on the master, the host
// opens the slave by its path as if it were the transmitter's serial port.
//
// Like a real transmitter, which holds no file of the host's port open, we
// keep no descriptor of the slave: a check for other programs on the port
// must find only the host. Once the host has opened and closed the slave, the
// master polls as hung up and reads fail with EIO until its next open; that
// is no unplug.
class PseudoTerminal {
 public:
  // How the slave starts out.
  enum class Slave {
    // As the kernel makes it, cooked and never opened: the master waits for
    // the host's first open, and how the host sets its line up shows.
    kUntouched,
    // Both ends raw, the slave opened once to make it so and closed again:
    // the master reads as hung up until the host opens it.
    kRaw,
  };

  // Opens the pair, non-blocking. Throws std::system_error.
  explicit PseudoTerminal(Slave slave = Slave::kUntouched);

  int Master() const { return master_.Get(); }
  const std::string& SlavePath() const { return slave_path_; }
  bool IsUp() const { return master_.Valid(); }

  // Bytes written on the master that the host has not read yet, or -1 when
  // the line is down or the count cannot be had (the host holds the port
  // exclusively and we are not root).
  int UnreadByHost() const;

  // Closes both of our ends: the host's next read or write fails as on an
  // unplugged device.
  void HangUp();

  // Writes all of bytes on the master, waiting for room as the host reads.
  // Throws std::runtime_error when the master takes nothing for a second.
  void Write(const std::vector<uint8_t>& bytes) const;

  // What arrives on the master within timeout_ms, up to want bytes.
  std::vector<uint8_t> Read(size_t want, int timeout_ms) const;

 private:
  UniqueFd master_;
  std::string slave_path_;
};

}  // namespace osdflash::emulator
