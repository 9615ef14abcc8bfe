#pragma once

#include <string>
#include <vector>

#include "cli/CliEnvironment.h"

namespace osdflash::cli {

// osdflash-cli with these arguments (without the program name): prints to
// the environment's streams and returns the exit status.
int RunCli(const std::vector<std::string>& args, const CliEnvironment& environment);

}  // namespace osdflash::cli
