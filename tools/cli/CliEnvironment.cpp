#include "tools/cli/CliEnvironment.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tools/cli/Uevent.h"

namespace osdflash::cli {

void UseMachineDefaults(CliEnvironment& environment) {
  if (!environment.port_access) {
    // Asks the system without opening the port: an open raises the modem
    // lines, which a listing has no business doing.
    environment.port_access = [](const std::string& path) {
      return faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0 ? 0 : errno;
    };
  }
  if (!environment.open_uevents) environment.open_uevents = OpenKernelUevents;
}

}  // namespace osdflash::cli
