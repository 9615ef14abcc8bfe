/*
 * Prints the --list report. It scans sysfs for transmitters and prints each port with its USB
 * description and whether it can be opened for reading and writing, then lists transmitters that
 * have no serial port. When no port is usable, it fills in a FailureObservation as a connection
 * failure would and prints the same advice. The ModemManager warning is checked separately.
 */
#include "tools/cli/DeviceList.h"

#include "port/SystemErrorText.h"
#include "tools/cli/ModemManagerCheck.h"
#include "tools/cli/TransmitterScan.h"
#include "update/FailureAdvice.h"

namespace osdflash::cli {
namespace {

// Builds "USB <usb_path>, serial <serial>, <manufacturer> <product>", leaving out empty parts; the
// space between manufacturer and product appears only when both are present.
std::string Describe(const UsbSerialPort& port) {
  std::string text = "USB " + port.usb_path;
  if (!port.serial.empty()) text += ", serial " + port.serial;
  const std::string name =
      port.manufacturer + (port.manufacturer.empty() || port.product.empty() ? "" : " ") + port.product;
  if (!name.empty()) text += ", " + name;
  return text;
}

}  // namespace

ExitStatus ListTransmitters(const CliEnvironment& environment) {
  std::ostream& out = environment.out;
  const TransmitterScan scan = ScanTransmitters(environment.sysfs_root);

  // Set up as a failed connection, so FailureAdvice says what flashing would say; each port that
  // cannot be opened is added with its errno.
  FailureObservation seen;  // what flashing would find
  seen.shown = Indicator::ConnectionFailImage;
  seen.usb_without_port = static_cast<int>(scan.usb_without_port.size());
  bool usable = false;
  if (!scan.ports.empty()) out << "Transmitters (USB B6F2:0005):\n";
  for (const UsbSerialPort& port : scan.ports) {
    const std::string path = environment.dev_dir + "/" + port.tty_name;
    // Without a port_access function, every port counts as ready.
    const int access = environment.port_access ? environment.port_access(path) : 0;
    out << "  " << path << "  (" << Describe(port) << ")";
    if (access == 0) {
      out << "  ready\n";
      usable = true;
    } else {
      out << "  cannot be opened: " << SystemErrorText(access) << '\n';
      seen.ports.push_back({port.port_number, path, access});
    }
  }
  for (const std::string& usb_path : scan.usb_without_port) {
    out << "  USB " << usb_path << "  a transmitter without a serial port\n";
  }

  if (!usable) {
    // A machine with no USB bus in sysfs gets this message instead of the port advice.
    if (!scan.usb_bus) {
      environment.err << "No transmitter found: this machine shows no USB bus in " << environment.sysfs_root << ".\n";
    } else {
      environment.err << FailureAdvice(seen) << '\n';
    }
  }

  // Printed whether or not a transmitter was usable, and it leaves the exit status unchanged.
  if (ModemManagerRunning(environment.proc_root) && !UdevRuleInstalled(environment.udev_rule_dirs)) {
    environment.err << "Warning: ModemManager is running and the " << kUdevRuleFile
                    << " udev rule is not installed: ModemManager may probe the transmitter's port and garble the "
                       "first frames. Install the rule (see README) or stop ModemManager while you flash (sudo "
                       "systemctl stop ModemManager).\n";
  }
  return usable ? ExitStatus::Finished : ExitStatus::Connection;
}

}  // namespace osdflash::cli
