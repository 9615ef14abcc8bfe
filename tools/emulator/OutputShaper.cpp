/*
 * Turns the device's writes into timed wire segments. Write gives each frame a running index, and
 * for indexes the options pick it adds junk or a stray frame in front, flips the checksum byte, or
 * cuts the frame into pieces with pauses; it logs every piece as it builds it. Schedule then gives
 * each piece a due time. tail_ keeps each segment from falling due before an earlier one. With USB
 * packets on, it cuts each piece into 64-byte packets at least a millisecond apart. The generator
 * is seeded from the options, so the same seed gives the same junk.
 */
#include "tools/emulator/OutputShaper.h"

#include <algorithm>

#include "tools/emulator/WireFrame.h"

namespace osdflash::emulator {
namespace {

// With usb_packets on, a write longer than this is cut into packets and so does not count as
// whole.
constexpr size_t kUsbPacketSize = 64;
// Least gap between two USB packets, across writes as well as within one.
constexpr auto kUsbFramePeriod = std::chrono::milliseconds(1);

// Every entry made here is the device's (from_host false); frame says whether the bytes are a
// clean frame.
LogEntry DeviceEntry(Clock::time_point at, std::vector<uint8_t> bytes, std::string what, bool frame) {
  return {at, false, std::move(bytes), std::move(what), frame};
}

}  // namespace

// options_ is a reference, so the options must outlive the shaper.
OutputShaper::OutputShaper(const EmulatorOptions& options) : options_(options), rng_(options.seed) {}

std::vector<uint8_t> OutputShaper::Junk() {
  // 255 values, shifted past '$' below: v = 36 becomes 37 and v = 254 becomes 255, so every byte
  // but '$' can appear.
  std::uniform_int_distribution<int> value(0, 254);
  std::vector<uint8_t> junk(static_cast<size_t>(options_.junk_bytes));
  for (auto& b : junk) {
    // Never a start byte: noise that looks like the head of a long frame would
    // swallow the real frames behind it, which is a different fault.
    const int v = value(rng_);
    b = static_cast<uint8_t>(v >= '$' ? v + 1 : v);
  }
  return junk;
}

std::pair<std::vector<uint8_t>, std::string> OutputShaper::Stray() const {
  switch (options_.stray_kind) {
    case StrayKind::LateAck: {
      const uint8_t start_echo[] = {code::kStart};
      return {EncodeFrame(code::kDeviceAck, start_echo), "stray fcDeviceAck(fcStart)"};
    }
    case StrayKind::DeviceInfo: return {EncodeFrame(code::kDeviceInfo, kDeviceInfoPayload), "stray fcDeviceInfo"};
    case StrayKind::Spoiled: {
      auto frame = EncodeFrame(code::kDeviceInfo, kDeviceInfoPayload);
      // The byte third from the end is the checksum, before CR LF, so the frame keeps its shape
      // and length but fails its check.
      frame[frame.size() - 3] ^= 0xA5;
      return {frame, "stray spoiled fcDeviceInfo"};
    }
    // An empty payload gives the shortest frame, 7 bytes.
    case StrayKind::ShortRequest: return {EncodeFrame(code::kDataRequest, {}), "stray short fcDataRequest"};
  }
  // Reached only for a value outside the enumerators: no bytes and an empty name.
  return {};
}

bool OutputShaper::Write(const std::vector<OutgoingFrame>& frames, Clock::time_point now, std::deque<Segment>& queue,
                         std::vector<LogEntry>& log) {
  // Bytes build up in the last piece; only a split opens a new one. The first piece has no delay.
  std::vector<Piece> pieces(1);
  bool whole = true;
  for (const OutgoingFrame& outgoing : frames) {
    // The index runs across all writes, so the options pick frames by their place in the whole
    // dialogue.
    const int index = next_index_++;
    whole = whole && !options_.garbled.Matches(index) && !options_.split.Matches(index);
    if (options_.junk.Matches(index)) {
      auto junk = Junk();
      log.push_back(DeviceEntry(now, junk, "junk", false));
      pieces.back().bytes.insert(pieces.back().bytes.end(), junk.begin(), junk.end());
    }
    if (options_.stray.Matches(index)) {
      auto [stray, what] = Stray();
      // A spoiled stray is logged as no frame, so its Code() reads 0.
      log.push_back(DeviceEntry(now, stray, what, options_.stray_kind != StrayKind::Spoiled));
      pieces.back().bytes.insert(pieces.back().bytes.end(), stray.begin(), stray.end());
    }
    std::vector<uint8_t> bytes = outgoing.bytes;
    std::string what = outgoing.what;
    if (options_.garbled.Matches(index)) {
      // Needs at least 3 bytes. Frames from EncodeFrame have at least 7.
      bytes[bytes.size() - 3] ^= 0xA5;
      what = "garbled " + what;
    }
    log.push_back(DeviceEntry(now, bytes, what, !options_.garbled.Matches(index)));
    if (!options_.split.Matches(index)) {
      pieces.back().bytes.insert(pieces.back().bytes.end(), bytes.begin(), bytes.end());
      continue;
    }
    // Capped at the frame's size so that no piece is empty.
    const size_t count = std::min<size_t>(static_cast<size_t>(options_.split_pieces), bytes.size());
    for (size_t i = 0; i < count; ++i) {
      // Example: 10 bytes in 3 pieces gives the ranges 0–3, 3–6 and 6–10.
      const size_t from = bytes.size() * i / count;
      const size_t to = bytes.size() * (i + 1) / count;
      if (i > 0) pieces.push_back({{}, options_.split_pause_ms});
      pieces.back().bytes.insert(pieces.back().bytes.end(), bytes.begin() + static_cast<ptrdiff_t>(from),
                                 bytes.begin() + static_cast<ptrdiff_t>(to));
    }
  }
  // Not whole either if the one piece is longer than a USB packet, since Schedule would cut it.
  whole = whole && pieces.size() == 1 && (!options_.usb_packets || pieces[0].bytes.size() <= kUsbPacketSize);
  Schedule(std::move(pieces), now, queue);
  return whole;
}

void OutputShaper::WriteRaw(std::vector<uint8_t> bytes, Clock::time_point now, std::deque<Segment>& queue,
                            std::vector<LogEntry>& log) {
  // Logged as no frame even if the bytes happen to form one.
  log.push_back(DeviceEntry(now, bytes, "raw bytes", false));
  std::vector<Piece> pieces(1);
  pieces.back().bytes = std::move(bytes);
  Schedule(std::move(pieces), now, queue);
}

void OutputShaper::Schedule(std::vector<Piece> pieces, Clock::time_point now, std::deque<Segment>& queue) {
  for (Piece& piece : pieces) {
    // A piece falls due after now and after the last segment queued, plus its pause. Example:
    // tail_ 5 ms ahead of now and a 30 ms pause give 35 ms after now.
    tail_ = std::max(now, tail_) + std::chrono::milliseconds(piece.delay_ms);
    // An empty piece, as from a write of no frames, queues nothing.
    if (piece.bytes.empty()) continue;
    if (!options_.usb_packets) {
      queue.push_back({std::move(piece.bytes), tail_});
      continue;
    }
    for (size_t from = 0; from < piece.bytes.size(); from += kUsbPacketSize) {
      const size_t to = std::min(piece.bytes.size(), from + kUsbPacketSize);
      // Example: a 150-byte piece becomes 3 packets due at tail_, +1 ms and +2 ms, unless an
      // earlier packet pushes them later.
      last_packet_ = std::max(tail_, last_packet_ + kUsbFramePeriod);
      // The next piece then starts after this packet.
      tail_ = last_packet_;
      queue.push_back(
          {{piece.bytes.begin() + static_cast<ptrdiff_t>(from), piece.bytes.begin() + static_cast<ptrdiff_t>(to)},
           last_packet_});
    }
  }
}

}  // namespace osdflash::emulator
