#pragma once

#include <span>

#include "update/StatusDisplay.h"

namespace osdflash {

// What osdflash-cli exits with: 0 only when the transmitter reported the
// update complete; one status per kind of failure, so that a script or a
// production bench can tell them apart.
enum class ExitStatus : int {
  Finished = 0,
  NotRun = 1,         // the program could not do what was asked (e.g. no device announcements for --wait)
  Usage = 2,          // wrong arguments
  Connection = 3,     // no transmitter answered, or its port cannot be opened
  File = 4,           // the image file is missing or refused
  Device = 5,         // the transmitter did not acknowledge the start
  Communication = 6,  // the transmitter did not acknowledge the image size
  Programming = 7,    // a piece of the image was not acknowledged or refused, the transfer stalled or hung up
  HungUp = 129,       // stopped because the terminal or the ssh session went away (SIGHUP)
  Interrupted = 130,  // stopped by Ctrl-C (SIGINT), or by the program's own stop request
  Terminated = 143,   // stopped by kill or a service manager (SIGTERM)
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

// The status of a run stopped by signal (0: a stop request of no signal's):
// 128 plus the signal's number, as a shell reports a program the signal ended.
ExitStatus StoppedBy(int signal);
// Whether status says the run was stopped rather than failed.
bool IsStopped(ExitStatus status);

}  // namespace osdflash
