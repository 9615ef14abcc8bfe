#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace osdflash {

// One USB CDC-ACM serial port as the kernel's sysfs shows it.
struct UsbSerialPort {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  // The device's instance name: its serial number, or its USB port path when
  // it has no usable serial or shares it with a device of the same kind; with
  // "&<tty>" appended when the device has several ports. Unique per vendor and
  // product.
  std::string instance;
  std::string tty_name;      // "ttyACM3"
  int port_number = 0;       // 3: the serial kit's port for /dev/ttyACM3
  std::string device_node;   // "/dev/ttyACM3"
  std::string usb_path;      // "1-2": bus 1, hub port 2
  std::string serial;        // empty when the device reports none
  std::string manufacturer;  // empty when the device reports none
  std::string product;       // empty when the device reports none
};

// Every ttyACM<k> below sysfs_root that belongs to a USB device, in port
// number order. Reads the files directly, so it works on a copy of the tree
// as well as on the real one; a tree without ttys gives an empty list.
std::vector<UsbSerialPort> ScanUsbSerialPorts(const std::filesystem::path& sysfs_root = "/sys");

// The device's key name in the USB enumeration tree: "VID_B6F2&PID_0005".
std::string UsbDeviceKeyName(uint16_t vendor_id, uint16_t product_id);

}  // namespace osdflash
