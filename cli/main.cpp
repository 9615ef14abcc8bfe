// osdflash-cli: the transmitter's firmware update without a window, for
// scripts and production benches.

#include <sys/ioctl.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "cli/CliEnvironment.h"
#include "cli/StopSignals.h"
#include "headless/StopRequest.h"
#include "port/StandardDescriptors.h"
#include "update/OutputQueue.h"
#include "update/QueuedStream.h"

namespace {

// What waits for standard output and error before progress is merged: a
// few hundred lines.
constexpr size_t kConsoleWaitingBytes = 64 << 10;

}  // namespace

int main(int argc, char** argv) {
  // Started with standard output closed, the stop request's pipe would take
  // its place, and the port standard error's.
  osdflash::OpenClosedStandardDescriptors();
  int status = 1;
  int end_by_signal = 0;
  {
    // Standard output and error are written by a thread of their own, in
    // the order the program writes them: a terminal held with Ctrl-S or a
    // reader that pauses never holds up an update (the transmitter gives up
    // after a few seconds without data). At the end the queue waits for its
    // reader however long that takes: the last lines say how the update
    // ended.
    osdflash::OutputQueue console(
        {osdflash::OutputQueue::FdSink(STDOUT_FILENO), osdflash::OutputQueue::FdSink(STDERR_FILENO)},
        kConsoleWaitingBytes, {}, osdflash::OutputQueue::kNoLimit);
    osdflash::QueuedStream out(console, 0);
    osdflash::QueuedStream err(console, 1);
    try {
      osdflash::StopRequest stop;
      const osdflash::cli::StopSignals signals(stop);
      osdflash::cli::CliEnvironment environment(out, err);
      environment.terminal = isatty(STDOUT_FILENO) != 0;
      environment.err_terminal = isatty(STDERR_FILENO) != 0;
      winsize size{};
      const int screen = environment.terminal ? STDOUT_FILENO : STDERR_FILENO;
      if ((environment.terminal || environment.err_terminal) && ioctl(screen, TIOCGWINSZ, &size) == 0 &&
          size.ws_col > 0) {
        environment.columns = size.ws_col;
      }
      environment.stop = &stop;
      osdflash::cli::UseMachineDefaults(environment);
      status = osdflash::cli::RunCli(std::vector<std::string>(argv + 1, argv + argc), environment);
      end_by_signal = osdflash::cli::SignalToEndBy(stop, status);
    } catch (const std::exception& error) {
      err << "osdflash-cli: " << error.what() << '\n';
    }
    // The ports are released by now, and the signals do again what they did
    // before: while the last lines wait for their reader, Ctrl-C ends the
    // program at once.
  }
  // A run that a signal stopped ends by that signal once its last lines are
  // out, so that a shell loop or script around the program stops too.
  if (end_by_signal != 0) osdflash::cli::EndBySignal(end_by_signal);
  return status;
}
