#include "port/SysfsRegistry.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

#include "port/PortNames.h"
#include "port/UsbSerialScan.h"

namespace osdflash {

SysfsRegistry::SysfsRegistry(std::string sysfs_root, std::string only_usb_path)
    : sysfs_root_(std::move(sysfs_root)), only_usb_path_(std::move(only_usb_path)) {
  AddKey(kUsbEnumPath);
}

// True when the walk from parent along path starts above the USB key and
// reaches it: the moment a search of the USB tree begins.
bool SysfsRegistry::OpensUsbKey(Key parent, std::string_view path) const {
  const std::optional<std::string> parent_path = KeyPath(parent);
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
  if (!only_usb_path_.empty())
    std::erase_if(ports, [&](const UsbSerialPort& p) { return p.usb_path != only_usb_path_; });
  // Keys enumerate in the order they are added: add them sorted.
  std::ranges::sort(ports, {}, [](const UsbSerialPort& p) {
    return std::tuple(UsbDeviceKeyName(p.vendor_id, p.product_id), p.instance);
  });
  MemoryRegistry::Node& usb = ResetKey(kUsbEnumPath);
  for (const UsbSerialPort& p : ports) {
    usb.AddKey(UsbDeviceKeyName(p.vendor_id, p.product_id))
        .AddKey(p.instance)
        .AddKey("Device Parameters")
        .SetValue("PortName", "COM" + std::to_string(p.port_number));
  }
}

int SysfsRegistry::OpenKey(Key parent, std::string_view path, Key& opened) {
  if (OpensUsbKey(parent, path)) Rescan();
  return MemoryRegistry::OpenKey(parent, path, opened);
}

}  // namespace osdflash
