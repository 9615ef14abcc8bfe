#pragma once

#include <span>

#include "update/StatusDisplay.h"

namespace osdflash::cli {

// What osdflash-cli exits with: 0 only when the transmitter reported the
// update complete; one status per kind of failure, so that a script or a
// production bench can tell them apart.
enum class ExitStatus : int {
  Finished = 0,
  NotRun = 1,         // the program could not do what was asked (e.g. no uevent socket for --wait)
  Usage = 2,          // wrong arguments
  Connection = 3,     // no transmitter answered, or its port cannot be opened
  File = 4,           // the image file is missing or refused
  Device = 5,         // the transmitter did not acknowledge the start
  Communication = 6,  // the transmitter did not acknowledge the image size
  Programming = 7,    // a piece of the image was not acknowledged or refused, the transfer stalled or hung up
  Interrupted = 130,  // stopped by Ctrl-C or a termination signal
};

struct ExitStatusRow {
  ExitStatus status;
  const char* meaning;
};

// Every status with its meaning, in the order --help lists them.
std::span<const ExitStatusRow> ExitStatusTable();

// The status for the picture an update ended with: a status picture's index
// (Indicator) or -1 for none.
ExitStatus ExitStatusForPicture(int shown);

inline int Code(ExitStatus status) { return static_cast<int>(status); }

}  // namespace osdflash::cli
