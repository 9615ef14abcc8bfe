#pragma once

// The transmitter's side of the serial framing, written apart from the host's
// link code on purpose: a mistake shared by both ends would cancel itself out
// in every test that runs one against the other.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace osdflash::emulator {

// Frame codes as the transmitter knows them.
namespace code {
inline constexpr uint8_t kHostAck = 0x81;
inline constexpr uint8_t kDeviceAck = 0x82;
inline constexpr uint8_t kStart = 0x83;
inline constexpr uint8_t kImageSize = 0x85;
inline constexpr uint8_t kDataRequest = 0x86;
inline constexpr uint8_t kData = 0x87;
inline constexpr uint8_t kDone = 0x88;
inline constexpr uint8_t kProbe = 0x89;
inline constexpr uint8_t kDeviceInfo = 0x8B;
}  // namespace code

// What the emulated transmitter tells about itself in an fcDeviceInfo frame:
// model, firmware version and hardware revision. The host does not read it.
inline constexpr std::array<uint8_t, 11> kDeviceInfoPayload = {'V', 'T', 'X', '-', 'O', 'S', 'D', 1, 2, 0, 5};

// Name of a frame code for logs and verdicts ("fcStart"), or its hex value.
const char* CodeName(uint8_t frame_code);

// '$', length (whole frame, little-endian), code, payload, XOR of everything
// before it, CR LF.
std::vector<uint8_t> EncodeFrame(uint8_t frame_code, std::span<const uint8_t> payload);

// A frame taken off the wire with its raw bytes.
struct WireFrame {
  std::vector<uint8_t> bytes;

  uint8_t Code() const { return bytes[3]; }
  std::span<const uint8_t> Payload() const { return std::span(bytes).subspan(4, bytes.size() - 7); }
};

// Cuts the host's frames out of the byte stream. Unlike the host's receiver it
// takes frames of any length its length field gives (data frames run to
// thousands of bytes) and it reports everything that is not a clean frame,
// since a host has no business sending such bytes.
class WireFrameReader {
 public:
  struct Event {
    enum class Kind { Frame, ChecksumFailure, BadTrailer, BadLength, StrayBytes } kind;
    std::vector<uint8_t> bytes;  // the frame, or the bytes that were skipped
  };

  // Appends bytes and returns every event they complete, in order.
  std::vector<Event> Feed(std::span<const uint8_t> bytes);

  // Bytes held towards a frame not yet complete.
  size_t Pending() const { return pending_.size(); }

 private:
  std::vector<uint8_t> pending_;
};

}  // namespace osdflash::emulator
