/*
 * Fills in a CliEnvironment's unset access check and uevent source with the real machine's, and
 * opens that uevent source, writing a single failure sentence when it cannot be had.
 */
#include "cli/CliEnvironment.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cli/UdevMonitor.h"
#include "port/SystemErrorText.h"

namespace osdflash::cli {

void UseMachineDefaults(CliEnvironment& environment) {
  if (!environment.port_access) {
    // Asks the system without opening the port: an open raises the modem
    // lines, which a listing has no business doing.
    environment.port_access = [](const std::string& path) {
      return faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0 ? 0 : errno;
    };
  }
  if (!environment.open_uevents) environment.open_uevents = OpenUdevMonitor;
}

std::unique_ptr<UeventSource> ListenForUevents(const CliEnvironment& environment, std::ostream& failures,
                                               const char* cannot, const char* instead) {
  int error = 0;
  std::unique_ptr<UeventSource> uevents = environment.open_uevents ? environment.open_uevents(error) : nullptr;
  if (!uevents) {
    failures << "Cannot " << cannot << ": the system's device announcements (udev's, or the kernel's uevents) "
             << "cannot be received: " << SystemErrorText(error != 0 ? error : ENOSYS) << ". " << instead << "\n";
  }
  return uevents;
}

}  // namespace osdflash::cli
