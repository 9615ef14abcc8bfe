#pragma once

#include <string>
#include <vector>

namespace osdflash::cli {

// What the command line asks for.
struct CliOptions {
  enum class Mode {
    Flash,    // find the transmitter (or use --port) and flash it
    List,     // --list
    Wait,     // --wait: flash the next transmitter plugged in
    All,      // --all: flash every attached transmitter at once
    Station,  // --station: flash every transmitter plugged in, until stopped
    Check,    // --check FILE: inspect an image file, flash nothing
    Help,
    Version,
  };

  Mode mode = Mode::Flash;
  std::string image;  // --image or the bare FILE; empty: the built-in name in the working folder
  std::string port;   // --port; empty: find the transmitter on USB
  std::string check;  // --check
  std::string trace;  // --trace: where to write what goes over the wire
  bool quiet = false;
  bool json = false;      // --json: JSON Lines on standard output
  bool new_only = false;  // --new-only: the station leaves transmitters attached at its start alone
  int verbose = 0;        // -v: each exchange's attempts; -vv: every frame as well
  std::string error;      // non-empty when the arguments are wrong: what is wrong
  // Arguments that are not wrong but may not do what was meant: an option
  // given twice, of which the last counts.
  std::vector<std::string> warnings;
};

CliOptions ParseCliArguments(const std::vector<std::string>& args);

// --help: usage, options and exit statuses.
std::string HelpText();

}  // namespace osdflash::cli
