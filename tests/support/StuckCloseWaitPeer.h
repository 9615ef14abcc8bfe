#pragma once

#include <fcntl.h>
#include <linux/serial.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "port/DeviceCalls.h"
#include "port/SerialKit.h"
#include "port/UniqueFd.h"

namespace osdflash::testing {

// A cdc-acm port on Debian 12's kernel (6.1) whose transmitter stopped taking
// bytes, as far as writing to it and closing it go; what it plays was
// measured on that kernel with the real driver (a USB gadget in a guest). In
// drivers/usb/class/cdc-acm.c write URBs in flight count in
// acm_tty_chars_in_buffer; acm_tty_close calls tty_port_close, whose
// tty_port_close_start (drivers/tty/tty_port.c) waits in tty_wait_until_sent
// for that queue to empty, up to the port's closing_wait (30 s, tty_port_init;
// measured 30.2-31.5 s). acm_tty_flush_buffer, which kills those URBs, came
// only with 6.6: tcflush(TCOFLUSH) succeeds and leaves them in flight.
// Meanwhile tty_release holds the tty's lock, which another open waits for.
//
// Modelled with a TCP connection over loopback whose far end never reads: its
// send queue is full, SO_LINGER makes close() wait for it to leave, up to
// close_wait_s, and Calls() answers the kit's requests on it as the driver
// does:
// - TIOCOUTQ is no byte count: busy write URBs times 20 packets of 512 bytes
//   (10240 for any write still in flight, at most 16 URBs: 163840);
// - tcflush succeeds and drops nothing;
// - TIOCGSERIAL gives the closing wait; TIOCSSERIAL may change it only with
//   CAP_SYS_ADMIN (EPERM otherwise), and a closing wait of none (65535) makes
//   the close drop what is queued at once;
// - the modem lines (TIOCMBIS, TIOCMGET) are there.
// A later open of the port, while the first descriptor's close may still run,
// waits as tty_open waits for the tty's lock: until a signal interrupts it
// (EINTR). The model cannot tell when that close ends, so it always waits.
//
// Where a pseudo-terminal differs: its TIOCOUTQ always reads 0, it has no
// closing wait and no serial settings (ENOTTY), no modem lines, and its close
// never waits; a non-blocking write to a pty nobody reads takes about 9.7 KB
// before EAGAIN, to cdc-acm 57-123 kB (with POLLOUT off from then on).
class StuckCloseWaitPeer {
 public:
  enum class Queue {
    Stuck,  // filled until the port takes no more, as after a transfer the transmitter stopped taking
    Empty,  // nothing written yet
  };
  enum class Privilege { User, Root };

  explicit StuckCloseWaitPeer(int close_wait_s, Queue queue = Queue::Stuck, Privilege privilege = Privilege::User)
      : closing_wait_cs_(close_wait_s * 100), root_(privilege == Privilege::Root) {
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
    struct stat status {};
    if (fstat(port_end_.Get(), &status) != 0) Fail("fstat");
    port_inode_ = status.st_ino;
    if (queue == Queue::Empty) return;
    // Output the transmitter will not take: queued until the far end reads.
    const std::vector<uint8_t> chunk(1024, 0x5A);
    for (ssize_t n; (n = ::write(port_end_.Get(), chunk.data(), chunk.size())) > 0;) written_ += static_cast<size_t>(n);
  }

  // Hands the kit the port's only descriptor at its first open: its close is
  // the driver's close. Every later open waits until a signal interrupts it.
  SerialKit::DeviceOpener Opener() {
    return [this](const std::string&) {
      if (port_end_.Valid()) return std::move(port_end_);
      ++held_opens_;
      const int waited = ::poll(nullptr, 0, -1);
      errno = waited < 0 ? errno : EBUSY;
      return UniqueFd();
    };
  }

  // The driver's answers to the kit's requests on the port's descriptor; the
  // system's for any other. It must outlive the kit's use of it.
  DeviceCalls& Calls() { return calls_; }

  // The requests the kit made of the driver, in order (TIOCOUTQ left out:
  // the kit samples it all the time).
  std::vector<unsigned long> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The driver's closing wait now: hundredths of a second, 65535 for none.
  int ClosingWaitCs() const {
    std::lock_guard lock(mutex_);
    return closing_wait_cs_;
  }
  // Opens that waited for the tty's lock.
  int HeldOpens() const { return held_opens_; }

  // The transmitter leaves USB: its end goes at once (the port polls
  // POLLERR | POLLHUP), and from then on every write and request on the port
  // fails with EIO, as cdc-acm's do once its device is disconnected.
  void Unplug() {
    const linger at_once{1, 0};
    setsockopt(far_end_.Get(), SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
    far_end_.Reset();
    unplugged_ = true;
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
  static constexpr int kUrbBytes = 20 * 512;  // a write URB of a high-speed device: 20 × wMaxPacketSize
  static constexpr int kWriteUrbs = 16;       // ACM_NW

  class DriverCalls final : public DeviceCalls {
   public:
    explicit DriverCalls(StuckCloseWaitPeer& peer) : peer_(peer) {}
    int Open(const char* path, int flags) override { return SystemDeviceCalls().Open(path, flags); }
    ssize_t Write(int fd, const void* buffer, size_t count) override {
      if (peer_.Gone(fd)) return -1;
      return SystemDeviceCalls().Write(fd, buffer, count);
    }
    int Ioctl(int fd, unsigned long request, void* argument) override {
      if (!peer_.IsPort(fd)) return SystemDeviceCalls().Ioctl(fd, request, argument);
      if (peer_.Gone(fd)) return -1;
      return peer_.Request(fd, request, argument);
    }
    int Flush(int fd, int queue) override {
      if (!peer_.IsPort(fd)) return SystemDeviceCalls().Flush(fd, queue);
      return peer_.Gone(fd) ? -1 : 0;
    }

   private:
    StuckCloseWaitPeer& peer_;
  };

  // The port's device has left: EIO.
  bool Gone(int fd) const {
    if (!unplugged_ || !IsPort(fd)) return false;
    errno = EIO;
    return true;
  }

  bool IsPort(int fd) const {
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) && status.st_ino == port_inode_;
  }

  int Request(int fd, unsigned long request, void* argument) {
    if (request == TIOCOUTQ) {
      int bytes = 0;
      if (ioctl(fd, SIOCOUTQ, &bytes) != 0) return -1;
      const int urbs = std::min((bytes + kUrbBytes - 1) / kUrbBytes, kWriteUrbs);
      *static_cast<int*>(argument) = urbs * kUrbBytes;
      return 0;
    }
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    switch (request) {
      case TIOCGSERIAL: {
        serial_struct serial{};
        serial.type = PORT_UNKNOWN;
        serial.close_delay = 50;
        serial.closing_wait = static_cast<unsigned short>(closing_wait_cs_);
        *static_cast<serial_struct*>(argument) = serial;
        return 0;
      }
      case TIOCSSERIAL: {
        const int wanted = static_cast<const serial_struct*>(argument)->closing_wait;
        if (wanted != closing_wait_cs_ && !root_) {
          errno = EPERM;
          return -1;
        }
        closing_wait_cs_ = wanted;
        const linger none{1, 0};
        if (wanted == ASYNC_CLOSING_WAIT_NONE) setsockopt(fd, SOL_SOCKET, SO_LINGER, &none, sizeof none);
        return 0;
      }
      case TIOCMBIS:
      case TIOCMBIC:
      case TIOCMGET:
      case TIOCEXCL: return 0;
      default: errno = ENOTTY; return -1;
    }
  }

  [[noreturn]] static void Fail(const char* what) { throw std::runtime_error(std::string(what) + " failed"); }

  UniqueFd port_end_;
  UniqueFd far_end_;
  ino_t port_inode_ = 0;
  size_t written_ = 0;
  mutable std::mutex mutex_;
  int closing_wait_cs_;
  const bool root_;
  std::vector<unsigned long> requests_;
  std::atomic<int> held_opens_{0};
  std::atomic<bool> unplugged_{false};
  DriverCalls calls_{*this};
};

}  // namespace osdflash::testing
