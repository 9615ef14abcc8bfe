#include "tools/emulator/RawMode.h"

#include <termios.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace osdflash::emulator {

void MakeRaw(int fd, const char* what) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) throw std::system_error(errno, std::generic_category(), what);
  cfmakeraw(&tio);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXOFF | IXANY);
  tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) throw std::system_error(errno, std::generic_category(), what);
  // tcsetattr succeeds when any of the change took; a gadget's serial port
  // that kept its echo would send the host's bytes straight back.
  termios now{};
  if (tcgetattr(fd, &now) != 0) throw std::system_error(errno, std::generic_category(), what);
  const tcflag_t cooked = ECHO | ICANON | ISIG | IEXTEN;
  if ((now.c_lflag & cooked) != 0 || (now.c_iflag & (IXON | IXOFF | ICRNL)) != 0 || (now.c_oflag & OPOST) != 0) {
    throw std::system_error(EINVAL, std::generic_category(), std::string(what) + ": the terminal stays cooked");
  }
}

}  // namespace osdflash::emulator
