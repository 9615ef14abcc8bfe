#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "port/SerialKit.h"
#include "port/UniqueFd.h"

namespace osdflash::testing {

// A transmitter whose USB input has stopped, as a descriptor the serial kit
// can be handed: one end of a socket pair, or of a pipe filled to capacity,
// whose other end stays open and is never read. (A pseudo-terminal will not
// do: the purge before every command empties it again.)
class NeverReadingPeer {
 public:
  enum class Kind {
    SocketPair,  // takes a few bytes, but the system never reports them gone
    FullPipe,    // takes nothing at all, and reports no output queue
  };

  explicit NeverReadingPeer(Kind kind) {
    int fds[2];
    if (kind == Kind::SocketPair) {
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) Fail("socketpair");
      near_ = UniqueFd(fds[0]);
      far_ = UniqueFd(fds[1]);
      return;
    }
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) Fail("pipe2");
    far_ = UniqueFd(fds[0]);
    near_ = UniqueFd(fds[1]);
    // Big writes while whole pages are free, then single bytes into the last one.
    const std::vector<char> page(4096, 0x5A);
    while (::write(near_.Get(), page.data(), page.size()) > 0) {
    }
    while (::write(near_.Get(), page.data(), 1) > 0) {
    }
  }

  // Hands the kit a descriptor of the stuck end at every open, whatever the path.
  SerialKit::DeviceOpener Opener() const {
    const int fd = near_.Get();
    return [fd](const std::string&) { return UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 0)); };
  }

 private:
  [[noreturn]] static void Fail(const char* what) { throw std::runtime_error(std::string(what) + " failed"); }

  UniqueFd near_;
  UniqueFd far_;
};

}  // namespace osdflash::testing
