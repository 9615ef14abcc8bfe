/*
 * Checks BuildFrame byte for byte against hand-written frames. It then feeds each of those frames,
 * one byte at a time, to a FrameAssembler, which must end on a valid frame with the same code and
 * the full length. A last test checks that BuildFrame refuses a buffer one byte too short and
 * writes nothing into it.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "link/Frame.h"
#include "link/FrameAssembler.h"

namespace osdflash {
namespace {

// One frame given both as code plus payload and as its complete bytes, so a single table serves
// both the builder and the assembler tests.
struct ExampleFrame {
  const char* name;
  uint8_t code;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> bytes;
};

// clang-format off
const ExampleFrame kExamples[] = {
    {"probe", fcProbe, {}, {0x24, 0x07, 0x00, 0x89, 0xAA, 0x0D, 0x0A}},
    {"start", fcStart, {}, {0x24, 0x07, 0x00, 0x83, 0xA0, 0x0D, 0x0A}},
    {"host ack of a data request", fcHostAck, {0x86}, {0x24, 0x08, 0x00, 0x81, 0x86, 0x2B, 0x0D, 0x0A}},
    {"host ack of done", fcHostAck, {0x88}, {0x24, 0x08, 0x00, 0x81, 0x88, 0x25, 0x0D, 0x0A}},
    {"image size 51200", fcImageSize, {0x00, 0xC8, 0x00, 0x00},
     {0x24, 0x0B, 0x00, 0x85, 0x00, 0xC8, 0x00, 0x00, 0x62, 0x0D, 0x0A}},
    {"data request for 2048", fcDataRequest, {0x00, 0x00, 0x00, 0x08},
     {0x24, 0x0B, 0x00, 0x86, 0x00, 0x00, 0x00, 0x08, 0xA1, 0x0D, 0x0A}},
    {"device ack of a probe", fcDeviceAck, {0x89}, {0x24, 0x08, 0x00, 0x82, 0x89, 0x27, 0x0D, 0x0A}},
};
// clang-format on

TEST(FrameTest, BuildsTheExampleFramesByteForByte) {
  for (const auto& example : kExamples) {
    SCOPED_TRACE(example.name);
    // 32 bytes is more than the longest example, which has 11; the return value tells how much of
    // the buffer is frame.
    std::array<uint8_t, 32> out{};
    const size_t length = BuildFrame(example.code, example.payload, out);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<ptrdiff_t>(length)), example.bytes);
  }
}

TEST(FrameTest, TheAssemblerTakesEveryExampleFrame) {
  for (const auto& example : kExamples) {
    SCOPED_TRACE(example.name);
    FrameAssembler assembler;
    std::vector<FrameAssembler::Outcome> outcomes;
    // Only the outcome after the last byte is checked; the earlier outcomes are collected but not
    // compared.
    for (uint8_t b : example.bytes) outcomes.push_back(assembler.Feed(b));
    EXPECT_EQ(outcomes.back(), FrameAssembler::Outcome::ValidFrame);
    EXPECT_EQ(assembler.Code(), example.code);
    // FrameLength counts the whole frame, trailer included: 8 for the device ack of a probe.
    EXPECT_EQ(assembler.FrameLength(), example.bytes.size());
  }
}

TEST(FrameTest, RefusesAFrameThatDoesNotFitItsBuffer) {
  std::array<uint8_t, 10> out{};
  const std::array<uint8_t, 4> payload{1, 2, 3, 4};
  // A 4-byte payload makes an 11-byte frame, so 10 bytes are one too few and 11 fit exactly.
  EXPECT_EQ(BuildFrame(fcImageSize, payload, out), 0u);
  EXPECT_EQ(out, (std::array<uint8_t, 10>{})) << "nothing may be written";
  std::array<uint8_t, 11> exact{};
  EXPECT_EQ(BuildFrame(fcImageSize, payload, exact), 11u);
}

}  // namespace
}  // namespace osdflash
