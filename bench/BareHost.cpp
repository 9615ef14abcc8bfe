// The least a host can do for one whole update, as a program of its own so
// that its system calls can be counted beside osdflash-cli's: open the port
// once, set it raw, then for every frame it sends write it once, and for every
// answer block in poll until bytes come and read what is there. It probes,
// starts, announces the size, acknowledges each request and serves it, and
// acknowledges fcDone; no purges, reply windows, retries, pauses or watchdog.
//   bare_host PORT IMAGE_FILE    exits 0 once fcDone is acknowledged

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "image/ImageFile.h"
#include "link/Frame.h"
#include "port/UniqueFd.h"

namespace {

using namespace osdflash;

class BareLink {
 public:
  explicit BareLink(int fd) : fd_(fd) {}

  void Send(uint8_t code, std::span<const uint8_t> payload) {
    const size_t length = BuildFrame(code, payload, out_);
    for (size_t at = 0; at < length;) {
      const ssize_t n = ::write(fd_, out_.data() + at, length - at);
      if (n > 0) {
        at += static_cast<size_t>(n);
      } else {
        pollfd room{fd_, POLLOUT, 0};
        ::poll(&room, 1, -1);
      }
    }
  }

  // The next whole frame's code, its bytes in frame; 0 when the line is gone.
  uint8_t Next(std::vector<uint8_t>& frame) {
    for (;;) {
      buffer_.erase(buffer_.begin(), std::find(buffer_.begin(), buffer_.end(), kFrameStartByte));
      if (buffer_.size() >= 3) {
        const size_t length = std::max<size_t>(buffer_[1] | (buffer_[2] << 8), 1);
        if (buffer_.size() >= length) {
          frame.assign(buffer_.begin(), buffer_.begin() + static_cast<long>(length));
          buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(length));
          return frame.size() > 3 ? frame[3] : 0;
        }
      }
      pollfd input{fd_, POLLIN, 0};
      if (::poll(&input, 1, -1) < 0 || (input.revents & (POLLHUP | POLLERR))) return 0;
      std::array<uint8_t, 256> chunk{};
      const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
      if (n == 0) return 0;
      if (n > 0) buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + n);
    }
  }

 private:
  int fd_;
  std::array<uint8_t, 4096> out_{};
  std::vector<uint8_t> buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bare_host PORT IMAGE_FILE\n");
    return 2;
  }
  const auto image = ReadImageRecords(argv[2], [] {});
  if (!image) return 2;
  const UniqueFd port(::open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  termios line{};
  if (!port.Valid() || tcgetattr(port.Get(), &line) != 0) return 2;
  cfmakeraw(&line);
  cfsetspeed(&line, B38400);
  if (tcsetattr(port.Get(), TCSANOW, &line) != 0) return 2;

  BareLink link(port.Get());
  std::vector<uint8_t> frame;
  link.Send(fcProbe, {});
  link.Next(frame);
  link.Send(fcStart, {});
  link.Next(frame);
  const auto size = static_cast<uint32_t>(image->size());
  const uint8_t size_bytes[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                                 static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
  link.Send(fcImageSize, size_bytes);
  link.Next(frame);
  size_t served = 0;
  std::vector<uint8_t> payload;
  for (;;) {
    const uint8_t code = link.Next(frame);
    if (code == 0) return 1;
    if (code == fcDone) break;
    if (code != fcDataRequest || frame.size() < 11) continue;
    const uint8_t ack[1] = {fcDataRequest};
    link.Send(fcHostAck, ack);
    const size_t count = frame[6] | (frame[7] << 8);
    payload.assign(frame.begin() + 4, frame.begin() + 8);
    for (size_t i = 0; i < count; ++i, ++served) payload.push_back(served < image->size() ? (*image)[served] : 0);
    link.Send(fcData, payload);
    link.Next(frame);  // its acknowledgement
  }
  const uint8_t done[1] = {fcDone};
  link.Send(fcHostAck, done);
  return 0;
}
