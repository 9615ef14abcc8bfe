#pragma once

#include <array>
#include <cstdint>

namespace osdflash {

// Cuts frames out of the bytes read from the port, one byte at a time. Holds
// no port and no clock: its user feeds it what each poll brought.
class FrameAssembler {
 public:
  static constexpr int kCapacity = 256;  // the longest frame the host receives

  enum class Outcome { NoFrame, ValidFrame, ChecksumFailure };

  // Forget any partial frame; the next byte is looked at as a possible start byte.
  void Restart();

  // After ValidFrame or ChecksumFailure the frame stays readable through
  // Assembly() and Length() until the next Feed; the assembler has already
  // restarted itself for that next byte.
  Outcome Feed(uint8_t byte);

  // The assembly buffer: the frame just reported sits at its start. Byte 3 is
  // the code; the payload runs from byte 4 to byte FrameLength() - 4.
  const std::array<uint8_t, kCapacity>& Assembly() const { return assembly_; }
  uint8_t Code() const { return assembly_[3]; }
  // Length of the frame just reported.
  uint16_t FrameLength() const { return frame_length_; }

  // Bytes held; 0 while hunting for a start byte.
  int32_t Count() const { return count_; }
  // The length field of the frame being assembled; 0 while not yet known.
  uint16_t ExpectedLength() const { return expected_length_; }

 private:
  std::array<uint8_t, kCapacity> assembly_{};
  int32_t count_ = 0;
  uint16_t expected_length_ = 0;
  uint16_t frame_length_ = 0;
};

}  // namespace osdflash
