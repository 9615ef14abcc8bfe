#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace osdflash {

// Cuts frames out of the bytes read from the port. Holds no port and no
// clock: its user feeds it what each poll brought.
class FrameAssembler {
 public:
  static constexpr int kCapacity = 256;  // the longest frame the host receives

  enum class Outcome { NoFrame, ValidFrame, ChecksumFailure };

  // What feeding a run of bytes came to: the first frame completed (valid or
  // not) and the bytes taken up to and including its last one; NoFrame with
  // every byte taken when none was completed.
  struct Fed {
    Outcome outcome;
    size_t consumed;
  };

  // Forget any partial frame; the next byte is looked at as a possible start byte.
  void Restart();

  // Feeds bytes until a frame is completed; the bytes after it are left for
  // the next call.
  Fed Feed(std::span<const uint8_t> bytes);

  // Feeds one byte. After ValidFrame or ChecksumFailure the frame stays
  // readable through the accessors below until the next Feed; the assembler
  // has already restarted itself for that next byte.
  Outcome Feed(uint8_t byte);

  // The assembly buffer: the frame just reported sits at its start. Byte 3 is
  // the code; the payload runs from byte 4 to byte FrameLength() - 4.
  const std::array<uint8_t, kCapacity>& Assembly() const { return assembly_; }
  uint8_t Code() const { return assembly_[3]; }
  // Length of the frame just reported.
  uint16_t FrameLength() const { return frame_length_; }
  // The frame just reported, whole.
  std::span<const uint8_t> Frame() const { return std::span(assembly_).first(frame_length_); }
  // The first payload byte: in an fcDeviceAck, the code it acknowledges. Read
  // whatever the frame's length, as the byte behind the code.
  uint8_t EchoedCode() const { return assembly_[4]; }
  // An fcDataRequest's four payload bytes p0 p1 p2 p3, and the number of
  // image bytes they request (p2 + 256 p3). Meaningful only in a frame long
  // enough to carry them.
  std::span<const uint8_t, 4> RequestHead() const { return std::span(assembly_).subspan<4, 4>(); }
  uint16_t RequestedLength() const { return static_cast<uint16_t>(assembly_[6] + 256 * assembly_[7]); }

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
