#include "tools/emulator/PseudoTerminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace osdflash::emulator {
namespace {

[[noreturn]] void Fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// No echo, no line editing, no CR/LF translation: every byte value passes
// unchanged in both directions.
void MakeRaw(int fd, const char* what) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) Fail(what);
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) Fail(what);
}

}  // namespace

PseudoTerminal::PseudoTerminal() {
  master_ = UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!master_.Valid()) Fail("posix_openpt");
  if (grantpt(master_.Get()) != 0) Fail("grantpt");
  if (unlockpt(master_.Get()) != 0) Fail("unlockpt");
  std::array<char, 128> name{};
  if (ptsname_r(master_.Get(), name.data(), name.size()) != 0) Fail("ptsname_r");
  slave_path_ = name.data();
  // Raw before the host first opens it. O_NOCTTY: the slave must never become
  // our controlling terminal, or the hang-up we cause on purpose would signal
  // us. Closed again at once (see the class comment).
  const UniqueFd slave(::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!slave.Valid()) Fail("open pseudo-terminal slave");
  MakeRaw(slave.Get(), "raw mode on the slave");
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

}  // namespace osdflash::emulator
