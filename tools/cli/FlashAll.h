#pragma once

#include <string>

#include "tools/cli/CliEnvironment.h"
#include "tools/cli/ExitStatus.h"

namespace osdflash::cli {

// --all: every transmitter sysfs shows is flashed at once, each by an update
// of its own (kit, registry, window, session) on a thread of its own, with
// one progress line per device and a summary table at the end. Finished only
// when every one finished; otherwise the status of the first one, in port
// order, that did not.
ExitStatus FlashAll(const std::string& image_file, const CliEnvironment& environment, bool quiet);

}  // namespace osdflash::cli
