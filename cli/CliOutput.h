#pragma once

#include <ostream>

#include "cli/JsonLines.h"

namespace osdflash::cli {

// Where a run of osdflash-cli writes. Statuses, bars and notes are for
// people: on standard output, or on standard error when standard output
// carries --json's lines; nowhere with --quiet. Failures always reach
// standard error.
struct CliOutput {
  std::ostream* human = nullptr;  // none with --quiet
  bool human_terminal = false;    // human is a terminal: redrawn in place
  int columns = 80;               // its width
  JsonLines* json = nullptr;      // --json
  std::ostream* failures = nullptr;
};

}  // namespace osdflash::cli
