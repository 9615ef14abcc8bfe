/*
 * Feeds port bytes one at a time through a cycle: hunt for the start byte, read the length, then
 * wait for that many bytes. A completed frame is checked by its CR LF trailer, then by its
 * checksum. The run-feeding overload stops at the first completed frame, so any later bytes stay
 * with the caller.
 */
#include "link/FrameAssembler.h"

#include <span>

#include "link/Frame.h"

namespace osdflash {

void FrameAssembler::Restart() {
  count_ = 0;
  expected_length_ = 0;
}

FrameAssembler::Fed FrameAssembler::Feed(std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const Outcome outcome = Feed(bytes[i]);
    if (outcome != Outcome::NoFrame) return {outcome, i + 1};
  }
  return {Outcome::NoFrame, bytes.size()};
}

FrameAssembler::Outcome FrameAssembler::Feed(uint8_t byte) {
  if (count_ == 0 && byte != kFrameStartByte) return Outcome::NoFrame;
  if (count_ == kCapacity) {
    // A wrong trailer or an impossible length filled the assembly: drop it and
    // hunt again from this byte.
    Restart();
    if (byte != kFrameStartByte) return Outcome::NoFrame;
  }
  assembly_[count_++] = byte;
  // A length field below 3 or above kCapacity never equals count_, so bytes fill the assembly
  // until the capacity restart above drops them.
  if (count_ == 3) expected_length_ = static_cast<uint16_t>(assembly_[1] + 256 * assembly_[2]);
  if (expected_length_ == 0 || expected_length_ != count_) return Outcome::NoFrame;

  const int length = count_;
  if (assembly_[length - 1] != 0x0A || assembly_[length - 2] != 0x0D) return Outcome::NoFrame;
  frame_length_ = expected_length_;
  // Restart clears only the counters, so the frame stays in assembly_ for the checksum below and
  // for the accessors.
  Restart();
  const uint8_t checksum = FrameChecksum(std::span(assembly_).first(length - 3));
  return checksum == assembly_[length - 3] ? Outcome::ValidFrame : Outcome::ChecksumFailure;
}

}  // namespace osdflash
