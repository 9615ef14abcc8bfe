#pragma once

#include <string>

#include "cli/CliEnvironment.h"
#include "cli/CliOutput.h"
#include "headless/ExitStatus.h"

namespace osdflash::cli {

// --all: every transmitter sysfs shows (one USB device, whose several serial
// ports are probed in turn) is flashed at once, each by an update
// of its own (kit, registry, window, session) on a thread of its own, with
// one progress line per device and a summary table at the end. Finished only
// when every one finished; otherwise the status of the first one, in port
// order, that did not. With --json, a result as each update ends and a
// summary at the end.
ExitStatus FlashAll(const std::string& image_file, const CliEnvironment& environment, const CliOutput& output);

}  // namespace osdflash::cli
