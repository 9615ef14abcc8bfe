#include "port/StandardDescriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace osdflash {

void OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // An open takes the lowest free descriptor, which is fd: those below it
    // are open by now. Where there is no /dev/null (a bare chroot), a
    // descriptor of the root folder holds the place: reading or writing it
    // fails as on a closed one.
    if (open("/dev/null", O_RDWR) < 0) (void)open("/", O_PATH);
  }
}

}  // namespace osdflash
