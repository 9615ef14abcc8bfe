#include "port/SysfsRegistry.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

#include "port/PortNames.h"
#include "port/UsbSerialScan.h"

namespace osdflash {

SysfsRegistry::SysfsRegistry(std::string sysfs_root) : sysfs_root_(std::move(sysfs_root)) {
  snapshot_.AddKey(kUsbEnumPath);
}

// True when the walk from parent along path starts above the USB key and
// reaches it: the moment a search of the USB tree begins.
bool SysfsRegistry::OpensUsbKey(Key parent, std::string_view path) const {
  const std::optional<std::string> parent_path = snapshot_.KeyPath(parent);
  if (!parent_path) return false;
  std::vector<std::string_view> names = SplitRegistryPath(*parent_path);
  const std::vector<std::string_view> usb = SplitRegistryPath(kUsbEnumPath);
  if (names.size() >= usb.size()) return false;
  for (const std::string_view name : SplitRegistryPath(path)) names.push_back(name);
  if (names.size() < usb.size()) return false;
  return std::equal(usb.begin(), usb.end(), names.begin(), NamesEqualIgnoringCase);
}

void SysfsRegistry::Rescan() {
  std::vector<UsbSerialPort> ports = ScanUsbSerialPorts(sysfs_root_);
  // Keys enumerate in the order they are added: add them sorted.
  std::ranges::sort(ports, {}, [](const UsbSerialPort& p) {
    return std::tuple(UsbDeviceKeyName(p.vendor_id, p.product_id), p.instance);
  });
  MemoryRegistry::Node& usb = snapshot_.ResetKey(kUsbEnumPath);
  for (const UsbSerialPort& p : ports) {
    usb.AddKey(UsbDeviceKeyName(p.vendor_id, p.product_id))
        .AddKey(p.instance)
        .AddKey("Device Parameters")
        .SetValue("PortName", "COM" + std::to_string(p.port_number));
  }
}

int SysfsRegistry::OpenKey(Key parent, std::string_view path, Key& opened) {
  if (OpensUsbKey(parent, path)) Rescan();
  return snapshot_.OpenKey(parent, path, opened);
}

int SysfsRegistry::QueryInfoKey(Key key, uint32_t& subkeys, uint32_t& values) {
  return snapshot_.QueryInfoKey(key, subkeys, values);
}

int SysfsRegistry::EnumKey(Key key, uint32_t index, char* name, uint32_t& name_chars) {
  return snapshot_.EnumKey(key, index, name, name_chars);
}

int SysfsRegistry::EnumValue(Key key, uint32_t index, char* name, uint32_t& name_chars, uint8_t* data,
                             uint32_t& data_bytes) {
  return snapshot_.EnumValue(key, index, name, name_chars, data, data_bytes);
}

int SysfsRegistry::CloseKey(Key key) { return snapshot_.CloseKey(key); }

}  // namespace osdflash
