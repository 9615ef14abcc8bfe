/*
 * Finds the transmitters under a sysfs root. USB serial ports are kept when their vendor and
 * product match the transmitter's, then grouped by USB path into devices, each device placed where
 * its first port falls in the kept order. A walk of bus/usb/devices then lists transmitter devices
 * that show no serial port at all. Filesystem errors go into an error_code and are never thrown: a
 * missing devices folder leaves usb_bus false and usb_without_port empty.
 */
#include "tools/cli/TransmitterScan.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace osdflash::cli {
namespace fs = std::filesystem;
namespace {

// An absent or unreadable file gives an empty line, which matches no id, so that device is
// skipped.
std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

TransmitterScan ScanTransmitters(const std::string& sysfs_root) {
  TransmitterScan scan;
  for (UsbSerialPort& port : ScanUsbSerialPorts(sysfs_root)) {
    if (port.vendor_id == kTransmitterVendor && port.product_id == kTransmitterProduct) {
      scan.ports.push_back(std::move(port));
    }
  }
  for (const UsbSerialPort& port : scan.ports) {
    // Example: ports ttyACM0 on 1-2, ttyACM1 on 1-3, ttyACM2 on 1-2 give devices 1-2 {ttyACM0,
    // ttyACM2} then 1-3 {ttyACM1}.
    auto device = std::ranges::find(scan.devices, port.usb_path, &Transmitter::usb_path);
    if (device == scan.devices.end()) device = scan.devices.insert(scan.devices.end(), {port.usb_path, {}});
    device->ports.push_back(port);
  }
  const fs::path devices = fs::path(sysfs_root) / "bus" / "usb" / "devices";
  std::error_code error;
  scan.usb_bus = fs::is_directory(devices, error);
  // An error mid-walk ends the loop and keeps what was found so far.
  for (fs::directory_iterator it(devices, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find(':') != std::string::npos) continue;  // an interface, not a device
    if (FirstLine(it->path() / "idVendor") != "b6f2" || FirstLine(it->path() / "idProduct") != "0005") continue;
    const bool has_port = std::ranges::any_of(scan.ports, [&](const UsbSerialPort& p) { return p.usb_path == name; });
    if (!has_port) scan.usb_without_port.push_back(name);
  }
  // Sorted, so the result does not depend on the order the directory is listed in.
  std::ranges::sort(scan.usb_without_port);
  return scan;
}

}  // namespace osdflash::cli
