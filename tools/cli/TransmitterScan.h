#pragma once

#include <string>
#include <vector>

#include "port/UsbSerialScan.h"

namespace osdflash::cli {

inline constexpr uint16_t kTransmitterVendor = 0xB6F2;
inline constexpr uint16_t kTransmitterProduct = 0x0005;

// One transmitter: one USB device with every CDC-ACM port it shows. A device
// may have several; they are probed in turn and only the one that answers is
// flashed.
struct Transmitter {
  std::string usb_path;              // "1-2"
  std::vector<UsbSerialPort> ports;  // in port number order

  const UsbSerialPort& First() const { return ports.front(); }
};

// The transmitters sysfs shows.
struct TransmitterScan {
  std::vector<UsbSerialPort> ports;           // their serial ports, in port number order
  std::vector<Transmitter> devices;           // the same ports by device, in the order of each one's first port
  std::vector<std::string> usb_without_port;  // USB paths ("1-2") of transmitters with no ttyACM
  bool usb_bus = false;                       // the machine has a USB bus at all
};

TransmitterScan ScanTransmitters(const std::string& sysfs_root);

}  // namespace osdflash::cli
