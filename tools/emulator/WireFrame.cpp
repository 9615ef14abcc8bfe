/*
 * Encodes the device's frames and cuts the host's byte stream into frames. A frame is '$', the
 * whole frame's length in two little-endian bytes, a code, the payload, an XOR checksum and CR LF.
 * WireFrameReader keeps unused bytes in pending_ between Feed calls. It turns them into events in
 * stream order, and a frame cut across reads completes on a later call.
 */
#include "tools/emulator/WireFrame.h"

#include <algorithm>
#include <cstdio>

namespace osdflash::emulator {
namespace {

constexpr uint8_t kStartByte = '$';
// Start byte, two length bytes, code, checksum, CR and LF: 7 bytes with no payload.
constexpr size_t kShortestFrame = 7;

uint8_t XorOf(std::span<const uint8_t> bytes) {
  uint8_t x = 0;
  for (uint8_t b : bytes) x ^= b;
  return x;
}

}  // namespace

const char* CodeName(uint8_t frame_code) {
  switch (frame_code) {
    case code::kHostAck: return "fcHostAck";
    case code::kDeviceAck: return "fcDeviceAck";
    case code::kStart: return "fcStart";
    case code::kImageSize: return "fcImageSize";
    case code::kDataRequest: return "fcDataRequest";
    case code::kData: return "fcData";
    case code::kDone: return "fcDone";
    case code::kProbe: return "fcProbe";
    case code::kDeviceInfo: return "fcDeviceInfo";
  }
  // The returned pointer stays good until this thread names another unknown code; 0x84 gives
  // "0x84".
  static thread_local char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", frame_code);
  return hex;
}

std::vector<uint8_t> EncodeFrame(uint8_t frame_code, std::span<const uint8_t> payload) {
  // Example: the 11-byte device-info payload gives an 18-byte frame.
  const size_t length = payload.size() + kShortestFrame;
  std::vector<uint8_t> frame;
  frame.reserve(length);
  frame.push_back(kStartByte);
  frame.push_back(static_cast<uint8_t>(length));
  frame.push_back(static_cast<uint8_t>(length >> 8));
  frame.push_back(frame_code);
  frame.insert(frame.end(), payload.begin(), payload.end());
  // The XOR covers everything pushed so far, from the start byte to the last payload byte.
  frame.push_back(XorOf(frame));
  frame.push_back('\r');
  frame.push_back('\n');
  return frame;
}

std::vector<WireFrameReader::Event> WireFrameReader::Feed(std::span<const uint8_t> bytes) {
  using Kind = Event::Kind;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  std::vector<Event> events;
  size_t at = 0;
  while (at < pending_.size()) {
    // Every byte up to the next '$', or to the end, is reported as one StrayBytes event.
    if (pending_[at] != kStartByte) {
      const auto start = std::find(pending_.begin() + static_cast<ptrdiff_t>(at), pending_.end(), kStartByte);
      const size_t skip_to = static_cast<size_t>(start - pending_.begin());
      events.push_back({Kind::StrayBytes, {pending_.begin() + static_cast<ptrdiff_t>(at), start}});
      at = skip_to;
      continue;
    }
    // The length is not known until the start byte and both length bytes are here; wait for more.
    if (pending_.size() - at < 3) break;
    const size_t length = pending_[at + 1] | (pending_[at + 2] << 8);
    if (length < kShortestFrame) {
      // Not a frame; look for the next start byte after this one.
      events.push_back(
          {Kind::BadLength,
           {pending_.begin() + static_cast<ptrdiff_t>(at), pending_.begin() + static_cast<ptrdiff_t>(at + 3)}});
      // Only the start byte is skipped, so a '$' among the length bytes can still begin a frame.
      at += 1;
      continue;
    }
    // A frame not yet complete waits in pending_ for the next Feed.
    if (pending_.size() - at < length) break;
    std::vector<uint8_t> frame(pending_.begin() + static_cast<ptrdiff_t>(at),
                               pending_.begin() + static_cast<ptrdiff_t>(at + length));
    if (frame[length - 2] != '\r' || frame[length - 1] != '\n') {
      events.push_back({Kind::BadTrailer, std::move(frame)});
      at += 1;  // resynchronise on the next start byte
      continue;
    }
    // The checksum covers every byte before it, length - 3 bytes.
    const bool sum_ok = XorOf(std::span(frame).first(length - 3)) == frame[length - 3];
    events.push_back({sum_ok ? Kind::Frame : Kind::ChecksumFailure, std::move(frame)});
    at += length;
  }
  // Only consumed bytes are dropped; a partial frame stays at the front.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(at));
  return events;
}

}  // namespace osdflash::emulator
