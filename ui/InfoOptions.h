#pragma once

#include <optional>
#include <ostream>
#include <span>

namespace osdflash {

// OsdFlash --help and --version (-h, -V): printed to out before any window
// or display is needed; the exit status when one was asked for. Every other
// argument belongs to Qt (-platform, -display, ...).
std::optional<int> AnswerInfoOptions(std::span<char* const> args, std::ostream& out);

}  // namespace osdflash
