/*
 * Holds a given terminal open and raw as the device's line. After HangUp or destruction the
 * descriptor is closed: UnreadByHost returns -1 and LookAtFarEnd returns Present.
 */
#include "tools/emulator/TtyLine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <system_error>

#include "tools/emulator/RawMode.h"

namespace osdflash::emulator {

TtyLine::TtyLine(std::string path) : path_(std::move(path)) {
  // O_NOCTTY: the terminal must never become our controlling terminal, or
  // its hang-up would signal us.
  fd_ = UniqueFd(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd_.Valid()) throw std::system_error(errno, std::generic_category(), "open " + path_);
  // MakeRaw throws if the port stays cooked, so construction fails rather than leave an echoing
  // line.
  MakeRaw(fd_.Get(), ("raw mode on " + path_).c_str());
}

int TtyLine::UnreadByHost() const {
  int queued = 0;
  // TIOCOUTQ gives the bytes still in this terminal's output queue.
  if (!fd_.Valid() || ioctl(fd_.Get(), TIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

DeviceLine::FarEnd TtyLine::LookAtFarEnd() const {
  pollfd look{fd_.Get(), POLLIN, 0};
  // A hang-up or error on poll counts as gone.
  const bool gone = fd_.Valid() && ::poll(&look, 1, 0) > 0 && (look.revents & (POLLHUP | POLLERR));
  return gone ? FarEnd::Gone : FarEnd::Present;
}

}  // namespace osdflash::emulator
