#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace osdflash {

// A frame on the device link: 0x24, the whole frame's length L (16-bit
// little-endian), the code, the payload, an XOR checksum over bytes 0..L-4,
// then CR LF.
enum FrameCode : uint8_t {
  fcHostAck = 0x81,
  fcDeviceAck = 0x82,
  fcStart = 0x83,
  fcImageSize = 0x85,
  fcDataRequest = 0x86,
  fcData = 0x87,
  fcDone = 0x88,
  fcProbe = 0x89,
  fcDeviceInfo = 0x8B,
};

inline constexpr uint8_t kFrameStartByte = 0x24;
inline constexpr size_t kFrameOverhead = 7;  // start, length (2), code, checksum, CR, LF

// XOR of the bytes, starting from 0.
uint8_t FrameChecksum(std::span<const uint8_t> bytes);

// Writes the frame for code and payload to the start of out and returns its
// length, or 0 (nothing written) when it does not fit out or a 16-bit length.
size_t BuildFrame(uint8_t code, std::span<const uint8_t> payload, std::span<uint8_t> out);

}  // namespace osdflash
