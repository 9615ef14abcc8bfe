#include "tests/emulator/PseudoTerminalCable.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

namespace osdflash::testing {
namespace {

// How long a master whose slave nobody has open (it polls as hung up) is
// left before the next look.
constexpr useconds_t kNobodyThereUs = 1000;

}  // namespace

PseudoTerminalCable::PseudoTerminalCable() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  stop_read_ = UniqueFd(fds[0]);
  stop_write_ = UniqueFd(fds[1]);
  to_host_ = std::thread([this] { Carry(device_.Master(), host_.Master(), true); });
  to_device_ = std::thread([this] { Carry(host_.Master(), device_.Master(), false); });
}

PseudoTerminalCable::~PseudoTerminalCable() {
  stop_write_.Reset();  // both carriers see the pipe's end
  to_host_.join();
  to_device_.join();
}

void PseudoTerminalCable::Carry(int from, int to, bool from_device) {
  std::vector<uint8_t> pending;
  for (;;) {
    std::array<pollfd, 2> fds{{{stop_read_.Get(), POLLIN, 0}, {pending.empty() ? from : to, 0, 0}}};
    fds[1].events = pending.empty() ? POLLIN : POLLOUT;
    const int ready = ::poll(fds.data(), fds.size(), 10);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[0].revents != 0) return;
    const short seen = fds[1].revents;
    if (!pending.empty()) {
      if (seen & POLLOUT) {
        const ssize_t n = ::write(to, pending.data(), pending.size());
        if (n > 0) pending.erase(pending.begin(), pending.begin() + n);
      } else if (seen & (POLLHUP | POLLERR)) {
        pending.clear();  // nobody at the far end to take them
      }
      continue;
    }
    if (seen & POLLIN) {
      if (from_device) device_open_ = true;
      std::array<uint8_t, 4096> buffer;
      const ssize_t n = ::read(from, buffer.data(), buffer.size());
      if (n > 0) pending.assign(buffer.begin(), buffer.begin() + n);
    } else if (seen & (POLLHUP | POLLERR)) {
      if (from_device && device_open_) device_closed_ = true;
      usleep(kNobodyThereUs);
    } else if (from_device) {
      device_open_ = true;  // quiet, not hung up: the device has its end open
    }
  }
}

}  // namespace osdflash::testing
