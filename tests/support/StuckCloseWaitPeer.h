#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "port/SerialKit.h"
#include "port/UniqueFd.h"

namespace osdflash::testing {

// A cdc-acm port on a kernel before 6.6 whose transmitter stopped taking
// bytes, as far as closing it goes. In drivers/usb/class/cdc-acm.c write URBs
// in flight count in acm_tty_chars_in_buffer; acm_tty_close calls
// tty_port_close, whose tty_port_close_start (drivers/tty/tty_port.c) waits in
// tty_wait_until_sent for that queue to empty, up to the port's closing_wait
// (30 s, tty_port_init). acm_tty_flush_buffer, which kills those URBs, came
// only with 6.6: tcflush(TCOFLUSH) leaves them in flight.
//
// Modelled with a TCP connection over loopback whose far end never reads: its
// send queue is full, TIOCOUTQ (SIOCOUTQ) reports the bytes queued, tcflush
// cannot drop them (ENOTTY), and SO_LINGER makes close() wait for them to
// leave, up to close_wait_s. Reading the far end lets them go, after which
// the close completes and the far end reads the end of the stream.
class StuckCloseWaitPeer {
 public:
  explicit StuckCloseWaitPeer(int close_wait_s) {
    const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // A receive window this small is agreed only when the connection is made.
    const int small = 4096;
    setsockopt(listener.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (!listener.Valid() || ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.Get(), 1) != 0 ||
        getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      Fail("listen on loopback");
    }
    port_end_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    setsockopt(port_end_.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    if (!port_end_.Valid() || ::connect(port_end_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      Fail("connect");
    }
    far_end_ = UniqueFd(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!far_end_.Valid()) Fail("accept");
    const linger wait{1, close_wait_s};
    if (setsockopt(port_end_.Get(), SOL_SOCKET, SO_LINGER, &wait, sizeof wait) != 0) Fail("SO_LINGER");
    if (fcntl(port_end_.Get(), F_SETFL, O_NONBLOCK) != 0) Fail("O_NONBLOCK");
    // Output the transmitter will not take: queued until the far end reads.
    const std::vector<uint8_t> chunk(1024, 0x5A);
    for (ssize_t n; (n = ::write(port_end_.Get(), chunk.data(), chunk.size())) > 0;) written_ += static_cast<size_t>(n);
  }

  // Hands the kit the port's only descriptor at its first open: its close is
  // the driver's close.
  SerialKit::DeviceOpener Opener() {
    return [this](const std::string&) { return std::move(port_end_); };
  }

  size_t Written() const { return written_; }

  // Reads the far end until the stream ends or nothing comes for timeout_ms:
  // the bytes, and whether the end came (the close completed).
  struct Drained {
    size_t bytes = 0;
    bool ended = false;
  };
  Drained Drain(int timeout_ms) const {
    Drained drained;
    uint8_t buffer[4096];
    for (;;) {
      pollfd pfd{far_end_.Get(), POLLIN, 0};
      if (::poll(&pfd, 1, timeout_ms) <= 0) return drained;
      const ssize_t n = ::read(far_end_.Get(), buffer, sizeof buffer);
      if (n <= 0) {
        drained.ended = n == 0;
        return drained;
      }
      drained.bytes += static_cast<size_t>(n);
    }
  }

 private:
  [[noreturn]] static void Fail(const char* what) { throw std::runtime_error(std::string(what) + " failed"); }

  UniqueFd port_end_;
  UniqueFd far_end_;
  size_t written_ = 0;
};

}  // namespace osdflash::testing
