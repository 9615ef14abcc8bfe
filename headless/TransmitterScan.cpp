/*
 * Finds transmitters under a sysfs root. It keeps the USB serial ports with the transmitter's
 * vendor and product, groups them by USB device and checks each device for ports the kernel has
 * not finished adding. Transmitter devices with no serial port at all are listed apart.
 * IdentifyPort scans again to map a device node to its USB path and serial.
 */
#include "headless/TransmitterScan.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

namespace osdflash {
namespace fs = std::filesystem;
namespace {

std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// "bNumInterfaces" is written " 4".
std::optional<int> DeclaredInterfaces(const fs::path& usb_device) {
  const std::string text = FirstLine(usb_device / "bNumInterfaces");
  // sysfs pads the count with spaces, which from_chars does not skip; getline has already dropped
  // the newline.
  const size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos) return std::nullopt;
  int count = 0;
  const auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), count);
  // Any character after the digits makes the count unknown rather than partly read.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return count;
}

bool PortsPending(const fs::path& usb_device) {
  // Interface folders carry their device's name and a colon. For "1-2" the prefix "1-2:" matches
  // "1-2:1.0" but not a child device "1-2.1".
  const std::string prefix = usb_device.filename().string() + ":";
  int interfaces = 0;
  std::error_code error;
  for (fs::directory_iterator it(usb_device, error), end; !error && it != end; it.increment(error)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    ++interfaces;
    const bool acm =
        FirstLine(it->path() / "bInterfaceClass") == "02" && FirstLine(it->path() / "bInterfaceSubClass") == "02";
    std::error_code no_tty;
    // A CDC-ACM interface (class 02, subclass 02) whose tty folder is not there yet means a port
    // is still to come.
    if (acm && !fs::is_directory(it->path() / "tty", no_tty)) return true;
  }
  const std::optional<int> declared = DeclaredInterfaces(usb_device);
  return declared && interfaces < *declared;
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
    auto device = std::ranges::find(scan.devices, port.usb_path, &Transmitter::usb_path);
    // A device not yet listed is appended, so devices follow the order of each one's first port.
    if (device == scan.devices.end()) device = scan.devices.insert(scan.devices.end(), {port.usb_path, {}});
    device->ports.push_back(port);
  }
  const fs::path devices = fs::path(sysfs_root) / "bus" / "usb" / "devices";
  for (Transmitter& device : scan.devices) device.ports_pending = PortsPending(devices / device.usb_path);
  std::error_code error;
  // A missing devices folder leaves usb_bus false and the listing below empty.
  scan.usb_bus = fs::is_directory(devices, error);
  for (fs::directory_iterator it(devices, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find(':') != std::string::npos) continue;  // an interface, not a device
    if (FirstLine(it->path() / "idVendor") != "b6f2" || FirstLine(it->path() / "idProduct") != "0005") continue;
    const bool has_port = std::ranges::any_of(scan.ports, [&](const UsbSerialPort& p) { return p.usb_path == name; });
    if (!has_port) scan.usb_without_port.push_back(name);
  }
  std::ranges::sort(scan.usb_without_port);
  return scan;
}

TransmitterId IdOf(const UsbSerialPort& port, const std::string& path) { return {path, port.usb_path, port.serial}; }

TransmitterId IdentifyPort(const UpdateEnvironment& environment, const std::string& path) {
  const fs::path node(path);
  // Only a node directly in dev_dir is looked up, by its file name. Anything else returns the bare
  // path.
  if (node.parent_path() == fs::path(environment.dev_dir)) {
    for (const UsbSerialPort& port : ScanTransmitters(environment.sysfs_root).ports) {
      if (port.tty_name == node.filename().string()) return IdOf(port, path);
    }
  }
  return {path, "", ""};
}

}  // namespace osdflash
