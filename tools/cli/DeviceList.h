#pragma once

#include "tools/cli/CliEnvironment.h"
#include "tools/cli/ExitStatus.h"

namespace osdflash::cli {

// --list: every attached transmitter with its port, whether this user can
// open it, and what to do when none can be used; a warning when ModemManager
// runs without the project's udev rule. Finished (0) when at least one
// transmitter's port can be opened, Connection otherwise.
ExitStatus ListTransmitters(const CliEnvironment& environment);

}  // namespace osdflash::cli
