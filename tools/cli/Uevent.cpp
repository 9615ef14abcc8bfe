/*
 * Waits for a transmitter's ttyACM port to appear by listening to the kernel's uevent broadcast.
 * OpenKernelUevents gives a non-blocking socket bound to the kernel group, and WaitForPlugIn polls
 * it together with the stop request's descriptor. ReadUevent takes one datagram and sorts it into
 * an event, nothing, lost messages or failure; ParseUevent turns a NUL-separated message into a
 * Uevent. A ttyACM add, or a queue overflow, leads to a full sysfs scan through NewTransmitter,
 * which returns the first transmitter port not listed in attached. A ttyACM remove takes that name
 * out of attached, so a port plugged in again counts.
 */
#include "tools/cli/Uevent.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "tools/cli/StopRequest.h"
#include "tools/cli/TransmitterScan.h"

namespace osdflash::cli {
namespace {

constexpr uint32_t kKernelGroup = 1;
// Plug-in storms on a busy hub must not overflow the queue between reads.
constexpr int kReceiveBuffer = 1 << 20;
// The kernel's uevent buffer is 2048 bytes; anything longer is not one.
constexpr size_t kLongestMessage = 8192;

// Empty fields are dropped, so a trailing NUL or two NULs in a row add nothing:
// "add@/x\0ACTION=add\0" gives "add@/x" and "ACTION=add".
std::vector<std::string_view> Fields(std::string_view message) {
  std::vector<std::string_view> fields;
  while (!message.empty()) {
    const size_t end = message.find('\0');
    const std::string_view field = message.substr(0, end);
    if (!field.empty()) fields.push_back(field);
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 1);
  }
  return fields;
}

// The transmitter port that sysfs shows now and attached does not hold.
std::optional<UsbSerialPort> NewTransmitter(const std::string& sysfs_root, const std::vector<std::string>& attached) {
  // The first transmitter port in scan order that is not already attached wins.
  for (UsbSerialPort& port : ScanTransmitters(sysfs_root).ports) {
    if (std::ranges::find(attached, port.tty_name) == attached.end()) return std::move(port);
  }
  return std::nullopt;
}

}  // namespace

bool IsAcmAdd(const Uevent& event) {
  return event.action == "add" && event.subsystem == "tty" && event.devname.starts_with("ttyACM");
}

bool IsAcmRemove(const Uevent& event) {
  return event.action == "remove" && event.subsystem == "tty" && event.devname.starts_with("ttyACM");
}

std::optional<Uevent> ParseUevent(std::string_view message) {
  const std::vector<std::string_view> fields = Fields(message);
  if (fields.empty()) return std::nullopt;
  const std::string_view header = fields.front();
  const size_t at = header.find('@');
  // An '@' at position 0 would leave an empty action.
  if (at == 0 || at == std::string_view::npos || header.starts_with("libudev")) return std::nullopt;

  Uevent event;
  event.action = header.substr(0, at);
  event.devpath = header.substr(at + 1);
  for (size_t i = 1; i < fields.size(); ++i) {
    const std::string_view field = fields[i];
    const size_t equals = field.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = field.substr(0, equals);
    const std::string_view value = field.substr(equals + 1);
    // A message whose ACTION field disagrees with its header is refused whole.
    if (key == "ACTION" && value != event.action) return std::nullopt;
    if (key == "SUBSYSTEM") event.subsystem = value;
    if (key == "DEVNAME") event.devname = value;
  }
  // A node's name below /dev: no climbing out of it.
  if (event.devname.find("..") != std::string::npos) event.devname.clear();
  // A missing SUBSYSTEM or DEVNAME stays empty, which IsAcmAdd and IsAcmRemove both reject.
  return event;
}

UniqueFd OpenKernelUevents(int& error) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
  if (!fd.Valid()) {
    error = errno;
    return fd;
  }
  // A larger queue is a wish, not a need: without the privilege for it the
  // default one serves.
  setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = kKernelGroup;
  // Joining the kernel group is what makes broadcasts arrive; on failure an invalid fd is
  // returned, with bind's errno in error.
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = errno;
    return UniqueFd();
  }
  error = 0;
  return fd;
}

PlugIn WaitForPlugIn(int fd, const StopRequest* stop, const std::string& sysfs_root,
                     std::vector<std::string> attached) {
  for (;;) {
    // A null stop gives descriptor -1, which poll skips, leaving only the uevent socket to wake
    // it.
    std::array<pollfd, 2> waits{{{fd, POLLIN, 0}, {stop ? stop->Fd() : -1, POLLIN, 0}}};
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) {
        if (stop && stop->Requested()) return PlugIn::Stopped();
        continue;
      }
      return PlugIn::Failed(errno);
    }
    // A stop is honoured before any waiting message is read.
    if (stop && stop->Requested()) return PlugIn::Stopped();
    // Only the stop descriptor woke the poll, with no stop requested: wait again.
    if (waits[0].revents == 0) continue;

    const UeventRead read = ReadUevent(fd);
    switch (read.outcome) {
      case UeventRead::Outcome::Nothing: continue;
      case UeventRead::Outcome::Failed: return PlugIn::Failed(read.error);
      case UeventRead::Outcome::Lost:
        // Whatever was plugged in meanwhile is in sysfs.
        if (auto port = NewTransmitter(sysfs_root, attached)) return PlugIn::Found(std::move(*port));
        continue;
      case UeventRead::Outcome::Event: break;
    }
    // The remove is handled before the add test, so a port's name is freed for the next time it is
    // added.
    if (IsAcmRemove(read.event)) std::erase(attached, read.event.devname);
    if (!IsAcmAdd(read.event)) continue;
    // Any ttyACM add rescans sysfs; one that is not a transmitter finds nothing new and the wait
    // goes on.
    if (auto port = NewTransmitter(sysfs_root, attached)) return PlugIn::Found(std::move(*port));
  }
}

UeventRead ReadUevent(int fd) {
  std::array<char, kLongestMessage> buffer{};
  const ssize_t length = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (length < 0) {
    // Both mean no message now, so the caller simply polls again.
    if (errno == EAGAIN || errno == EINTR) return {UeventRead::Outcome::Nothing, {}, 0};
    // ENOBUFS: the socket queue overflowed and messages were dropped, so the caller rescans sysfs.
    if (errno == ENOBUFS) return {UeventRead::Outcome::Lost, {}, 0};
    return {UeventRead::Outcome::Failed, {}, errno};
  }
  // The kernel never sends an empty message: the source has closed.
  if (length == 0) return {UeventRead::Outcome::Failed, {}, EPIPE};
  std::optional<Uevent> event = ParseUevent(std::string_view(buffer.data(), static_cast<size_t>(length)));
  // A message that is not a kernel uevent is reported as Nothing, so the wait continues.
  if (!event) return {UeventRead::Outcome::Nothing, {}, 0};
  return {UeventRead::Outcome::Event, std::move(*event), 0};
}

}  // namespace osdflash::cli
