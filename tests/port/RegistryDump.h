#pragma once

#include <string>
#include <vector>

#include "port/Registry.h"

namespace osdflash::testing {

// Every key and value below path, walked through the Registry interface with
// the connect stage's buffer sizes, depth first in enumeration order, values
// before subkeys: "<key path>" for a key, "<key path>: <name>=<data>" for a
// value, its data up to the first NUL. Paths are relative to path.
std::vector<std::string> DumpRegistry(Registry& registry, const std::string& path);

}  // namespace osdflash::testing
