// osdflash-cli: the transmitter's firmware update without a window, for
// scripts and production benches.

#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/cli/Cli.h"
#include "tools/cli/CliEnvironment.h"
#include "tools/cli/StopRequest.h"

namespace {

osdflash::cli::StopRequest* stop_request = nullptr;

void RequestStop(int) {
  if (stop_request) stop_request->Request();
}

// Ctrl-C and kill end the update the way closing the window does: at its
// next step, with the port released.
void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // A reader of the output that goes away must not end an update half-way.
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
  osdflash::cli::StopRequest stop;
  stop_request = &stop;
  CatchStopSignals();

  osdflash::cli::CliEnvironment environment(std::cout, std::cerr);
  environment.terminal = isatty(STDOUT_FILENO) != 0;
  environment.stop = &stop;
  osdflash::cli::UseMachineDefaults(environment);
  return osdflash::cli::RunCli(std::vector<std::string>(argv + 1, argv + argc), environment);
}
