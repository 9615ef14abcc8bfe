#include "tools/cli/CliEnvironment.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "port/SystemErrorText.h"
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

UniqueFd ListenForUevents(const CliEnvironment& environment, std::ostream& failures, const char* cannot,
                          const char* instead) {
  int error = 0;
  UniqueFd uevents = environment.open_uevents ? environment.open_uevents(error) : UniqueFd();
  if (!uevents.Valid()) {
    failures << "Cannot " << cannot << ": the kernel's uevent socket (NETLINK_KOBJECT_UEVENT) cannot be opened: "
             << SystemErrorText(error != 0 ? error : ENOSYS) << ". " << instead << "\n";
  }
  return uevents;
}

}  // namespace osdflash::cli
