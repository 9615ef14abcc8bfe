#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "port/PortHolders.h"
#include "port/SerialPorts.h"
#include "update/FailureCause.h"
#include "update/StatusDisplay.h"

namespace osdflash {

struct Session;

// One of the transmitter's ports as the serial kit last found it.
struct PortObservation {
  int32_t port = 0;
  std::string path;                   // the device node the kit opens for it
  int open_error = 0;                 // errno of its last failed open; 0 when it opened
  int modem_error = 0;                // errno of raising its DTR and RTS lines at that open; 0 when they rose
  bool write_stuck = false;           // a write to it ran out of its bound since it was opened
  bool hung_up = false;               // it hung up since it was opened: the transmitter left USB
  std::vector<PortHolder> holders{};  // for a port in use: who holds it, where /proc or a lock file tells
  // For a port not opened because a close of it still ran: whose, and for
  // this program's own, the longest until it is free (-1: until the
  // transmitter leaves USB), as the kit reports them.
  PortClosing closing = PortClosing::No;
  int free_in_ms = 0;
};

// The image file as the file system shows it.
struct ImageObservation {
  std::string file;    // as the session names it
  std::string folder;  // the working folder a relative name is read from
  bool exists = false;
  // What the name leads to when that is not a regular file: "a folder", "a
  // character device", "a FIFO (named pipe)", ...; empty for a regular file.
  std::string kind{};
  std::string link_target{};  // where the name points when it is a symbolic link
  uintmax_t size = 0;
  int open_error = 0;  // errno of opening it for reading; 0 when it opens
  // Why the update's reading refused it ("it holds no firmware: ..."); empty
  // when it did not, or could not read it.
  std::string refusal{};
};

// Looks at the image file as the file system shows it; reads none of it.
ImageObservation ObserveImage(const std::string& file);

// What "File Error" tells the user about that file.
std::string ImageFileAdvice(const ImageObservation& image);

// What can be seen after an update failed, without asking the device again.
struct FailureObservation {
  Indicator shown = Indicator::ConnectionFailImage;  // the failure picture on screen
  FailureCause cause = FailureCause::None;           // what the update recorded as the reason
  int32_t refused_request_length = 0;                // for RequestTooLarge
  // The transmitter's ports that the device registry names now (a fresh sysfs
  // scan with the sysfs registry), with the kit's last open error of each.
  std::vector<PortObservation> ports;
  PortObservation update_port;  // the port the update used last (ComPortNo)
  ImageObservation image;
  int32_t image_length = 0;
  int32_t blocks_sent = 0;
  int32_t blocks_acked = 0;
  int32_t block_total = 0;
  // Transmitters seen on the USB bus without a serial port, where the caller
  // has looked (the kit and registry cannot tell).
  int usb_without_port = 0;
};

// Looks at what the failed update left behind: the registry's ports for the
// transmitter, the kit's reports of them, the processes that hold a port in
// use (below proc_root), the image file. Changes nothing the update relies on.
FailureObservation ObserveFailure(Session& session, Indicator shown, const std::string& proc_root = "/proc");

// What the user can do about the failure, as one or two sentences; empty
// when the cause cannot be told from the observation.
std::string FailureAdvice(const FailureObservation& observation);

// The failure picture among the shown ones, if any: false for progress,
// "Connected" and "Finished".
bool IsFailurePicture(Indicator indicator);

}  // namespace osdflash
