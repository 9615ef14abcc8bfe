#pragma once

#include <string>
#include <string_view>

#include "port/MemoryRegistry.h"

namespace osdflash {

// The device registry of a Linux machine, made from the kernel's sysfs: below
// "SYSTEM\CurrentControlSet\Enum\USB" every USB device with ttyACM ports has
// the key VID_xxxx&PID_xxxx\<instance>\Device Parameters with the value
// "PortName" = "COM<k>" for its /dev/ttyACM<k>, so the serial kit opens it as
// port k. The USB key always exists; opening it (from a key above it) scans
// sysfs afresh, since a device may have been plugged in since the last look;
// the tree in memory is that scan's snapshot.
class SysfsRegistry : public MemoryRegistry {
 public:
  // With only_usb_path ("1-2"), only that USB device's ports are shown: the
  // serial functions of one device, to be probed in turn.
  explicit SysfsRegistry(std::string sysfs_root = "/sys", std::string only_usb_path = "");

  int OpenKey(Key parent, std::string_view path, Key& opened) override;

 private:
  bool OpensUsbKey(Key parent, std::string_view path) const;
  void Rescan();

  std::string sysfs_root_;
  std::string only_usb_path_;
};

}  // namespace osdflash
