#include "tools/emulator/PseudoTerminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "tools/emulator/RawMode.h"

namespace osdflash::emulator {
namespace {

[[noreturn]] void Fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

PseudoTerminal::PseudoTerminal(Slave slave) {
  master_ = UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!master_.Valid()) Fail("posix_openpt");
  if (grantpt(master_.Get()) != 0) Fail("grantpt");
  if (unlockpt(master_.Get()) != 0) Fail("unlockpt");
  std::array<char, 128> name{};
  if (ptsname_r(master_.Get(), name.data(), name.size()) != 0) Fail("ptsname_r");
  slave_path_ = name.data();
  if (slave == Slave::kUntouched) return;
  // Raw before the host first opens it. O_NOCTTY: the slave must never become
  // our controlling terminal, or the hang-up we cause on purpose would signal
  // us. Closed again at once (see the class comment).
  const UniqueFd opened(::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!opened.Valid()) Fail("open pseudo-terminal slave");
  MakeRaw(opened.Get(), "raw mode on the slave");
  MakeRaw(master_.Get(), "raw mode on the master");
}

int PseudoTerminal::UnreadByHost() const {
  if (!master_.Valid()) return -1;
  // The slave's input queue is shared by everyone who has the slave open: a
  // look through a descriptor of our own, held only for the look.
  const UniqueFd peer(ioctl(master_.Get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  int unread = 0;
  if (!peer.Valid() || ioctl(peer.Get(), TIOCINQ, &unread) != 0) return -1;
  return unread;
}

void PseudoTerminal::HangUp() { master_.Reset(); }

void PseudoTerminal::Write(const std::vector<uint8_t>& bytes) const {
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

std::vector<uint8_t> PseudoTerminal::Read(size_t want, int timeout_ms) const {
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

}  // namespace osdflash::emulator
