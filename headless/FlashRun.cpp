#include "headless/FlashRun.h"

#include <chrono>
#include <memory>
#include <span>
#include <utility>

#include "headless/Sha256.h"
#include "headless/StallWatch.h"
#include "headless/StopRequest.h"
#include "headless/TransmitterScan.h"
#include "image/ImageVerdict.h"
#include "port/MemoryRegistry.h"
#include "port/PortNames.h"
#include "port/SerialKit.h"
#include "port/SysfsRegistry.h"
#include "trace/AttachWireTrace.h"
#include "trace/WireLog.h"
#include "trace/WireTraceTee.h"
#include "update/FailureAdvice.h"
#include "update/Session.h"
#include "update/UpdateSequence.h"

namespace osdflash {
namespace {

std::unique_ptr<Registry> RegistryFor(const FlashTarget& target, const UpdateEnvironment& environment, SerialKit& kit) {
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

// The trace's last line about an update: "update ended: Finished, exit status 0".
std::string EndedText(const FlashResult& result) {
  const std::string shown = IsStopped(result.status)     ? "stopped"
                            : result.status_text.empty() ? "nothing shown"
                                                         : result.status_text;
  return "update ended: " + shown + ", exit status " + std::to_string(Code(result.status));
}

// "USB 1-2, serial 0042" for the transmitter behind a device node.
std::string UsbText(const UpdateEnvironment& environment, const std::string& path) {
  const TransmitterId id = IdentifyPort(environment, path);
  if (id.usb_path.empty()) return "no USB device known for this port";
  return "USB " + id.usb_path + ", " + (id.serial.empty() ? std::string("no serial") : "serial " + id.serial);
}

}  // namespace

FlashTarget TargetFor(const Transmitter& device, const std::string& dev_dir) {
  const UsbSerialPort& first = device.First();
  if (device.ports.size() == 1) return {false, first.port_number, dev_dir + "/" + first.tty_name};
  return {true, first.port_number, dev_dir + "/" + first.tty_name, device.usb_path};
}

std::string DurationText(int ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

FlashResult FlashOne(const FlashTarget& target, const std::string& image_file, const UpdateEnvironment& environment,
                     FlashObserver& observer, OpenDevices* open_devices) {
  const auto start = std::chrono::steady_clock::now();
  // Outlive the kit, which closes what is still open as it goes.
  std::optional<WireLog> wire_log;
  std::optional<WireLog> verbose_log;
  std::optional<WireTraceTee> wire_traces;
  SerialKit kit;
  if (environment.open_port) kit.SetDeviceOpener(environment.open_port);
  HolderSources holder_sources;
  holder_sources.proc_root = environment.proc_root;
  holder_sources.lock_dirs = environment.lock_dirs;
  holder_sources.open_devices = open_devices;
  kit.SetHolderSources(std::move(holder_sources));
  if (target.open_retry_ms > 0) {
    kit.RetryOpenUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(target.open_retry_ms));
  }
  if (environment.trace) wire_log.emplace(*environment.trace, kit);
  if (environment.verbose > 0) {
    verbose_log.emplace(
        [&observer](std::string_view line) { observer.Wire(std::string(line)); },
        [start] {
          return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
              .count();
        },
        kit, environment.verbose > 1);
  }
  if (wire_log || verbose_log) {
    wire_traces.emplace(wire_log ? &*wire_log : nullptr, verbose_log ? &*verbose_log : nullptr);
  }
  // The update waits on its port until the transmitter sends or a pump is due;
  // a stop request ends those waits at once.
  if (environment.stop) kit.SetWakeFd(environment.stop->Fd());
  const std::unique_ptr<Registry> registry = RegistryFor(target, environment, kit);
  HeadlessWindow window;
  const auto session = std::make_unique<Session>(kit, *registry, window, window);
  session->ImageFile = image_file;
  if (wire_traces) AttachWireTrace(kit, *session, *wire_traces);

  if (environment.clock) {
    window.Clock = environment.clock;
    // A clock of the caller's may move only as it is read: pump as often as
    // a window does.
    window.LongestPumpIntervalMs = Host::kShortPumpIntervalMs;
  }
  StallWatch stall(environment.give_up_ms, window.Clock);
  bool interrupted = false;
  bool given_up = false;
  bool answered = false;
  // "Connected" shows once the image has been read and accepted.
  std::optional<LoadedImage> loaded;
  window.OnChange = [&] {
    if (loaded || !window.IsVisible(Indicator::ConnectedImage)) return;
    const std::span<const uint8_t> data(session->ImageData.data(), static_cast<size_t>(session->ImageLength));
    loaded = LoadedImage{session->ImageLength, Sha256Hex(data)};
    observer.Loaded(*loaded, NoEndRecordWarning(session->ImageScan));
  };
  // Ends the update at its next test of the flag, as the window's close
  // picture does; the port is let go once the sequence has returned, so the
  // trace shows the exchange stopped before the port closed.
  auto close = [&] { session->CloseRequested = 1; };
  // A pause sleeps in poll beside the stop request, which ends it early.
  window.Pause = environment.pause ? environment.pause
                                   : [&environment](int ms) { (void)PauseUnlessStopped(ms, environment.stop); };
  window.OnTimerTick = [&] { SystemTimerTimer(*session); };
  window.OnPump = [&] {
    if (!answered && session->DeviceConnected) {
      answered = true;
      const std::string path = kit.DevicePath(session->ComPortNo);
      if (wire_log) wire_log->Event(session->ComPortNo, "transmitter answered: " + UsbText(environment, path));
      observer.Answered(session->ComPortNo, path);
    }
    // Looked at before the observers see the window: the watchdog's picture
    // reaches them as a wait, not as an ending.
    const StallWatch::Step step = session->CloseRequested ? StallWatch::Step::Nothing : stall.Check(window, *session);
    if (step == StallWatch::Step::Tripped) observer.Waiting(true);
    observer.Pumped(window);
    if (session->CloseRequested) return;
    if (environment.stop && environment.stop->Requested()) {
      interrupted = true;
      if (wire_log) wire_log->Event(session->ComPortNo, StopRequestText(environment.stop->Signal()));
      close();
      return;
    }
    switch (step) {
      case StallWatch::Step::Nothing: break;
      case StallWatch::Step::Tripped:
        observer.Note("No answer for " + DurationText(kSystemTimerIntervalMs) +
                      ": waiting; keep the cable in. The update goes on if the transmitter answers within " +
                      DurationText(environment.give_up_ms) + " (the window shows \"Programming Fail\" meanwhile).");
        break;
      case StallWatch::Step::Resumed: observer.Note("The transmitter goes on: transfer resumed."); break;
      case StallWatch::Step::GiveUp:
        observer.Note("Nothing more from the transmitter for " + DurationText(environment.give_up_ms) +
                      ": the update was given up and the port closed.");
        given_up = true;
        close();
        return;
    }
    if (const auto give_up_in = stall.MsUntilGiveUp()) window.PumpWithin(static_cast<int>(*give_up_in));
  };

  // The trace's last line about the update, once the port is let go.
  auto ended = [&](FlashResult& outcome) -> FlashResult& {
    if (wire_log) wire_log->Event(session->ComPortNo, EndedText(outcome));
    return outcome;
  };
  FlashResult result;
  StartCommuImageClick(*session);
  if (!session->ConvertFailure.empty()) {
    observer.Pumped(window);
    result.status = ExitStatus::Connection;
    result.advice =
        "The device registry names the transmitter's port in a form that is not a port: " + session->ConvertFailure +
        ".";
    result.duration = std::chrono::steady_clock::now() - start;
    return ended(result);
  }
  observer.Waiting(false);
  // Stopped or given up: the sequence has returned, the port goes now.
  if (session->CloseRequested) CloseUpdate(*session);
  observer.Pumped(window);
  if (session->DeviceConnected) result.port = kit.DevicePath(session->ComPortNo);
  result.blocks_sent = session->BlocksSent;
  result.blocks_acked = session->BlocksAcked;
  result.block_total = session->BlockTotal;
  result.image = loaded;
  result.duration = std::chrono::steady_clock::now() - start;

  result.shown = window.ShownStatus();
  if (result.shown >= 0) result.status_text = StatusText(static_cast<Indicator>(result.shown));
  const bool finished = result.shown == static_cast<int>(Indicator::FinishedImage);
  if (interrupted && !finished) {
    result.status = StopStatus(environment.stop);
    result.advice = "Interrupted: the update was stopped and the port released.";
    if (session->BlocksSent > 0) result.advice += " The transmitter holds part of the image: flash it again.";
    return ended(result);
  }
  result.status = ExitStatusForPicture(result.shown);
  if (given_up && !finished) {
    // The watchdog's advice to wait no longer holds: nothing is sent any more.
    result.advice = "The transmitter on " + session->Kit.DevicePath(session->ComPortNo) + " made no progress for " +
                    DurationText(kSystemTimerIntervalMs + environment.give_up_ms) + " or more after " +
                    std::to_string(session->BlocksAcked) + " of " + std::to_string(session->BlockTotal) +
                    " blocks acknowledged (" + std::to_string(session->BlocksSent) +
                    " sent): unplug it, plug it in again and flash it again; keep the cable in until \"Finished\".";
    return ended(result);
  }
  if (result.shown >= 0 && IsFailurePicture(static_cast<Indicator>(result.shown))) {
    FailureObservation seen = ObserveFailure(*session, static_cast<Indicator>(result.shown), environment.proc_root);
    if (target.discover && target.usb_path.empty()) {
      seen.usb_without_port = static_cast<int>(ScanTransmitters(environment.sysfs_root).usb_without_port.size());
    }
    result.advice = FailureAdvice(seen);
  }
  return ended(result);
}

}  // namespace osdflash
