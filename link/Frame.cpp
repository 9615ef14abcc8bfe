/*
 * Builds outgoing device-link frames into a caller's buffer and computes the XOR checksum, which
 * the frame assembler also uses to check incoming frames.
 */
#include "link/Frame.h"

#include <algorithm>

namespace osdflash {

uint8_t FrameChecksum(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum ^= b;
  return sum;
}

size_t BuildFrame(uint8_t code, std::span<const uint8_t> payload, std::span<uint8_t> out) {
  const size_t length = payload.size() + kFrameOverhead;
  if (length > out.size() || length > 0xFFFF) return 0;
  out[0] = kFrameStartByte;
  out[1] = static_cast<uint8_t>(length & 0xFF);
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = code;
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  // Example: a one-byte payload gives length 8, so the checksum sits at byte 5 and covers bytes 0
  // to 4.
  const size_t checksum_at = length - 3;
  out[checksum_at] = FrameChecksum(out.first(checksum_at));
  out[length - 2] = 0x0D;
  out[length - 1] = 0x0A;
  return length;
}

}  // namespace osdflash
