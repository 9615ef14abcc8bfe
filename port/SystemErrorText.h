#pragma once

#include <string>

namespace osdflash {

// The system's wording of an errno value ("Permission denied"), safe to call
// from several threads at once.
std::string SystemErrorText(int error);

}  // namespace osdflash
