#pragma once

#include <signal.h>

#include <array>

#include "headless/StopRequest.h"

namespace osdflash::cli {

// While it lives, Ctrl-C, kill and a closed terminal (SIGINT, SIGTERM,
// SIGHUP) end an update the way closing the window does: at its next step,
// with the port released; the stop request keeps which signal it was. The
// signal interrupts what it finds blocked (a system call ends with EINTR
// rather than start again), so nothing can hold the stop off. A signal the
// program was started with ignored (nohup) stays ignored. Afterwards those
// signals do what they did before; SIGPIPE stays ignored, as output still
// queued is written at exit.
class StopSignals {
 public:
  explicit StopSignals(StopRequest& stop);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

 private:
  std::array<struct sigaction, 3> previous_{};  // SIGINT, SIGTERM, SIGHUP
  std::array<bool, 3> installed_{};             // false where the signal was left as it was
};

// The signal a run that ended with exit status should end the program by:
// the stop's, when the status says that stop ended the run (130 for SIGINT,
// 143 for SIGTERM, 129 for SIGHUP); 0 when the program exits as usual.
int SignalToEndBy(const StopRequest& stop, int status);

// Ends the program by signal, with the signal's default action: a shell then
// sees that the program was stopped, not that it ended by itself (bash ends
// a loop or a script on a child that Ctrl-C ended, and runs on after one
// that exited). Returns only if the signal does not end the program.
void EndBySignal(int signal);

}  // namespace osdflash::cli
