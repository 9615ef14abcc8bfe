#pragma once

#include <memory>
#include <string>
#include <vector>

#include "port/UsbSerialScan.h"

namespace osdflash {
class StopRequest;
}

namespace osdflash::cli {

// One device announcement: a device added, removed, bound, ...
struct Uevent {
  std::string action;     // "add", "remove", ...
  std::string devpath;    // below /sys
  std::string subsystem;  // "tty", "usb", ...
  std::string devname;    // the device's name, "ttyACM0"
};

// A ttyACM port appears or goes.
bool IsAcmAdd(const Uevent& event);
bool IsAcmRemove(const Uevent& event);

// One announcement taken from a source, without waiting.
struct UeventRead {
  enum class Outcome {
    Event,    // an announcement
    Nothing,  // none waits, or one of no interest
    Lost,     // announcements were dropped: the queue overflowed
    Failed,   // the source failed (error) or closed (EPIPE)
  };
  Outcome outcome = Outcome::Nothing;
  Uevent event;
  int error = 0;
};

// Where plug-ins and removals are announced.
class UeventSource {
 public:
  virtual ~UeventSource() = default;
  // Readable when an announcement may wait.
  virtual int Fd() const = 0;
  virtual UeventRead Read() = 0;
  // True: a port is announced once udev has set it up, its node made and
  // given to its users. False: the kernel's own announcement, which comes
  // before udev has done so.
  virtual bool AfterUdev() const = 0;
};

// How long a port just announced may take to become this user's: none when
// udev announced it, since its rules have run by then; a few seconds after
// the kernel's announcement.
int PlugInOpenRetryMs(const UeventSource& source);

struct PlugIn {
  enum class Outcome { Found, Stopped, Failed };
  Outcome outcome = Outcome::Failed;
  UsbSerialPort port;  // Found: the transmitter's port
  int error = 0;       // Failed: errno of the read that failed

  static PlugIn Found(UsbSerialPort port) { return {Outcome::Found, std::move(port), 0}; }
  static PlugIn Stopped() { return {Outcome::Stopped, {}, 0}; }
  static PlugIn Failed(int error) { return {Outcome::Failed, {}, error}; }
};

// Reads announcements until a transmitter's ttyACM is added: every "add" of
// a ttyACM sends a fresh look into sysfs, which decides whether it is a
// transmitter. Ports in attached (tty names) count only once they have been
// removed and added again. Ends early when stop is requested.
PlugIn WaitForPlugIn(UeventSource& source, const StopRequest* stop, const std::string& sysfs_root,
                     std::vector<std::string> attached);

}  // namespace osdflash::cli
