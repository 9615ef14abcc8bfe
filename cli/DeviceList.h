#pragma once

#include "cli/CliEnvironment.h"
#include "cli/JsonLines.h"
#include "headless/ExitStatus.h"

namespace osdflash::cli {

// --list: every attached transmitter (one USB device, with all its ports),
// whether each port can be used (another program holds it, this user cannot
// open it, or it is ready), and what to do when none can be used; a warning
// when ModemManager runs without the project's udev rule. The table goes to
// standard output, the advice to standard error. With json, a "transmitter"
// line per transmitter and a closing "list" line in place of the table.
// Finished (0) when at least one transmitter has a port that can be used,
// Connection otherwise.
ExitStatus ListTransmitters(const CliEnvironment& environment, JsonLines* json = nullptr);

}  // namespace osdflash::cli
