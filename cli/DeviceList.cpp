/*
 * Lists the transmitters that ScanTransmitters finds, judging each port without opening it: by the
 * other programs holding it and by this user's access. Output is human lines on out, or one
 * "transmitter" JSON event per device followed by a closing "list" event. A device is usable when
 * any of its ports is. The unusable ports of devices with no usable port are pooled into one
 * FailureObservation, whose advice goes to standard error only when no device is usable. A
 * ModemManager warning is added when it runs without the udev rule, and the exit status is
 * Finished with at least one usable device, Connection otherwise.
 */
#include "cli/DeviceList.h"

#include <cerrno>

#include "cli/ModemManagerCheck.h"
#include "headless/TransmitterScan.h"
#include "port/PortHolders.h"
#include "port/SystemErrorText.h"
#include "update/FailureAdvice.h"

namespace osdflash::cli {
namespace {

std::string Describe(const UsbSerialPort& port) {
  std::string text = "USB " + port.usb_path;
  if (!port.serial.empty()) text += ", serial " + port.serial;
  // The manufacturer and product are joined with a space only when both are present; with only
  // one, it stands alone, and with neither, nothing is appended.
  const std::string name =
      port.manufacturer + (port.manufacturer.empty() || port.product.empty() ? "" : " ") + port.product;
  if (!name.empty()) text += ", " + name;
  return text;
}

// A port as a flash would find it, without opening it: opening raises the
// modem lines, which a listing has no business doing.
struct PortState {
  const UsbSerialPort* port = nullptr;
  std::string path;
  std::vector<PortHolder> holders;  // other programs on it
  int access_error = 0;             // errno when this user cannot open it

  bool Usable() const { return holders.empty() && access_error == 0; }
  std::string Reason() const {
    if (!holders.empty()) return "in use by " + HolderText(holders);
    if (access_error != 0) return "cannot be opened: " + SystemErrorText(access_error);
    return "ready";
  }
  PortObservation Observation() const {
    PortObservation seen;
    seen.port = port->port_number;
    seen.path = path;
    // A port held by other programs is reported as EBUSY, as an open would fail, whatever
    // access_error says.
    seen.open_error = holders.empty() ? access_error : EBUSY;
    seen.holders = holders;
    return seen;
  }
};

std::vector<PortState> Look(const Transmitter& device, const CliEnvironment& environment) {
  std::vector<PortState> states;
  HolderSources sources;
  sources.proc_root = environment.proc_root;
  sources.lock_dirs = environment.lock_dirs;
  for (const UsbSerialPort& port : device.ports) {
    PortState state{&port, environment.dev_dir + "/" + port.tty_name, {}, 0};
    state.holders = PortHolders(state.path, sources);
    // Access is only asked when nobody holds the port, since a held port is unusable either way;
    // with no port_access set, access_error stays 0 and the port counts as accessible.
    if (state.holders.empty() && environment.port_access) state.access_error = environment.port_access(state.path);
    states.push_back(std::move(state));
  }
  return states;
}

Json NullIfEmpty(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

Json TransmitterEvent(const Transmitter& device, const std::vector<PortState>& states, bool usable,
                      const std::string& advice) {
  Json event = EventObject("transmitter");
  event["usb_path"] = device.usb_path;
  event["serial"] = NullIfEmpty(device.First().serial);
  event["manufacturer"] = NullIfEmpty(device.First().manufacturer);
  event["product"] = NullIfEmpty(device.First().product);
  event["usable"] = usable;
  event["reason"] = usable ? Json(nullptr) : Json(advice);
  Json ports = Json::array();
  for (const PortState& state : states) {
    Json holders = Json::array();
    for (const PortHolder& holder : state.holders) {
      holders.push_back({{"pid", holder.pid}, {"name", NullIfEmpty(holder.name)}});
    }
    ports.push_back({{"port", state.path},
                     {"usable", state.Usable()},
                     {"reason", state.Reason()},
                     {"holders", std::move(holders)}});
  }
  event["ports"] = std::move(ports);
  return event;
}

}  // namespace

ExitStatus ListTransmitters(const CliEnvironment& environment, JsonLines* json) {
  std::ostream& out = environment.out;
  const TransmitterScan scan = ScanTransmitters(environment.sysfs_root);

  FailureObservation seen;  // what flashing would find
  // Both observations describe the state as a connection failure, the indicator a flash would end
  // on with no usable port.
  seen.shown = Indicator::ConnectionFailImage;
  seen.usb_without_port = static_cast<int>(scan.usb_without_port.size());
  int usable_devices = 0;
  if (!json && !scan.devices.empty()) out << "Transmitters (USB B6F2:0005):\n";
  for (const Transmitter& device : scan.devices) {
    const std::vector<PortState> states = Look(device, environment);
    FailureObservation device_seen;
    device_seen.shown = Indicator::ConnectionFailImage;
    bool usable = false;
    for (const PortState& state : states) {
      usable = usable || state.Usable();
      // Only ports that stand in the way are recorded, so advice speaks of those alone.
      if (!state.Usable()) device_seen.ports.push_back(state.Observation());
    }
    // The bool adds 1 for a usable device and 0 otherwise.
    usable_devices += usable;
    // A device with any usable port contributes nothing to the pooled observation, so the overall
    // advice covers only devices that could not be flashed.
    if (!usable) seen.ports.insert(seen.ports.end(), device_seen.ports.begin(), device_seen.ports.end());
    if (json) {
      json->Write(TransmitterEvent(device, states, usable, usable ? "" : FailureAdvice(device_seen)));
      continue;
    }
    // One port gets one line; a device with several ports gets a header line followed by one
    // indented line per port.
    if (states.size() == 1) {
      out << "  " << states.front().path << "  (" << Describe(device.First()) << ")  " << states.front().Reason()
          << '\n';
      continue;
    }
    // One device with several serial functions: one transmitter, whose ports
    // a flash probes in turn.
    out << "  " << Describe(device.First()) << ": one transmitter, " << states.size() << " ports probed in turn\n";
    for (const PortState& state : states) out << "    " << state.path << "  " << state.Reason() << '\n';
  }
  if (!json) {
    for (const std::string& usb_path : scan.usb_without_port) {
      out << "  USB " << usb_path << "  a transmitter without a serial port\n";
    }
  }

  std::string advice;
  // With no USB bus under sysfs_root at all, port advice would mislead, so the message says that
  // instead; e.g. an empty scan with a bus still goes through FailureAdvice.
  if (usable_devices == 0) {
    advice = scan.usb_bus ? FailureAdvice(seen)
                          : "No transmitter found: this machine shows no USB bus in " + environment.sysfs_root + ".";
    environment.err << advice << '\n';
  }

  if (ModemManagerRunning(environment.proc_root) && !UdevRuleInstalled(environment.udev_rule_dirs)) {
    environment.err << "Warning: ModemManager is running and the " << kUdevRuleFile
                    << " udev rule is not installed: ModemManager may probe the transmitter's port and garble the "
                       "first frames. Install the rule (see README) or stop ModemManager while you flash (sudo "
                       "systemctl stop ModemManager).\n";
  }
  const ExitStatus status = usable_devices > 0 ? ExitStatus::Finished : ExitStatus::Connection;
  if (json) {
    Json end = EventObject("list");
    // Counts are of devices, not ports; usb_without_port lists the USB paths that showed no serial
    // port.
    end["transmitters"] = scan.devices.size();
    end["usable"] = usable_devices;
    end["usb_without_port"] = scan.usb_without_port;
    end["advice"] = NullIfEmpty(advice);
    end["exit_code"] = Code(status);
    json->Write(end);
  }
  return status;
}

}  // namespace osdflash::cli
