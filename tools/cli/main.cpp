// osdflash-cli: the transmitter's firmware update without a window, for
// scripts and production benches.

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/cli/Cli.h"
#include "tools/cli/CliEnvironment.h"
#include "tools/cli/StopRequest.h"

namespace {

std::atomic<osdflash::cli::StopRequest*> stop_request{nullptr};

void RequestStop(int) {
  if (osdflash::cli::StopRequest* stop = stop_request.load()) stop->Request();
}

// While it lives, Ctrl-C and kill end an update the way closing the window
// does: at its next step, with the port released.
class StopSignals {
 public:
  explicit StopSignals(osdflash::cli::StopRequest& stop) {
    stop_request = &stop;
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    // A reader of the output that goes away must not end an update half-way.
    ::signal(SIGPIPE, SIG_IGN);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals() { stop_request = nullptr; }
};

}  // namespace

int main(int argc, char** argv) {
  try {
    osdflash::cli::StopRequest stop;
    const StopSignals signals(stop);
    osdflash::cli::CliEnvironment environment(std::cout, std::cerr);
    environment.terminal = isatty(STDOUT_FILENO) != 0;
    winsize size{};
    if (environment.terminal && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
      environment.columns = size.ws_col;
    }
    environment.stop = &stop;
    osdflash::cli::UseMachineDefaults(environment);
    return osdflash::cli::RunCli(std::vector<std::string>(argv + 1, argv + argc), environment);
  } catch (const std::exception& error) {
    std::cerr << "osdflash-cli: " << error.what() << '\n';
    return 1;
  }
}
