#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/CliEnvironment.h"
#include "tests/cli/SharedOutput.h"
#include "tests/support/TempFolder.h"

namespace osdflash::testing {

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
  std::chrono::milliseconds took{};
};

// osdflash-cli run in-process on a machine of fixtures: an empty sysfs, /proc
// and udev rule folders in a temporary folder, every port accessible, pauses
// skipped, and a short give-up time once the watchdog has tripped.
class CliRig {
 public:
  static constexpr int kGiveUpMs = 300;

  CliRig();

  CliRun Run(const std::vector<std::string>& args);

  // A sample image in record form in the rig's folder; its path.
  std::string WriteImage(const std::vector<uint8_t>& image, const std::string& name = "image.bin");

  TempFolder folder;
  SharedOutput out;
  SharedOutput err;
  cli::CliEnvironment environment{out, err};
};

}  // namespace osdflash::testing
