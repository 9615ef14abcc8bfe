/*
 * Runs the command-line flasher. RunCli parses the arguments, creates the trace before any port is
 * touched, sends human output to stdout (or to stderr when JSON takes stdout) and dispatches on
 * the mode. Single-port flashing goes through FlashSingle, which hangs a console and/or JSON
 * observer on FlashOne and prints advice when the run fails. Wait mode listens for uevents first,
 * notes the transmitters already attached so it leaves them alone, waits for a new plug-in, pauses
 * to let it settle and then flashes it. Any std::exception escaping a mode is reported and ends in
 * NotRun.
 */
#include "tools/cli/Cli.h"

#include <exception>
#include <memory>
#include <optional>

#include "port/SystemErrorText.h"
#include "tools/cli/CliOptions.h"
#include "tools/cli/CliOutput.h"
#include "tools/cli/DeviceList.h"
#include "tools/cli/ExitStatus.h"
#include "tools/cli/FlashAll.h"
#include "tools/cli/FlashRun.h"
#include "tools/cli/ImageCheck.h"
#include "tools/cli/JsonEvents.h"
#include "tools/cli/Station.h"
#include "tools/cli/StopRequest.h"
#include "tools/cli/TransmitterScan.h"
#include "tools/cli/Uevent.h"
#include "tools/console/ConsoleReporter.h"
#include "update/Session.h"
#include "update/TraceFile.h"

#ifndef OSDFLASH_VERSION
#error "OSDFLASH_VERSION comes from the project's version"
#endif

namespace osdflash::cli {
namespace {

// Prefixes each error line and the version output.
constexpr const char* kProgram = "osdflash-cli";

// Statuses and the bar as the window would show them, and the notes between.
class ConsoleObserver : public FlashObserver {
 public:
  ConsoleObserver(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}
  void Pumped(const HeadlessWindow& window) override {
    // The reporter is made on the first pump, because it needs the window that only pumps hand
    // over; it is then kept for every later pump.
    if (!reporter_) reporter_ = std::make_unique<ConsoleReporter>(window, out_, terminal_);
    reporter_->Update();
  }
  void Note(const std::string& text) override {
    // Lets the reporter finish its current output before the note is written, so the two do not
    // run together.
    if (reporter_) reporter_->Finish();
    out_ << text << '\n' << std::flush;
  }
  void Finish() {
    if (reporter_) reporter_->Finish();
  }

 private:
  std::ostream& out_;
  const bool terminal_;
  std::unique_ptr<ConsoleReporter> reporter_;
};

// Each observer exists only when its stream is set. The optionals keep the observers alive for the
// whole FlashOne call.
ExitStatus FlashSingle(const FlashTarget& target, TransmitterId id, const std::string& image,
                       const CliEnvironment& environment, const CliOutput& output) {
  std::optional<ConsoleObserver> console;
  std::optional<JsonObserver> json;
  ObserverList observers;
  if (output.human) observers.Add(console.emplace(*output.human, output.human_terminal));
  // The id is moved into the JSON observer, so the result event later reads it back through
  // json->Id().
  if (output.json) observers.Add(json.emplace(*output.json, environment, std::move(id)));

  const FlashResult result = FlashOne(target, image, environment, observers);
  // The console output is finished before any advice is written, since both may go to the same
  // stream.
  if (console) console->Finish();
  if (result.status != ExitStatus::Finished && !result.advice.empty()) {
    // Quiet, the status picture's text was not shown: it heads the advice.
    if (!output.human && result.status != ExitStatus::Interrupted && !result.status_text.empty()) {
      *output.failures << result.status_text << ": ";
    }
    *output.failures << result.advice << '\n';
  }
  if (json) output.json->Write(ResultEvent(json->Id(), image, result));
  return result.status;
}

ExitStatus WaitAndFlash(const std::string& image, const CliEnvironment& environment, const CliOutput& output) {
  // Listening starts before the scan, and ListenForUevents receives the texts for its failure; an
  // invalid socket ends the run as NotRun.
  const UniqueFd uevents = ListenForUevents(environment, *output.failures, "wait for a transmitter",
                                            "Plug the transmitter in and run osdflash-cli without --wait.");
  if (!uevents.Valid()) return ExitStatus::NotRun;
  // Listening before looking: a transmitter plugged in between is not missed.
  std::vector<std::string> attached;
  // These ports are handed to WaitForPlugIn so that a transmitter already present is not taken for
  // a new plug-in.
  for (const UsbSerialPort& port : ScanTransmitters(environment.sysfs_root).ports) attached.push_back(port.tty_name);
  if (output.human) {
    *output.human << "Waiting for a transmitter to be plugged in (Ctrl-C to stop).\n";
    for (const std::string& tty : attached) {
      *output.human << "Already attached, left alone: " << environment.dev_dir << "/" << tty
                    << " (plug it in again to flash it).\n";
    }
    *output.human << std::flush;
  }

  const PlugIn plug = WaitForPlugIn(uevents.Get(), environment.stop, environment.sysfs_root, attached);
  // Only Found falls through to the flash; a stop request gives Interrupted and a socket read
  // failure gives NotRun, each with its message.
  switch (plug.outcome) {
    case PlugIn::Outcome::Stopped:
      *output.failures << "Interrupted while waiting for a transmitter.\n";
      return ExitStatus::Interrupted;
    case PlugIn::Outcome::Failed:
      *output.failures << "Stopped waiting for a transmitter: reading the kernel's uevent socket failed: "
                       << SystemErrorText(plug.error) << ".\n";
      return ExitStatus::NotRun;
    case PlugIn::Outcome::Found: break;
  }
  const std::string path = environment.dev_dir + "/" + plug.port.tty_name;
  if (output.human) *output.human << "Transmitter plugged in on " << path << ".\n" << std::flush;
  // The settle pause can be cut short by a stop request, which ends the run as Interrupted before
  // anything is sent.
  if (!PauseUnlessStopped(environment.settle_ms, environment.stop)) {
    *output.failures << "Interrupted before the update started.\n";
    return ExitStatus::Interrupted;
  }
  FlashTarget target{false, plug.port.port_number, path};
  // A port that has just been plugged in is opened with the plug-in retry time instead of the
  // target's default.
  target.open_retry_ms = kPlugInOpenRetryMs;
  return FlashSingle(target, IdOf(plug.port, path), image, environment, output);
}

}  // namespace

int RunCli(const std::vector<std::string>& args, const CliEnvironment& environment) {
  const CliOptions options = ParseCliArguments(args);
  // A parse error prints the message and a hint to --help, then exits with Usage before anything
  // else runs.
  if (!options.error.empty()) {
    environment.err << kProgram << ": " << options.error << "\nTry '" << kProgram << " --help' for more.\n";
    return Code(ExitStatus::Usage);
  }
  // Before any port is touched: a trace that cannot be written is no run to start.
  CliEnvironment run_environment = environment;
  std::unique_ptr<TraceFile> trace;
  // Help and Version never create a trace file, even when --trace is given.
  if (!options.trace.empty() && options.mode != CliOptions::Mode::Help && options.mode != CliOptions::Mode::Version) {
    std::string error;
    trace = TraceFile::Create(options.trace, std::string(kProgram) + " " + OSDFLASH_VERSION, error);
    // A trace that cannot be created stops the run with Usage, before any port is opened.
    if (!trace) {
      environment.err << kProgram << ": cannot write the trace to " << options.trace << ": " << error << '\n';
      return Code(ExitStatus::Usage);
    }
    run_environment.trace = trace.get();
  }
  const std::string image = options.image.empty() ? kImageFileName : options.image;
  std::optional<JsonLines> json;
  CliOutput output;
  output.failures = &environment.err;
  output.columns = environment.columns;
  // With JSON, stdout carries the JSON lines and human text moves to stderr, using stderr's
  // terminal flag. Quiet drops human text in both cases, while failures still go to stderr.
  if (options.json) {
    output.json = &json.emplace(environment.out);
    if (!options.quiet) output.human = &environment.err;
    output.human_terminal = environment.err_terminal;
  } else {
    if (!options.quiet) output.human = &environment.out;
    output.human_terminal = environment.terminal;
  }
  try {
    switch (options.mode) {
      case CliOptions::Mode::Help: environment.out << HelpText(); return Code(ExitStatus::Finished);
      case CliOptions::Mode::Version:
        environment.out << kProgram << ' ' << OSDFLASH_VERSION << '\n';
        return Code(ExitStatus::Finished);
      case CliOptions::Mode::List: return Code(ListTransmitters(run_environment, output.json));
      case CliOptions::Mode::Check: return Code(CheckImage(options.check, output));
      case CliOptions::Mode::Wait: return Code(WaitAndFlash(image, run_environment, output));
      case CliOptions::Mode::All: return Code(FlashAll(image, run_environment, output));
      case CliOptions::Mode::Station: return Code(RunStation(image, run_environment, output, options.new_only));
      case CliOptions::Mode::Flash: {
        // With no port given, FlashSingle gets an empty target and id.
        if (options.port.empty()) return Code(FlashSingle({}, {}, image, run_environment, output));
        // "ttyACM1" names the device node /dev/ttyACM1.
        const std::string path =
            options.port.find('/') == std::string::npos ? run_environment.dev_dir + "/" + options.port : options.port;
        return Code(FlashSingle({false, 0, path}, IdentifyPort(run_environment, path), image, run_environment, output));
      }
    }
  } catch (const std::exception& error) {
    // The exception's text is reported and the run falls through to NotRun, the same code a mode
    // missing from the switch gets.
    environment.err << kProgram << ": " << error.what() << '\n';
  }
  return Code(ExitStatus::NotRun);
}

}  // namespace osdflash::cli
