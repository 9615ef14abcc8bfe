/*
 * Recognises ttyACM add and remove announcements and waits on an announcement source until a new
 * transmitter port appears. WaitForPlugIn polls the source and the stop request together. Each
 * ttyACM add, or a report that announcements were dropped, sends a fresh scan into sysfs. Ports
 * still listed in attached are skipped until a remove takes them out of the list.
 */
#include "cli/Uevent.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "headless/StopRequest.h"
#include "headless/TransmitterScan.h"

namespace osdflash::cli {
namespace {

// Applies only to the kernel's own announcements, which come before udev has given the port to its
// users.
constexpr int kOpenRetryAfterKernelMs = 5000;

// The transmitter port that sysfs shows now and attached does not hold.
std::optional<UsbSerialPort> NewTransmitter(const std::string& sysfs_root, const std::vector<std::string>& attached) {
  for (UsbSerialPort& port : ScanTransmitters(sysfs_root).ports) {
    // The first port in scan order that is missing from attached wins; the rest wait for a later
    // look.
    if (std::ranges::find(attached, port.tty_name) == attached.end()) return std::move(port);
  }
  return std::nullopt;
}

}  // namespace

int PlugInOpenRetryMs(const UeventSource& source) { return source.AfterUdev() ? 0 : kOpenRetryAfterKernelMs; }

bool IsAcmAdd(const Uevent& event) {
  return event.action == "add" && event.subsystem == "tty" && event.devname.starts_with("ttyACM");
}

bool IsAcmRemove(const Uevent& event) {
  return event.action == "remove" && event.subsystem == "tty" && event.devname.starts_with("ttyACM");
}

PlugIn WaitForPlugIn(UeventSource& source, const StopRequest* stop, const std::string& sysfs_root,
                     std::vector<std::string> attached) {
  for (;;) {
    std::array<pollfd, 2> waits{{{source.Fd(), POLLIN, 0}, {stop ? stop->Fd() : -1, POLLIN, 0}}};
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) {
        // A stop signal interrupts poll with EINTR, so the stop request is checked before polling
        // again.
        if (stop && stop->Requested()) return PlugIn::Stopped();
        continue;
      }
      return PlugIn::Failed(errno);
    }
    if (stop && stop->Requested()) return PlugIn::Stopped();
    if (waits[0].revents == 0) continue;

    const UeventRead read = source.Read();
    switch (read.outcome) {
      case UeventRead::Outcome::Nothing: continue;
      case UeventRead::Outcome::Failed: return PlugIn::Failed(read.error);
      case UeventRead::Outcome::Lost:
        // Whatever was plugged in meanwhile is in sysfs.
        if (auto port = NewTransmitter(sysfs_root, attached)) return PlugIn::Found(std::move(*port));
        continue;
      case UeventRead::Outcome::Event: break;
    }
    // Once ttyACM0 is unplugged it leaves attached, so plugging it in again counts as new.
    if (IsAcmRemove(read.event)) std::erase(attached, read.event.devname);
    if (!IsAcmAdd(read.event)) continue;
    // Any ttyACM add triggers the scan; when that add is not a new transmitter, the waiting goes
    // on.
    if (auto port = NewTransmitter(sysfs_root, attached)) return PlugIn::Found(std::move(*port));
  }
}

}  // namespace osdflash::cli
