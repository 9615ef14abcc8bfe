#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "port/UniqueFd.h"

namespace osdflash::testing {

// A pseudo-terminal pair: the slave stands for the device's serial port, the
// test plays the device on the master.
class PseudoTerminal {
 public:
  PseudoTerminal() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    if (!master_.Valid() || grantpt(master_.Get()) != 0 || unlockpt(master_.Get()) != 0) {
      throw std::runtime_error("cannot make a pseudo-terminal");
    }
    const char* name = ptsname(master_.Get());
    if (!name) throw std::runtime_error("ptsname failed");
    slave_path_ = name;
  }

  const std::string& SlavePath() const { return slave_path_; }
  int Master() const { return master_.Get(); }

  // Closes the master: the port's other end is gone, as when the device is unplugged.
  void HangUp() { master_.Reset(); }

  void Write(const std::vector<uint8_t>& bytes) const {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::write(master_.Get(), bytes.data() + sent, bytes.size() - sent);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else {
        pollfd pfd{master_.Get(), POLLOUT, 0};
        if (::poll(&pfd, 1, 1000) <= 0) throw std::runtime_error("pseudo-terminal master does not take bytes");
      }
    }
  }

  // What arrives on the master within timeout_ms, up to want bytes.
  std::vector<uint8_t> Read(size_t want, int timeout_ms) const {
    std::vector<uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < want) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{master_.Get(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
      uint8_t buffer[4096];
      const ssize_t n = ::read(master_.Get(), buffer, std::min(sizeof buffer, want - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

 private:
  UniqueFd master_;
  std::string slave_path_;
};

}  // namespace osdflash::testing
