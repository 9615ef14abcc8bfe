#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/TempFolder.h"

namespace osdflash::testing {

// A small sysfs tree in a temporary folder, laid out as the kernel lays out
// the real one: devices under devices/pci0000:00/0000:00:14.0/usb<bus>/,
// class/tty/<name> and bus/usb/devices/<name> as relative symlinks into it,
// and each tty's "device" link pointing at its interface folder.
class SysfsFixture {
 public:
  struct UsbDevice {
    std::string port_path = "1-2";  // bus 1, hub port 2
    std::string vendor = "b6f2";    // as the kernel writes it: lower-case hex
    std::string product = "0005";
    std::optional<std::string> serial;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product_name;
    std::optional<int> interfaces;  // bNumInterfaces
  };

  const std::filesystem::path& Root() const { return folder_.Path(); }

  // The USB device folder, with its bus's root hub made where missing.
  std::filesystem::path AddUsbDevice(const UsbDevice& device);
  // A CDC-ACM tty on interface <port_path>:1.<interface> of device.
  void AddAcmTty(const std::filesystem::path& device, int interface, const std::string& tty);
  // The same interface before the driver has made its tty.
  void AddAcmInterface(const std::filesystem::path& device, int interface);
  // A USB-to-serial converter's tty, one level deeper as the usb-serial driver puts it.
  void AddUsbSerialTty(const std::filesystem::path& device, int interface, const std::string& tty);
  // A tty on the machine's own UART.
  void AddPlatformTty(const std::string& tty);
  // The device and its ttys disappear, as when it is unplugged.
  void Unplug(const std::filesystem::path& device);
  // The class/tty folder exists as on any Linux machine, even without ttys.
  void MakeTtyClass();

 private:
  std::filesystem::path Interface(const std::filesystem::path& device, int interface);
  void LinkTty(const std::filesystem::path& tty_folder, const std::filesystem::path& device_folder);

  TempFolder folder_;
};

}  // namespace osdflash::testing
