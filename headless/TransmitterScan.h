#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "headless/UpdateEnvironment.h"
#include "port/UsbSerialScan.h"

namespace osdflash {

inline constexpr uint16_t kTransmitterVendor = 0xB6F2;
inline constexpr uint16_t kTransmitterProduct = 0x0005;

// How long a device just plugged in may take to show all its ports, and how
// often sysfs is looked at meanwhile.
inline constexpr std::chrono::milliseconds kPortsPendingLimit{1000};
inline constexpr std::chrono::milliseconds kPortsPendingLook{50};

// One transmitter: one USB device with every CDC-ACM port it shows. A device
// may have several; they are probed in turn and only the one that answers is
// flashed.
struct Transmitter {
  std::string usb_path;              // "1-2"
  std::vector<UsbSerialPort> ports;  // in port number order
  // More ports are on their way: the kernel adds a device's interfaces one by
  // one, each with its tty, so a device just plugged in may show fewer
  // interfaces than it has, or a CDC-ACM interface whose tty is not made yet.
  bool ports_pending = false;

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

// The transmitter an event is about; an empty field is written as null.
struct TransmitterId {
  std::string port;  // its device node
  std::string usb_path;
  std::string serial;
};

TransmitterId IdOf(const UsbSerialPort& port, const std::string& path);

// The transmitter behind a device node in the environment's device folder,
// as sysfs shows it; for any other node, or one that is no transmitter's,
// just the node.
TransmitterId IdentifyPort(const UpdateEnvironment& environment, const std::string& path);

}  // namespace osdflash
