#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "port/UniqueFd.h"
#include "tools/emulator/PseudoTerminal.h"

namespace osdflash::testing {

// Two pseudo-terminals joined master to master, standing in for a USB cable
// with a gadget at its far end: the emulator serves DeviceEnd() as it would
// /dev/ttyGS0 (cooked with echo on until it is made raw, as a gadget's port
// starts), the host opens HostEnd() as it would /dev/ttyACM0. Bytes cross both
// ways as they come; the host's end is raw before the host opens it.
class PseudoTerminalCable {
 public:
  // Throws std::system_error.
  PseudoTerminalCable();
  ~PseudoTerminalCable();
  PseudoTerminalCable(const PseudoTerminalCable&) = delete;
  PseudoTerminalCable& operator=(const PseudoTerminalCable&) = delete;

  const std::string& DeviceEnd() const { return device_.SlavePath(); }
  const std::string& HostEnd() const { return host_.SlavePath(); }
  // The device had its end open and has closed it since.
  bool DeviceClosed() const { return device_closed_; }

 private:
  void Carry(int from, int to, bool from_device);

  emulator::PseudoTerminal device_{emulator::PseudoTerminal::Slave::kUntouched};
  emulator::PseudoTerminal host_{emulator::PseudoTerminal::Slave::kRaw};
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  std::atomic<bool> device_open_{false};
  std::atomic<bool> device_closed_{false};
  std::thread to_host_;
  std::thread to_device_;
};

}  // namespace osdflash::testing
