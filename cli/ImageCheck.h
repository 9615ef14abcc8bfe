#pragma once

#include <string>

#include "cli/CliOutput.h"
#include "headless/ExitStatus.h"

namespace osdflash::cli {

// --check FILE: reads the file with the update's own image reader and tells
// what it holds (data bytes, records by type, blocks, SHA-256 of the data)
// and whether an update would take it, with where the reader stopped.
// Finished when it would, File when it would refuse the file.
ExitStatus CheckImage(const std::string& file, const CliOutput& output);

}  // namespace osdflash::cli
