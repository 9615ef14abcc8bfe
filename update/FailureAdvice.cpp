#include "update/FailureAdvice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "image/ImageVerdict.h"
#include "port/PortHolders.h"
#include "port/RegisteredPorts.h"
#include "port/SerialPorts.h"
#include "port/SystemErrorText.h"
#include "update/Session.h"
#include "update/UpdateSequence.h"

namespace osdflash {
namespace fs = std::filesystem;
namespace {

constexpr const char* kReplug = "unplug it, plug it in again and retry";
constexpr const char* kStuck = " stopped taking bytes (its USB input is stuck): ";
constexpr const char* kLeftUsb = "The transmitter left USB";
constexpr const char* kFlashAgain = ": check the cable, plug it in again and flash it again.";

PortObservation ObservePort(const SerialPorts& kit, int32_t port, const std::string& proc_root) {
  const SerialPorts::PortReport& report = kit.Report(port);
  PortObservation seen{port,          kit.DevicePath(port), report.open_error, report.modem_error, report.write_stuck,
                       report.hung_up};
  seen.closing = report.closing;
  seen.free_in_ms = report.free_in_ms;
  if (report.open_error == EBUSY && report.closing == PortClosing::No) {
    // Found before the open, or, for a port that was locked, where /proc tells now.
    HolderSources sources;
    sources.proc_root = proc_root;
    seen.holders = report.holders.empty() ? PortHolders(seen.path, sources) : report.holders;
  }
  return seen;
}

// A port whose close still ran when it was to be opened. The driver holds
// that close for output a transmitter stopped taking (cdc-acm: for its
// closing wait, 30 s), or until the transmitter leaves USB. Whose transfer
// that was cannot always be told: no word of pulling the cable, as for any
// port in use.
std::string StillClosingAdvice(const PortObservation& port) {
  if (port.closing == PortClosing::Held) {
    return port.path +
           " is busy closing: a close of it (maybe another program's) still waits, up to 30 s, for output the "
           "transmitter did not take: try again then.";
  }
  if (port.free_in_ms < 0) {
    return port.path +
           " is still closing after a transfer the transmitter stopped taking: it stays busy until the transmitter "
           "leaves USB.";
  }
  return port.path + " is still closing after a transfer the transmitter stopped taking: it is free within " +
         std::to_string((port.free_in_ms + 999) / 1000) + " s, sooner if the transmitter leaves USB; try again then.";
}

// The port is another program's for now: never "unplug", that transmitter
// may be in the middle of a flash. A lock file's pid may have gone to
// another program since the one that wrote it ended: the user can tell by
// its name, and is told which file to remove then.
std::string InUseAdvice(const PortObservation& port, const std::string& since) {
  if (port.closing != PortClosing::No) return StillClosingAdvice(port);
  std::string advice = port.path + " is in use by another program" +
                       (port.holders.empty() ? "" : " (" + HolderText(port.holders) + ")") + since +
                       ": wait until it is done or close it, then try again.";
  for (const PortHolder& holder : port.holders) {
    if (holder.name.empty() || holder.lock_file.empty()) continue;
    advice += " If " + holder.name + " has nothing to do with serial ports, the lock file may be stale: remove " +
              holder.lock_file + ".";
  }
  return advice;
}

// " (raising its DTR and RTS lines failed: Broken pipe)" for a port whose
// modem lines would not rise, which may be why it did not answer; else "".
std::string ModemLineNote(const PortObservation& port) {
  if (port.modem_error == 0) return {};
  return " (raising its DTR and RTS lines failed: " + SystemErrorText(port.modem_error) + ")";
}

// How advice names a file type other than a regular file.
std::string KindOf(fs::file_type type) {
  switch (type) {
    case fs::file_type::regular: return {};
    case fs::file_type::directory: return "a folder";
    case fs::file_type::character: return "a character device";
    case fs::file_type::block: return "a block device";
    case fs::file_type::fifo: return "a FIFO (named pipe)";
    case fs::file_type::socket: return "a socket";
    default: return "not a regular file";
  }
}

}  // namespace

ImageObservation ObserveImage(const std::string& file) {
  ImageObservation image;
  image.file = file;
  std::error_code error;
  image.folder = fs::current_path(error).string();
  if (fs::is_symlink(fs::symlink_status(file, error))) image.link_target = fs::read_symlink(file, error).string();
  const fs::file_status status = fs::status(file, error);
  image.exists = !error && fs::exists(status);
  if (!image.exists) return image;
  image.kind = KindOf(status.type());
  // Only a regular file is opened: a device or a FIFO is no business of ours.
  if (image.kind.empty()) {
    image.size = fs::file_size(file, error);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      image.open_error = errno;
    } else {
      ::close(fd);
    }
  }
  return image;
}

namespace {

bool IsPermissionError(int error) { return error == EACCES || error == EPERM; }
bool IsGoneError(int error) { return error == ENOENT || error == ENODEV || error == ENXIO; }

// The first port whose last open failed in a way that matches.
const PortObservation* FirstWith(const std::vector<PortObservation>& ports, bool (*matches)(int)) {
  const auto it = std::ranges::find_if(ports, [matches](const PortObservation& p) { return matches(p.open_error); });
  return it == ports.end() ? nullptr : &*it;
}

std::string PathList(const std::vector<PortObservation>& ports) {
  std::string list;
  for (const PortObservation& p : ports) list += (list.empty() ? "" : ", ") + p.path + ModemLineNote(p);
  return list;
}

std::string ConnectionAdvice(const FailureObservation& seen) {
  const std::vector<PortObservation>& ports = seen.ports;
  if (ports.empty()) {
    if (seen.usb_without_port > 0) {
      return "The transmitter is on USB but has no serial port: load the cdc_acm driver (sudo modprobe cdc_acm) "
             "and plug it in again.";
    }
    return "No transmitter on USB (no device B6F2:0005 is plugged in): check the cable (a charge-only cable has no "
           "data lines) and plug it in again.";
  }
  const auto left = std::ranges::find_if(ports, &PortObservation::hung_up);
  if (left != ports.end()) {
    return std::string(kLeftUsb) + " while " + left->path + " was probed: check the cable and plug it in again.";
  }
  if (const PortObservation* p = FirstWith(ports, IsPermissionError)) {
    return "Permission denied on " + p->path +
           ": install the udev rule, see README (or add your user to the dialout group and log in again).";
  }
  if (const PortObservation* p = FirstWith(ports, [](int e) { return e == EBUSY; })) return InUseAdvice(*p, "");
  if (const PortObservation* p = FirstWith(ports, IsGoneError)) {
    return p->path + " does not exist (any more): check the cable and plug the transmitter in again.";
  }
  if (const PortObservation* p = FirstWith(ports, [](int e) { return e == ENOTTY; })) {
    return p->path + " is not a serial port.";
  }
  if (const PortObservation* p = FirstWith(ports, [](int e) { return e != 0; })) {
    return "Cannot open " + p->path + ": " + SystemErrorText(p->open_error) + ".";
  }
  const auto stuck = std::ranges::find_if(ports, &PortObservation::write_stuck);
  if (stuck != ports.end()) return "The transmitter on " + stuck->path + kStuck + kReplug + ".";
  return "The transmitter did not answer on " + PathList(ports) + ": " + kReplug + ".";
}

// Why a start, size or data frame went unacknowledged when it was not the
// transmitter's answer that was missing; empty otherwise. when: the moment
// the transmitter left, for the picture shown.
std::string LinkAdvice(const FailureObservation& seen, const char* when) {
  switch (seen.cause) {
    case FailureCause::NotTaken:
      return "The transmitter on " + seen.update_port.path + kStuck + "unplug it, plug it in again and flash it again.";
    case FailureCause::HungUp: return std::string(kLeftUsb) + " " + when + kFlashAgain;
    default: return {};
  }
}

// "1 of 49 blocks acknowledged (2 sent)": the acknowledged ones are on the
// transmitter; the one sent last may be lost on the way.
std::string BlocksText(const FailureObservation& seen) {
  return std::to_string(seen.blocks_acked) + " of " + std::to_string(seen.block_total) + " blocks acknowledged (" +
         std::to_string(seen.blocks_sent) + " sent)";
}

// While the watchdog shows "Programming Fail" the transfer goes on: pulling
// the cable now would cut a flash short that may still finish.
std::string ProgrammingAdvice(const FailureObservation& seen) {
  const std::string& port = seen.update_port.path;
  switch (seen.cause) {
    case FailureCause::WatchdogStall:
      return "No answer for " + std::to_string(kSystemTimerIntervalMs / 1000) +
             " s. The update goes on if it answers again. Keep the cable in.";
    case FailureCause::RequestTooLarge:
      return "The transmitter on " + port + " asked for " + std::to_string(seen.refused_request_length) +
             " bytes in one piece, more than a data frame carries (" + std::to_string(kMaxDataBytes) +
             "): the request was refused rather than send a clipped piece of firmware. This transmitter asks for "
             "something OsdFlash will not send, so flashing it again ends the same way.";
    case FailureCause::NotTaken:
    case FailureCause::HungUp: return LinkAdvice(seen, "during the transfer");
    default: break;
  }
  // Gone from the registry as well: it left, whatever the link saw.
  if (seen.ports.empty()) return std::string(kLeftUsb) + " during the transfer" + kFlashAgain;
  return "The transmitter on " + port + " stopped acknowledging the image: " + BlocksText(seen) +
         ": unplug it, plug it in again and flash it again; keep the cable in until \"Finished\".";
}

// "./x.bin in /home/me" for a relative name; an absolute name stands alone.
std::string Where(const ImageObservation& image) {
  if (fs::path(image.file).is_absolute() || image.folder.empty()) return image.file;
  return image.file + " in " + image.folder;
}

}  // namespace

std::string ImageFileAdvice(const ImageObservation& image) {
  if (!image.exists) {
    if (fs::path(image.file).is_absolute() || image.folder.empty()) return image.file + " not found.";
    return image.file + " not found in " + image.folder + ".";
  }
  if (!image.kind.empty()) {
    const std::string what =
        image.link_target.empty() ? image.kind : "a link to " + image.link_target + ", " + image.kind;
    return Where(image) + " is " + what + ", not an image file: put the image file there.";
  }
  if (IsPermissionError(image.open_error)) return "Permission denied reading " + Where(image) + ".";
  if (image.open_error != 0) return "Cannot read " + Where(image) + ": " + SystemErrorText(image.open_error) + ".";
  return Where(image) + " (" + std::to_string(image.size) +
         " bytes) was refused: " + (image.refusal.empty() ? "it could not be read whole" : image.refusal) +
         ". Get the image file again.";
}

bool IsFailurePicture(Indicator indicator) {
  switch (indicator) {
    case Indicator::ConnectionFailImage:
    case Indicator::COMOverImage:
    case Indicator::FileErrorImage:
    case Indicator::DeviceErrorImage:
    case Indicator::CommuFailImage:
    case Indicator::ProgramFailImage: return true;
    default: return false;
  }
}

FailureObservation ObserveFailure(Session& session, Indicator shown, const std::string& proc_root) {
  FailureObservation seen;
  seen.shown = shown;
  seen.cause = session.Cause;
  seen.refused_request_length = session.RefusedRequestLength;
  for (const int32_t port : RegisteredPorts(session.Devices)) {
    seen.ports.push_back(ObservePort(session.Kit, port, proc_root));
  }
  seen.update_port = ObservePort(session.Kit, session.ComPortNo, proc_root);
  seen.image = ObserveImage(session.ImageFile);
  seen.image.refusal = ImageRefusalText(session.ImageScan);
  seen.image_length = session.ImageLength;
  seen.blocks_sent = session.BlocksSent;
  seen.blocks_acked = session.BlocksAcked;
  seen.block_total = session.BlockTotal;
  return seen;
}

std::string FailureAdvice(const FailureObservation& seen) {
  const std::string& port = seen.update_port.path;
  switch (seen.shown) {
    case Indicator::ConnectionFailImage: return ConnectionAdvice(seen);
    case Indicator::COMOverImage:
      return "The transmitter is on " + port +
             ", a port number above 200: unplug other USB serial devices, then plug the transmitter in again.";
    case Indicator::FileErrorImage: return ImageFileAdvice(seen.image);
    case Indicator::DeviceErrorImage:
      if (const std::string link = LinkAdvice(seen, "before it acknowledged the start"); !link.empty()) return link;
      if (seen.update_port.open_error == EBUSY) return InUseAdvice(seen.update_port, " since the transmitter answered");
      if (IsGoneError(seen.update_port.open_error)) {
        return std::string(kLeftUsb) + " after it answered (" + port + " is gone)" + kFlashAgain;
      }
      if (seen.update_port.open_error != 0) {
        return "Cannot open " + port +
               " again after the transmitter answered: " + SystemErrorText(seen.update_port.open_error) + ".";
      }
      return "The transmitter on " + port + ModemLineNote(seen.update_port) +
             " did not acknowledge the start of the update: " + kReplug + ".";
    case Indicator::CommuFailImage:
      if (const std::string link = LinkAdvice(seen, "before it acknowledged the image size"); !link.empty()) {
        return link;
      }
      return "The transmitter on " + port + " did not acknowledge the image size (" +
             std::to_string(seen.image_length) + " bytes): " + kReplug + ".";
    case Indicator::ProgramFailImage: return ProgrammingAdvice(seen);
    default: return {};
  }
}

}  // namespace osdflash
