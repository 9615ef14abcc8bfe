#include "cli/Cli.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "cli/CliOptions.h"
#include "cli/CliOutput.h"
#include "cli/DeviceList.h"
#include "cli/FlashAll.h"
#include "cli/ImageCheck.h"
#include "cli/JsonEvents.h"
#include "cli/RunTrace.h"
#include "cli/Station.h"
#include "cli/TeeStream.h"
#include "cli/Uevent.h"
#include "headless/ConsoleReporter.h"
#include "headless/ExitStatus.h"
#include "headless/FlashRun.h"
#include "headless/StopRequest.h"
#include "headless/TransmitterScan.h"
#include "port/SystemErrorText.h"
#include "trace/TraceFile.h"
#include "update/QueuedStream.h"
#include "update/Session.h"

#ifndef OSDFLASH_VERSION
#error "OSDFLASH_VERSION comes from the project's version"
#endif

namespace osdflash::cli {
namespace {

constexpr const char* kProgram = "osdflash-cli";

// Statuses and the bar as the window would show them, and the notes between:
// what is flashed where before the transfer, and with -v the wire.
class ConsoleObserver : public FlashObserver {
 public:
  ConsoleObserver(std::ostream& out, bool terminal, const CliEnvironment& environment, TransmitterId id,
                  std::string image_file, std::ostream& failures)
      : out_(out),
        terminal_(terminal),
        environment_(environment),
        id_(std::move(id)),
        image_file_(std::move(image_file)),
        failures_(failures) {}
  void Pumped(const HeadlessWindow& window) override {
    if (!reporter_) reporter_ = std::make_unique<ConsoleReporter>(window, out_, terminal_);
    reporter_->Update();
    if (!before_transfer_.empty()) Note(std::exchange(before_transfer_, ""));
  }
  void Note(const std::string& text) override {
    if (reporter_) reporter_->Finish();
    out_ << text << '\n' << std::flush;
  }
  void Answered(int32_t, const std::string& path) override {
    if (id_.port.empty()) id_ = IdentifyPort(environment_, path);
  }
  // Shown under "Connected", which the next pump prints.
  void Loaded(const LoadedImage& image, const std::string& warning) override {
    std::string transmitter = "Transmitter: " + id_.port;
    if (!id_.usb_path.empty()) transmitter += ", USB path " + id_.usb_path;
    if (!id_.serial.empty()) transmitter += ", serial " + id_.serial;
    before_transfer_ = "Image: " + AbsolutePath(image_file_) + ", " + std::to_string(image.data_bytes) +
                       " data bytes, SHA-256 " + image.sha256.substr(0, 12) + "\n" + transmitter +
                       "\nKeep the cable in.";
    if (!warning.empty()) failures_ << "Warning: " << image_file_ << ": " << warning << ".\n" << std::flush;
  }
  void Waiting(bool waiting) override {
    if (reporter_) reporter_->SetWatchdogWaiting(waiting);
  }
  void Wire(const std::string& line) override { Note(line); }
  void Finish() {
    if (reporter_) reporter_->Finish();
  }

 private:
  std::ostream& out_;
  const bool terminal_;
  const CliEnvironment& environment_;
  TransmitterId id_;
  const std::string image_file_;
  std::ostream& failures_;
  std::string before_transfer_;
  std::unique_ptr<ConsoleReporter> reporter_;
};

// "2.4 s"
std::string SecondsText(std::chrono::duration<double> duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", duration.count());
  return text;
}

ExitStatus FlashSingle(const FlashTarget& target, TransmitterId id, const std::string& image,
                       const CliEnvironment& environment, const CliOutput& output) {
  std::optional<ConsoleObserver> console;
  std::optional<JsonObserver> json;
  ObserverList observers;
  if (output.human) {
    observers.Add(console.emplace(*output.human, output.human_terminal, environment, id, image, *output.failures));
  }
  if (output.json) observers.Add(json.emplace(*output.json, environment, std::move(id)));

  const FlashResult result = FlashOne(target, image, environment, observers);
  if (console) console->Finish();
  if (output.human && result.status == ExitStatus::Finished && result.image) {
    *output.human << "Finished: " << result.image->data_bytes << " bytes in " << SecondsText(result.duration) << '\n'
                  << std::flush;
  }
  if (result.status != ExitStatus::Finished && !result.advice.empty()) {
    // Quiet, the status picture's text was not shown: it heads the advice.
    if (!output.human && !IsStopped(result.status) && !result.status_text.empty()) {
      *output.failures << result.status_text << ": ";
    }
    *output.failures << result.advice << '\n';
  }
  if (json) output.json->Write(ResultEvent(json->Id(), image, result, json->ProgressDropped()));
  return result.status;
}

// Progress lines of out that newer ones took the place of while the output
// was held, said once the updates have ended: the lines that are there are
// not all there were.
void SayProgressDropped(std::ostream& out) {
  const uint64_t dropped = DroppedPieces(out);
  if (dropped == 0) return;
  out << dropped << (dropped == 1 ? " progress line was" : " progress lines were")
      << " dropped while the output was held: newer ones took their place.\n"
      << std::flush;
}

// A run for one update that ends before the update starts: words says why,
// on standard error and, with --json, in the result that closes every
// update, so that a program reading the lines always gets its last one.
ExitStatus EndWithoutUpdate(const std::string& image, const CliOutput& output, ExitStatus status, std::string words) {
  while (!words.empty() && words.back() == '\n') words.pop_back();
  *output.failures << words << '\n';
  if (output.json) {
    FlashResult result;
    result.status = status;
    result.advice = words;
    output.json->Write(ResultEvent({}, image, result, 0));
  }
  return status;
}

ExitStatus WaitAndFlash(const std::string& image, const CliEnvironment& environment, const CliOutput& output) {
  std::ostringstream cannot;
  const std::unique_ptr<UeventSource> uevents = ListenForUevents(
      environment, cannot, "wait for a transmitter", "Plug the transmitter in and run osdflash-cli without --wait.");
  if (!uevents) return EndWithoutUpdate(image, output, ExitStatus::NotRun, cannot.str());
  // Listening before looking: a transmitter plugged in between is not missed.
  std::vector<std::string> attached;
  for (const UsbSerialPort& port : ScanTransmitters(environment.sysfs_root).ports) attached.push_back(port.tty_name);
  if (output.human) {
    *output.human << "Waiting for a transmitter to be plugged in (Ctrl-C to stop).\n";
    for (const std::string& tty : attached) {
      *output.human << "Already attached, left alone: " << environment.dev_dir << "/" << tty
                    << " (plug it in again to flash it).\n";
    }
    *output.human << std::flush;
  }

  const PlugIn plug = WaitForPlugIn(*uevents, environment.stop, environment.sysfs_root, attached);
  switch (plug.outcome) {
    case PlugIn::Outcome::Stopped:
      return EndWithoutUpdate(image, output, StopStatus(environment.stop),
                              "Interrupted while waiting for a transmitter.");
    case PlugIn::Outcome::Failed:
      return EndWithoutUpdate(
          image, output, ExitStatus::NotRun,
          "Stopped waiting for a transmitter: receiving the system's device announcements failed: " +
              SystemErrorText(plug.error) + ".");
    case PlugIn::Outcome::Found: break;
  }
  const std::string path = environment.dev_dir + "/" + plug.port.tty_name;
  if (output.human) *output.human << "Transmitter plugged in on " << path << ".\n" << std::flush;
  // The port's whole USB device, once its ports are all there: a transmitter
  // with several ports is probed on each in turn.
  Transmitter device;
  const auto give_up_waiting = std::chrono::steady_clock::now() + kPortsPendingLimit;
  for (;;) {
    device = {plug.port.usb_path, {plug.port}};
    for (Transmitter& shown : ScanTransmitters(environment.sysfs_root).devices) {
      if (shown.usb_path == device.usb_path) device = std::move(shown);
    }
    if (!device.ports_pending || std::chrono::steady_clock::now() >= give_up_waiting) break;
    if (!PauseUnlessStopped(static_cast<int>(kPortsPendingLook.count()), environment.stop)) {
      return EndWithoutUpdate(image, output, StopStatus(environment.stop), "Interrupted before the update started.");
    }
  }
  FlashTarget target = TargetFor(device, environment.dev_dir);
  target.open_retry_ms = PlugInOpenRetryMs(*uevents);
  TransmitterId id = IdOf(plug.port, path);
  // Which of a device's ports is the transmitter's, its answer tells.
  if (device.ports.size() > 1) id.port.clear();
  return FlashSingle(target, std::move(id), image, environment, output);
}

// With --json, the line that closes the run when it ends by an exception,
// unless it was written already.
void CloseJsonAfterException(CliOptions::Mode mode, const std::string& image, const CliOutput& output,
                             const std::string& what) {
  switch (mode) {
    case CliOptions::Mode::Flash:
    case CliOptions::Mode::Wait:
      if (output.json->LastEvent() != "result") {
        FlashResult result;
        result.status = ExitStatus::NotRun;
        result.advice = "The program could not go on: " + what + ".";
        output.json->Write(ResultEvent({}, image, result, 0));
      }
      break;
    case CliOptions::Mode::All:
    case CliOptions::Mode::Station:
      if (output.json->LastEvent() != "summary") {
        output.json->Write(SummaryEvent({}, ExitStatus::NotRun, output.json->Dropped()));
      }
      break;
    default: break;
  }
}

}  // namespace

int RunCli(const std::vector<std::string>& args, const CliEnvironment& environment) {
  const CliOptions options = ParseCliArguments(args);
  if (!options.error.empty()) {
    environment.err << kProgram << ": " << options.error << "\nTry '" << kProgram << " --help' for more.\n";
    return Code(ExitStatus::Usage);
  }
  for (const std::string& warning : options.warnings) environment.err << kProgram << ": warning: " << warning << '\n';
  // Before any port is touched: a trace that cannot be written is no run to start.
  CliEnvironment run_environment = environment;
  run_environment.verbose = options.verbose;
  std::unique_ptr<TraceFile> trace;
  if (!options.trace.empty() && options.mode != CliOptions::Mode::Help && options.mode != CliOptions::Mode::Version) {
    std::string error;
    trace = TraceFile::Create(options.trace, std::string(kProgram) + " " + OSDFLASH_VERSION, error);
    if (!trace) {
      environment.err << kProgram << ": cannot write the trace to " << options.trace << ": " << error << '\n';
      return Code(ExitStatus::Usage);
    }
    run_environment.trace = trace.get();
  }
  const std::string image = options.image.empty() ? kImageFileName : options.image;
  // "ttyACM1" names the device node /dev/ttyACM1.
  const std::string port = options.port.empty() || options.port.find('/') != std::string::npos
                               ? options.port
                               : run_environment.dev_dir + "/" + options.port;
  std::optional<JsonLines> json;
  CliOutput output;
  output.failures = &environment.err;
  output.columns = environment.columns;
  if (options.json) {
    output.json = &json.emplace(environment.out);
    if (!options.quiet) output.human = &environment.err;
    output.human_terminal = environment.err_terminal;
  } else {
    if (!options.quiet) output.human = &environment.out;
    output.human_terminal = environment.terminal;
  }
  // The trace ends with what the user was shown as failures and advice.
  std::ostringstream shown;
  std::optional<TeeStream> failures;
  if (trace) {
    output.failures = &failures.emplace(environment.err, shown);
    WriteRunHeading(*trace, args, image, port, run_environment);
  }
  ExitStatus status = ExitStatus::NotRun;
  try {
    switch (options.mode) {
      case CliOptions::Mode::Help: environment.out << HelpText(); return Code(ExitStatus::Finished);
      case CliOptions::Mode::Version:
        environment.out << kProgram << ' ' << OSDFLASH_VERSION << '\n';
        return Code(ExitStatus::Finished);
      case CliOptions::Mode::List: status = ListTransmitters(run_environment, output.json); break;
      case CliOptions::Mode::Check: status = CheckImage(options.check, output); break;
      case CliOptions::Mode::Wait: status = WaitAndFlash(image, run_environment, output); break;
      case CliOptions::Mode::All: status = FlashAll(image, run_environment, output); break;
      case CliOptions::Mode::Station: status = RunStation(image, run_environment, output, options.new_only); break;
      case CliOptions::Mode::Flash:
        status = port.empty() ? FlashSingle({}, {}, image, run_environment, output)
                              : FlashSingle({false, 0, port}, IdentifyPort(run_environment, port), image,
                                            run_environment, output);
        break;
    }
  } catch (const std::exception& error) {
    status = ExitStatus::NotRun;
    *output.failures << kProgram << ": " << error.what() << '\n';
    if (output.json) CloseJsonAfterException(options.mode, image, output, error.what());
  }
  // A listing or a check has nothing a stop could cut short, but a Ctrl-C
  // during one still means stop: a shell loop around it must end too.
  const bool stop_unseen = options.mode == CliOptions::Mode::List || options.mode == CliOptions::Mode::Check;
  if (stop_unseen && run_environment.stop && run_environment.stop->Requested()) {
    status = StopStatus(run_environment.stop);
  }
  if (output.human) SayProgressDropped(*output.human);
  if (trace) WriteRunEnding(*trace, shown.str(), status, run_environment);
  return Code(status);
}

}  // namespace osdflash::cli
