// Feeds arbitrary bytes to the receive assembler and checks, after every
// byte, what must hold whatever arrives on the wire: what it reports is a
// well-formed frame made of the bytes that arrived last, and every frame with
// a right trailer that starts while it hunts is reported, when its last byte
// arrives and not before.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/Frame.h"
#include "link/FrameAssembler.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/SeededInput.h"

namespace {

using osdflash::FrameAssembler;
using Outcome = FrameAssembler::Outcome;

std::vector<uint8_t> Frame(std::mt19937_64& rng, uint8_t code, size_t payload_size) {
  std::vector<uint8_t> frame = {0x24, static_cast<uint8_t>(payload_size + 7),
                                static_cast<uint8_t>((payload_size + 7) >> 8), code};
  for (size_t i = 0; i < payload_size; ++i) frame.push_back(static_cast<uint8_t>(rng()));
  uint8_t sum = 0;
  for (uint8_t b : frame) sum ^= b;
  frame.insert(frame.end(), {sum, 0x0D, 0x0A});
  return frame;
}

// Where the frame that starts at data[start] ends (one past its last byte),
// when the input holds all of it with a right trailer and the assembly can
// hold it; 0 otherwise.
size_t IntactFrameEnd(const uint8_t* data, size_t size, size_t start) {
  if (data[start] != 0x24 || size - start < 3) return 0;
  const size_t length = data[start + 1] | (data[start + 2] << 8);
  if (length < 5 || length > static_cast<size_t>(FrameAssembler::kCapacity) || size - start < length) return 0;
  const size_t end = start + length;
  return data[end - 2] == 0x0D && data[end - 1] == 0x0A ? end : 0;
}

}  // namespace

namespace osdflash::fuzz {

// Frames and near-frames strung together with junk, so that valid frames,
// checksum failures, wrong trailers, impossible lengths and full assemblies
// all turn up often; and data requests, among them sound frames that carry
// fewer than the four bytes a request needs.
std::vector<uint8_t> SeededInput(std::mt19937_64& rng) {
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
  auto any_code = [&] { return static_cast<uint8_t>(rng()); };
  std::vector<uint8_t> input;
  for (int pieces = pick(1, 8); pieces > 0; --pieces) {
    std::vector<uint8_t> piece;
    switch (pick(0, 6)) {
      case 0: piece = Frame(rng, any_code(), static_cast<size_t>(pick(0, 20))); break;
      case 1: piece = Frame(rng, any_code(), static_cast<size_t>(pick(21, 260))); break;
      case 2:
        piece = Frame(rng, any_code(), static_cast<size_t>(pick(0, 20)));
        piece[piece.size() - static_cast<size_t>(pick(1, 3))] ^= static_cast<uint8_t>(pick(1, 255));
        break;
      case 3:
        piece = {0x24, static_cast<uint8_t>(pick(0, 8)), static_cast<uint8_t>(pick(0, 1) ? 0 : pick(1, 255))};
        break;
      case 4:
        for (int i = pick(1, 300); i > 0; --i) piece.push_back(static_cast<uint8_t>(rng()));
        break;
      case 5: piece = Frame(rng, osdflash::fcDataRequest, static_cast<size_t>(pick(0, 4))); break;
      default:
        for (int i = pick(1, 10); i > 0; --i) piece.push_back(pick(0, 1) ? 0x24 : static_cast<uint8_t>(rng()));
    }
    input.insert(input.end(), piece.begin(), piece.end());
  }
  return input;
}

}  // namespace osdflash::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FrameAssembler assembler;
  std::vector<uint8_t> fed;
  int previous = 0;
  size_t intact_end = 0;  // one past the last byte of the intact frame being assembled; 0: none
  for (size_t i = 0; i < size; ++i) {
    const uint8_t byte = data[i];
    // Hunting, or about to drop a full assembly and hunt from this byte.
    if (previous == 0 || previous == FrameAssembler::kCapacity) intact_end = IntactFrameEnd(data, size, i);
    const Outcome outcome = assembler.Feed(byte);
    fed.push_back(byte);
    const int count = assembler.Count();

    FUZZ_CHECK(count >= 0 && count <= FrameAssembler::kCapacity);
    // One more byte held, or back to hunting, or a full assembly dropped for
    // the start byte that came next.
    FUZZ_CHECK(count == previous + 1 || count == 0 || (count == 1 && previous == FrameAssembler::kCapacity));
    if (count > 0) FUZZ_CHECK(assembler.Assembly()[0] == 0x24);
    if (count >= 3) {
      FUZZ_CHECK(assembler.ExpectedLength() == (assembler.Assembly()[1] | (assembler.Assembly()[2] << 8)));
    }
    if (outcome == Outcome::NoFrame && count == 0) FUZZ_CHECK(byte != 0x24);

    if (outcome != Outcome::NoFrame) {
      const auto& frame = assembler.Assembly();
      const size_t length = assembler.FrameLength();
      FUZZ_CHECK(count == 0 && assembler.ExpectedLength() == 0);
      FUZZ_CHECK(length >= 5 && length <= static_cast<size_t>(FrameAssembler::kCapacity));
      FUZZ_CHECK(length == static_cast<size_t>(frame[1] | (frame[2] << 8)));
      FUZZ_CHECK(frame[0] == 0x24 && frame[length - 2] == 0x0D && frame[length - 1] == 0x0A);
      uint8_t sum = 0;
      for (size_t k = 0; k + 3 < length; ++k) sum ^= frame[k];
      FUZZ_CHECK((sum == frame[length - 3]) == (outcome == Outcome::ValidFrame));
      // The frame reported is exactly the bytes that arrived last.
      FUZZ_CHECK(fed.size() >= length && std::equal(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length),
                                                    fed.end() - static_cast<std::ptrdiff_t>(length)));
    }
    if (intact_end != 0) {
      // An intact frame is reported when its last byte arrives, and not before.
      FUZZ_CHECK((outcome != Outcome::NoFrame) == (i + 1 == intact_end));
      if (i + 1 == intact_end) intact_end = 0;
    }
    previous = count;
  }
  return 0;
}
