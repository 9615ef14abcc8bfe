// osdflash-cli: the transmitter's firmware update without a window, for
// scripts and production benches.

#include <sys/ioctl.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/cli/Cli.h"
#include "tools/cli/CliEnvironment.h"
#include "tools/cli/StopRequest.h"
#include "tools/cli/StopSignals.h"

int main(int argc, char** argv) {
  try {
    // Both live until RunCli returns, so a signal at any point during the run reaches stop;
    // leaving the block restores the earlier handlers.
    osdflash::cli::StopRequest stop;
    const osdflash::cli::StopSignals signals(stop);
    osdflash::cli::CliEnvironment environment(std::cout, std::cerr);
    environment.terminal = isatty(STDOUT_FILENO) != 0;
    environment.err_terminal = isatty(STDERR_FILENO) != 0;
    winsize size{};
    // Columns come from stdout when it is a terminal, else from stderr: with stdout piped to a
    // file and stderr on a 120-column terminal, columns is 120.
    const int screen = environment.terminal ? STDOUT_FILENO : STDERR_FILENO;
    // A width of 0 keeps the environment's own columns.
    if ((environment.terminal || environment.err_terminal) && ioctl(screen, TIOCGWINSZ, &size) == 0 &&
        size.ws_col > 0) {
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
