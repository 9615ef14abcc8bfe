/*
 * Runs one headless update from start to end and turns how it ended into a FlashResult. FlashOne
 * builds a private SerialKit, a registry that points at the target, a HeadlessWindow and a
 * Session. It hooks the window's pump to report progress, obey a stop request and give up on a
 * stalled transfer, then runs the start step and reads the final picture. StallWatch decides at
 * each pump whether the watchdog has tripped, the transfer has resumed or the wait is over.
 * RegistryFor chooses between sysfs discovery and a one-entry in-memory registry.
 */
#include "tools/cli/FlashRun.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <utility>

#include "port/ConvertError.h"
#include "port/MemoryRegistry.h"
#include "port/PortNames.h"
#include "port/SerialKit.h"
#include "port/SysfsRegistry.h"
#include "tools/cli/Sha256.h"
#include "tools/cli/StopRequest.h"
#include "tools/cli/TransmitterScan.h"
#include "update/FailureAdvice.h"
#include "update/Session.h"
#include "update/UpdateSequence.h"
#include "update/WireLog.h"

namespace osdflash::cli {
namespace {

// After the watchdog has tripped, the transfer loop goes on listening for as
// long as the window stays open. A window's user sees that and closes it; a
// program has to decide itself: once nothing has been served for a while.
class StallWatch {
 public:
  // Tripped and Resumed are each returned at most once per watch, because tripped_ and resumed_
  // are never cleared; GiveUp is returned on every check once its time has passed.
  enum class Step { Nothing, Tripped, Resumed, GiveUp };

  StallWatch(int give_up_ms, MillisecondClock clock) : give_up_ms_(give_up_ms), clock_(std::move(clock)) {}

  // Tripped means the program-fail picture shows with the timer stopped. Any change in BlocksSent
  // counts as progress and restarts the give-up wait.
  Step Check(const HeadlessWindow& window, const Session& session) {
    const int64_t now = clock_();
    const bool tripped = window.IsVisible(Indicator::ProgramFailImage) && !window.TimerEnabled();
    if (session.BlocksSent != blocks_) {
      blocks_ = session.BlocksSent;
      last_progress_ = now;
      if (tripped_ && !resumed_) {
        resumed_ = true;
        return Step::Resumed;
      }
    }
    if (!tripped) return Step::Nothing;
    if (!tripped_) {
      tripped_ = true;
      tripped_at_ = now;
      return Step::Tripped;
    }
    // The wait runs from the later of the trip and the last progress. With give_up_ms 10000, a
    // trip at 5000 and a block at 8000, GiveUp first comes at 18000.
    return now - std::max(last_progress_, tripped_at_) >= give_up_ms_ ? Step::GiveUp : Step::Nothing;
  }

 private:
  int give_up_ms_;
  MillisecondClock clock_;
  int32_t blocks_ = 0;
  int64_t last_progress_ = 0;
  bool tripped_ = false;
  int64_t tripped_at_ = 0;
  bool resumed_ = false;
};

// With discovery and a dev_dir other than /dev, ports 0 through kHighestProbedPort are mapped into
// dev_dir so the sysfs registry's port numbers open files there. Otherwise a single key names the
// target as COM<port>, and that number is mapped to the target's path, so the session's normal
// lookup finds only this port.
std::unique_ptr<Registry> RegistryFor(const FlashTarget& target, const CliEnvironment& environment, SerialKit& kit) {
  if (target.discover) {
    if (environment.dev_dir != "/dev") {
      for (int port = 0; port <= kHighestProbedPort; ++port) {
        kit.MapPort(port, environment.dev_dir + "/ttyACM" + std::to_string(port));
      }
    }
    return std::make_unique<SysfsRegistry>(environment.sysfs_root, target.usb_path);
  }
  auto registry = std::make_unique<MemoryRegistry>();
  registry
      ->AddKey(std::string(kUsbEnumPath) + "\\" + kDeviceKeyName + "\\PORT" + std::to_string(target.port) +
               "\\Device Parameters")
      .SetValue("PortName", "COM" + std::to_string(target.port));
  kit.MapPort(target.port, target.path);
  return registry;
}

}  // namespace

// A device with one port is flashed on that port directly. With several ports, discovery is
// limited to the device's USB path. Both cases take the number and path from First().
FlashTarget TargetFor(const Transmitter& device, const std::string& dev_dir) {
  const UsbSerialPort& first = device.First();
  if (device.ports.size() == 1) return {false, first.port_number, dev_dir + "/" + first.tty_name};
  return {true, first.port_number, dev_dir + "/" + first.tty_name, device.usb_path};
}

// Whole seconds are shown in s, anything else in ms: 10000 gives "10 s", 1500 gives "1500 ms".
std::string DurationText(int ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

FlashResult FlashOne(const FlashTarget& target, const std::string& image_file, const CliEnvironment& environment,
                     FlashObserver& observer) {
  // The duration uses the steady clock, not the clock from the environment.
  const auto start = std::chrono::steady_clock::now();
  // Outlives the kit, which closes what is still open as it goes.
  std::optional<WireLog> wire_log;
  SerialKit kit;
  if (environment.open_port) kit.SetDeviceOpener(environment.open_port);
  HolderSources holder_sources;
  holder_sources.proc_root = environment.proc_root;
  holder_sources.lock_dirs = environment.lock_dirs;
  kit.SetHolderSources(std::move(holder_sources));
  // The deadline is fixed before setup, so the retry time includes the time setup takes.
  if (target.open_retry_ms > 0) {
    kit.RetryOpenUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(target.open_retry_ms));
  }
  if (environment.trace) kit.SetTrace(&wire_log.emplace(*environment.trace, kit));
  const std::unique_ptr<Registry> registry = RegistryFor(target, environment, kit);
  HeadlessWindow window;
  const auto session = std::make_unique<Session>(kit, *registry, window, window);
  session->ImageFile = image_file;

  if (environment.clock) window.Clock = environment.clock;
  // Built after any clock override, so the stall wait and the window use the same clock.
  StallWatch stall(environment.give_up_ms, window.Clock);
  bool interrupted = false;
  bool given_up = false;
  bool answered = false;
  // "Connected" shows once the image has been read and accepted.
  bool image_loaded = false;
  window.OnChange = [&] { image_loaded = image_loaded || window.IsVisible(Indicator::ConnectedImage); };
  // What the window's close picture does.
  auto close = [&] { CloseUpdate(*session); };
  if (environment.pause) window.Pause = environment.pause;
  window.OnTimerTick = [&] { SystemTimerTimer(*session); };
  // Answered is reported once, at the first pump that sees the device connected. After a close has
  // been requested, stop and stall checks are skipped, so close is not called again.
  window.OnPump = [&] {
    if (!answered && session->DeviceConnected) {
      answered = true;
      observer.Answered(session->ComPortNo, kit.DevicePath(session->ComPortNo));
    }
    observer.Pumped(window);
    if (session->CloseRequested) return;
    if (environment.stop && environment.stop->Requested()) {
      interrupted = true;
      close();
      return;
    }
    switch (stall.Check(window, *session)) {
      case StallWatch::Step::Nothing: break;
      case StallWatch::Step::Tripped:
        // What the window's tooltip says now, then what a program does about it.
        observer.Note(FailureAdvice(ObserveFailure(*session, Indicator::ProgramFailImage)));
        observer.Note("Still listening to the transmitter for up to " + DurationText(environment.give_up_ms) + ".");
        break;
      case StallWatch::Step::Resumed: observer.Note("The transmitter goes on: transfer resumed."); break;
      case StallWatch::Step::GiveUp:
        observer.Note("Nothing more from the transmitter for " + DurationText(environment.give_up_ms) +
                      ": the update was given up and the port closed.");
        given_up = true;
        close();
        break;
    }
  };

  FlashResult result;
  try {
    // Only EConvertError is caught here; any other exception leaves FlashOne.
    StartCommuImageClick(*session);
  } catch (const EConvertError& error) {
    // The observer still gets its final pump on this early return.
    observer.Pumped(window);
    result.status = ExitStatus::Connection;
    result.advice = std::string("The device registry names the transmitter's port in a form that is not a port: ") +
                    error.what() + ".";
    result.duration = std::chrono::steady_clock::now() - start;
    return result;
  }
  observer.Pumped(window);
  if (session->DeviceConnected) result.port = kit.DevicePath(session->ComPortNo);
  result.blocks_sent = session->BlocksSent;
  result.block_total = session->BlockTotal;
  // The hash covers the first ImageLength bytes, and only when "Connected" was shown.
  if (image_loaded) {
    const std::span<const uint8_t> data(session->ImageData.data(), static_cast<size_t>(session->ImageLength));
    result.image = LoadedImage{session->ImageLength, Sha256Hex(data)};
  }
  result.duration = std::chrono::steady_clock::now() - start;

  result.shown = window.ShownStatus();
  if (result.shown >= 0) result.status_text = StatusText(static_cast<Indicator>(result.shown));
  // Finished takes priority over a stop or a give-up that came too late to matter, so the result
  // still reports success.
  const bool finished = result.shown == static_cast<int>(Indicator::FinishedImage);
  if (interrupted && !finished) {
    result.status = ExitStatus::Interrupted;
    result.advice = "Interrupted: the update was stopped and the port released.";
    if (session->BlocksSent > 0) result.advice += " The transmitter holds part of the image: flash it again.";
    return result;
  }
  result.status = ExitStatusForPicture(result.shown);
  // The status stays the one the picture gives; only the advice is replaced.
  if (given_up && !finished) {
    // The watchdog's advice to wait no longer holds: nothing is sent any more.
    result.advice = "The transmitter on " + session->Kit.DevicePath(session->ComPortNo) + " made no progress for " +
                    DurationText(kSystemTimerIntervalMs + environment.give_up_ms) + " or more after " +
                    std::to_string(session->BlocksSent) + " of " + std::to_string(session->BlockTotal) +
                    " blocks: unplug it, plug it in again and flash it again; keep the cable in until \"Finished\".";
    return result;
  }
  // Other failure pictures get FailureAdvice. When discovery had no USB path, sysfs is scanned
  // again to count transmitters without a serial port.
  if (result.shown >= 0 && IsFailurePicture(static_cast<Indicator>(result.shown))) {
    FailureObservation seen = ObserveFailure(*session, static_cast<Indicator>(result.shown), environment.proc_root);
    if (target.discover && target.usb_path.empty()) {
      seen.usb_without_port = static_cast<int>(ScanTransmitters(environment.sysfs_root).usb_without_port.size());
    }
    result.advice = FailureAdvice(seen);
  }
  // When no failure picture is shown, the advice stays empty.
  return result;
}

}  // namespace osdflash::cli
