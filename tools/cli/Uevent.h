#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "port/UniqueFd.h"
#include "port/UsbSerialScan.h"

namespace osdflash::cli {

class StopRequest;

// One kernel uevent: "add@/devices/...\0ACTION=add\0SUBSYSTEM=tty\0DEVNAME=ttyACM0\0...".
struct Uevent {
  std::string action;     // "add", "remove", ...
  std::string devpath;    // below /sys
  std::string subsystem;  // "tty", "usb", ...
  std::string devname;    // below /dev, when the device has a node
};

// The message's fields; nothing for a message that is not a kernel uevent
// (udev's own "libudev" messages included).
std::optional<Uevent> ParseUevent(std::string_view message);

// A ttyACM port appears or goes.
bool IsAcmAdd(const Uevent& event);
bool IsAcmRemove(const Uevent& event);

// One message taken from a uevent socket, without waiting.
struct UeventRead {
  enum class Outcome {
    Event,    // a kernel uevent
    Nothing,  // none waits, or the message is no kernel uevent
    Lost,     // messages were dropped: the queue overflowed
    Failed,   // the socket failed (error) or closed (EPIPE)
  };
  Outcome outcome = Outcome::Nothing;
  Uevent event;
  int error = 0;
};

UeventRead ReadUevent(int fd);

// The kernel's uevent broadcast (NETLINK_KOBJECT_UEVENT, group 1). On failure
// an invalid fd, with error set to errno.
UniqueFd OpenKernelUevents(int& error);

struct PlugIn {
  enum class Outcome { Found, Stopped, Failed };
  Outcome outcome = Outcome::Failed;
  UsbSerialPort port;  // Found: the transmitter's port
  int error = 0;       // Failed: errno of the read that failed

  static PlugIn Found(UsbSerialPort port) { return {Outcome::Found, std::move(port), 0}; }
  static PlugIn Stopped() { return {Outcome::Stopped, {}, 0}; }
  static PlugIn Failed(int error) { return {Outcome::Failed, {}, error}; }
};

// Reads uevents from fd (datagrams, one message each) until a transmitter's
// ttyACM is added: every "add" of a ttyACM sends a fresh look into sysfs,
// which decides whether it is a transmitter. Ports in attached (tty names)
// count only once they have been removed and added again. Ends early when
// stop is requested.
PlugIn WaitForPlugIn(int fd, const StopRequest* stop, const std::string& sysfs_root, std::vector<std::string> attached);

}  // namespace osdflash::cli
