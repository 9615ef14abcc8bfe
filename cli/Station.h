#pragma once

#include <string>

#include "cli/CliEnvironment.h"
#include "cli/CliOutput.h"
#include "headless/ExitStatus.h"

namespace osdflash::cli {

// --station: flashes every transmitter that is plugged in, each once per
// plug-in, side by side on their own ports, until a stop is requested. It
// listens to the kernel's uevents as --wait does; the transmitters attached
// at its start are flashed too, unless new_only. A transmitter that stays
// plugged in after its update is flashed again only once it has been
// unplugged and plugged in again. A stop ends the running updates as Ctrl-C
// does and waits until each has released its port.
//
// One line per finished update (or a JSON result), a live board on a
// terminal, and at the end a summary. Finished when every update finished;
// otherwise the status of the first one, in the order they started, that
// did not; NotRun when device announcements cannot be received.
ExitStatus RunStation(const std::string& image_file, const CliEnvironment& environment, const CliOutput& output,
                      bool new_only);

}  // namespace osdflash::cli
