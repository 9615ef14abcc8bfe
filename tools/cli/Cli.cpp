#include "tools/cli/Cli.h"

#include <exception>
#include <memory>

#include "port/SystemErrorText.h"
#include "tools/cli/CliOptions.h"
#include "tools/cli/DeviceList.h"
#include "tools/cli/ExitStatus.h"
#include "tools/cli/FlashAll.h"
#include "tools/cli/FlashRun.h"
#include "tools/cli/StopRequest.h"
#include "tools/cli/TransmitterScan.h"
#include "tools/cli/Uevent.h"
#include "tools/console/ConsoleReporter.h"
#include "update/Session.h"

#ifndef OSDFLASH_VERSION
#error "OSDFLASH_VERSION comes from the project's version"
#endif

namespace osdflash::cli {
namespace {

constexpr const char* kProgram = "osdflash-cli";

// Statuses and the bar as the window would show them, and the notes between.
class ConsoleObserver : public FlashObserver {
 public:
  ConsoleObserver(std::ostream& out, bool terminal, bool quiet) : out_(out), terminal_(terminal), quiet_(quiet) {}
  void Pumped(const HeadlessWindow& window) override {
    if (quiet_) return;
    if (!reporter_) reporter_ = std::make_unique<ConsoleReporter>(window, out_, terminal_);
    reporter_->Update();
  }
  void Note(const std::string& text) override {
    if (quiet_) return;
    if (reporter_) reporter_->Finish();
    out_ << text << '\n' << std::flush;
  }
  void Finish() {
    if (reporter_) reporter_->Finish();
  }

 private:
  std::ostream& out_;
  const bool terminal_;
  const bool quiet_;
  std::unique_ptr<ConsoleReporter> reporter_;
};

ExitStatus FlashSingle(const FlashTarget& target, const std::string& image, const CliEnvironment& environment,
                       bool quiet) {
  ConsoleObserver observer(environment.out, environment.terminal, quiet);
  const FlashResult result = FlashOne(target, image, environment, observer);
  observer.Finish();
  if (result.status != ExitStatus::Finished && !result.advice.empty()) {
    // Quiet, the status picture's text was not shown: it heads the advice.
    if (quiet && result.status != ExitStatus::Interrupted && !result.status_text.empty()) {
      environment.err << result.status_text << ": ";
    }
    environment.err << result.advice << '\n';
  }
  return result.status;
}

ExitStatus WaitAndFlash(const std::string& image, const CliEnvironment& environment, bool quiet) {
  int error = 0;
  const UniqueFd uevents = environment.open_uevents ? environment.open_uevents(error) : UniqueFd();
  if (!uevents.Valid()) {
    environment.err << "Cannot wait for a transmitter: the kernel's uevent socket (NETLINK_KOBJECT_UEVENT) cannot be "
                       "opened: "
                    << SystemErrorText(error != 0 ? error : ENOSYS)
                    << ". Plug the transmitter in and run osdflash-cli without --wait.\n";
    return ExitStatus::NotRun;
  }
  // Listening before looking: a transmitter plugged in between is not missed.
  std::vector<std::string> attached;
  for (const UsbSerialPort& port : ScanTransmitters(environment.sysfs_root).ports) attached.push_back(port.tty_name);
  if (!quiet) {
    environment.out << "Waiting for a transmitter to be plugged in (Ctrl-C to stop).\n";
    for (const std::string& tty : attached) {
      environment.out << "Already attached, left alone: " << environment.dev_dir << "/" << tty
                      << " (plug it in again to flash it).\n";
    }
    environment.out << std::flush;
  }

  const PlugIn plug = WaitForPlugIn(uevents.Get(), environment.stop, environment.sysfs_root, attached);
  switch (plug.outcome) {
    case PlugIn::Outcome::Stopped:
      environment.err << "Interrupted while waiting for a transmitter.\n";
      return ExitStatus::Interrupted;
    case PlugIn::Outcome::Failed:
      environment.err << "Stopped waiting for a transmitter: reading the kernel's uevent socket failed: "
                      << SystemErrorText(plug.error) << ".\n";
      return ExitStatus::NotRun;
    case PlugIn::Outcome::Found:
      break;
  }
  const std::string path = environment.dev_dir + "/" + plug.port.tty_name;
  if (!quiet) environment.out << "Transmitter plugged in on " << path << ".\n" << std::flush;
  if (!PauseUnlessStopped(environment.settle_ms, environment.stop)) {
    environment.err << "Interrupted before the update started.\n";
    return ExitStatus::Interrupted;
  }
  return FlashSingle({false, plug.port.port_number, path}, image, environment, quiet);
}

}  // namespace

int RunCli(const std::vector<std::string>& args, const CliEnvironment& environment) {
  const CliOptions options = ParseCliArguments(args);
  if (!options.error.empty()) {
    environment.err << kProgram << ": " << options.error << "\nTry '" << kProgram << " --help' for more.\n";
    return Code(ExitStatus::Usage);
  }
  const std::string image = options.image.empty() ? kImageFileName : options.image;
  try {
    switch (options.mode) {
      case CliOptions::Mode::Help:
        environment.out << HelpText();
        return Code(ExitStatus::Finished);
      case CliOptions::Mode::Version:
        environment.out << kProgram << ' ' << OSDFLASH_VERSION << '\n';
        return Code(ExitStatus::Finished);
      case CliOptions::Mode::List:
        return Code(ListTransmitters(environment));
      case CliOptions::Mode::Wait:
        return Code(WaitAndFlash(image, environment, options.quiet));
      case CliOptions::Mode::All:
        return Code(FlashAll(image, environment, options.quiet));
      case CliOptions::Mode::Flash: {
        if (options.port.empty()) return Code(FlashSingle({}, image, environment, options.quiet));
        // "ttyACM1" names the device node /dev/ttyACM1.
        const std::string path =
            options.port.find('/') == std::string::npos ? environment.dev_dir + "/" + options.port : options.port;
        return Code(FlashSingle({false, 0, path}, image, environment, options.quiet));
      }
    }
  } catch (const std::exception& error) {
    environment.err << kProgram << ": " << error.what() << '\n';
  }
  return Code(ExitStatus::NotRun);
}

}  // namespace osdflash::cli
