#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "image/ImageFile.h"
#include "link/DeviceLink.h"
#include "port/SerialPorts.h"
#include "update/FailureCause.h"

namespace osdflash {

class Registry;
class StatusDisplay;
class Host;
class UpdateTrace;

inline constexpr int32_t kBlockSize = 2048;
// The blocks an image of data_bytes is sent in, the last one short.
constexpr int32_t BlockCount(int32_t data_bytes) { return (data_bytes + kBlockSize - 1) / kBlockSize; }
inline constexpr int32_t kDataPayloadSize = 2560;
inline constexpr const char* kImageFileName = "./OSDControllerImageFile_V1.3.bin";

// Everything one update works on: the device's port, the image, the link's
// buffers, the window's flags, and the collaborators that stand for the
// platform. Whoever runs an update owns one; several can run side by side.
struct Session {
  Session(SerialPorts& kit, Registry& registry, StatusDisplay& display, Host& host)
      : Kit(kit), Devices(registry), Display(display), Platform(host) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  SerialPorts& Kit;
  Registry& Devices;
  StatusDisplay& Display;
  Host& Platform;
  // The image file, relative to the working folder.
  std::string ImageFile = kImageFileName;

  int32_t ComPortNo = 0;
  uint8_t DeviceConnected = 0;
  uint8_t ComPortOverflow = 0;

  std::array<uint8_t, kImageCapacity> ImageData{};
  int32_t ImageLength = 0;
  int32_t BlockTotal = 0;
  int32_t ImageReadPos = 0;
  int32_t BlocksSent = 0;
  // Data frames the transmitter acknowledged; BlocksSent counts them as sent.
  int32_t BlocksAcked = 0;
  // How the last reading of ImageFile went, refused or not.
  ImageReading ImageScan;

  std::array<uint8_t, kDataPayloadSize> DataPayload{};
  // The port ComPortNo names, for the command exchange; its buffers and outcome.
  KitChannel Channel = Kit.Channel(ComPortNo);
  DeviceLink Link{Channel, Platform, CloseRequested};

  // Why the failure picture shows; the bytes of a refused data request.
  FailureCause Cause = FailureCause::None;
  int32_t RefusedRequestLength = 0;
  // A "PortName" that is no number stopped the click's search: the error the
  // user is told ("'1A' is not a valid integer value"); empty otherwise.
  std::string ConvertFailure;

  // The window's flags.
  uint8_t CloseRequested = 0;
  uint8_t UpdateEnabled = 1;
  uint8_t TransferFailed = 0;
  uint8_t WatchdogKicked = 0;

  // Where the watchdog's ticks go for a wire trace; none when null. The
  // link's exchanges have a trace of their own, Link.Trace.
  UpdateTrace* Trace = nullptr;
};

}  // namespace osdflash
