#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iomanip>

namespace osdflash::testing {

// A UUCP lock file as minicom writes it (the HDB form): the holder's pid in
// ASCII, right-aligned in ten characters, and a newline.
inline void WriteLockFile(const std::filesystem::path& file, pid_t pid) {
  std::ofstream(file) << std::setw(10) << pid << '\n';
}

}  // namespace osdflash::testing
