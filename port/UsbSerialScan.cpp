#include "port/UsbSerialScan.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <tuple>

namespace osdflash {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kAcmPrefix = "ttyACM";
// A USB string descriptor holds at most 126 characters.
constexpr size_t kLongestSerial = 126;

// The first line of a sysfs attribute, or "" when there is none.
std::string ReadAttribute(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

bool ParseHexId(const std::string& text, uint16_t& id) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, id, 16);
  return !text.empty() && error == std::errc() && stop == end;
}

// k of "ttyACM<k>", or -1 for any other name.
int AcmNumber(std::string_view name) {
  if (!name.starts_with(kAcmPrefix)) return -1;
  const std::string_view digits = name.substr(kAcmPrefix.size());
  int number = -1;
  const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || error != std::errc() || stop != digits.data() + digits.size()) return -1;
  return number;
}

// A serial number can name a registry key when it is printable ASCII without
// the path separator (or the comma that separates instance id parts).
bool UsableAsKeyName(const std::string& serial) {
  if (serial.empty() || serial.size() > kLongestSerial) return false;
  return std::ranges::all_of(serial, [](unsigned char c) { return c >= 0x20 && c < 0x7F && c != '\\' && c != ','; });
}

// The USB device folder above a tty's interface folder: the nearest ancestor
// that holds idVendor, not climbing out of the sysfs tree.
fs::path FindUsbDevice(const fs::path& interface_folder, const fs::path& root) {
  std::error_code error;
  for (fs::path folder = interface_folder; folder != root && folder.has_relative_path();
       folder = folder.parent_path()) {
    if (fs::exists(folder / "idVendor", error)) return folder;
  }
  return {};
}

struct FoundPort {
  UsbSerialPort port;
  fs::path device_folder;
};

// Gives every port its instance name; see UsbSerialPort::instance.
void NameInstances(std::vector<FoundPort>& found) {
  std::map<fs::path, std::string> base;  // per device folder
  std::map<fs::path, int> ports_per_device;
  for (const FoundPort& f : found) {
    const UsbSerialPort& p = f.port;
    base[f.device_folder] = UsableAsKeyName(p.serial) ? p.serial : p.usb_path;
    ++ports_per_device[f.device_folder];
  }
  // Devices of one kind that would share a name fall back to their port
  // paths, which are unique; repeat until no two names clash.
  for (bool clash = true; clash;) {
    clash = false;
    std::map<std::tuple<uint16_t, uint16_t, std::string>, std::set<fs::path>> owners;
    for (const FoundPort& f : found) {
      owners[{f.port.vendor_id, f.port.product_id, base[f.device_folder]}].insert(f.device_folder);
    }
    for (const FoundPort& f : found) {
      const auto& sharing = owners[{f.port.vendor_id, f.port.product_id, base[f.device_folder]}];
      if (sharing.size() > 1 && base[f.device_folder] != f.port.usb_path) {
        base[f.device_folder] = f.port.usb_path;
        clash = true;
      }
    }
  }
  for (FoundPort& f : found) {
    f.port.instance = base[f.device_folder];
    if (ports_per_device[f.device_folder] > 1) f.port.instance += "&" + f.port.tty_name;
  }
}

}  // namespace

std::string UsbDeviceKeyName(uint16_t vendor_id, uint16_t product_id) {
  char name[32];
  std::snprintf(name, sizeof name, "VID_%04X&PID_%04X", vendor_id, product_id);
  return name;
}

std::vector<UsbSerialPort> ScanUsbSerialPorts(const fs::path& sysfs_root) {
  std::error_code error;
  const fs::path root = fs::canonical(sysfs_root, error);
  if (error) return {};
  std::vector<FoundPort> found;
  // Stepped with error codes: a tree that changes while it is read ends the
  // listing, it does not throw into the connect stage.
  for (fs::directory_iterator tty(root / "class" / "tty", error), end; !error && tty != end; tty.increment(error)) {
    const std::string name = tty->path().filename().string();
    const int number = AcmNumber(name);
    if (number < 0) continue;
    std::error_code link_error;
    const fs::path interface_folder = fs::canonical(tty->path() / "device", link_error);
    if (link_error) continue;
    const fs::path device = FindUsbDevice(interface_folder, root);
    if (device.empty()) continue;

    FoundPort f;
    UsbSerialPort& p = f.port;
    if (!ParseHexId(ReadAttribute(device / "idVendor"), p.vendor_id) ||
        !ParseHexId(ReadAttribute(device / "idProduct"), p.product_id)) {
      continue;
    }
    p.tty_name = name;
    p.port_number = number;
    p.device_node = "/dev/" + name;
    p.usb_path = device.filename().string();
    p.serial = ReadAttribute(device / "serial");
    p.manufacturer = ReadAttribute(device / "manufacturer");
    p.product = ReadAttribute(device / "product");
    f.device_folder = device;
    found.push_back(std::move(f));
  }

  NameInstances(found);
  std::vector<UsbSerialPort> ports;
  ports.reserve(found.size());
  for (FoundPort& f : found) ports.push_back(std::move(f.port));
  std::ranges::sort(ports, {}, &UsbSerialPort::port_number);
  return ports;
}

}  // namespace osdflash
