/*
 * Checks that FrameAssembler cuts frames out of a byte stream however that stream is split into
 * polls. Each Case is fed to a fresh assembler. FeedInPolls records what Feed reports in each
 * poll, and ExpectedPolls puts each expected frame in the poll that carries its last byte. The two
 * lists must match exactly, empty polls included. After the input, the test checks how many bytes
 * the assembler still holds (Count) and the length read from the header it holds (ExpectedLength).
 * Every test runs three times: whole, a byte at a time, and in polls of five bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "link/FrameAssembler.h"

namespace osdflash {
namespace {

using Bytes = std::vector<uint8_t>;
using Outcome = FrameAssembler::Outcome;

// Frames written out by hand here, apart from the link's own builder.
Bytes Frame(uint8_t code, const Bytes& payload) {
  // Start byte, two length bytes, code, checksum and two trailer bytes add 7 to the payload. The
  // length counts the whole frame, so 249 payload bytes make a 256-byte frame.
  const size_t length = payload.size() + 7;
  // The length goes low byte first, so 11 is written 0B 00.
  Bytes frame = {0x24, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), code};
  frame.insert(frame.end(), payload.begin(), payload.end());
  uint8_t sum = 0;
  // The checksum is the XOR of every byte before it, start byte and length included: for
  // kProbeAck, 24^08^00^82^89 gives 27.
  for (uint8_t b : frame) sum ^= b;
  frame.insert(frame.end(), {sum, 0x0D, 0x0A});
  return frame;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// kProbeAck is an 8-byte frame of code 82 with payload 89. kRequest is an 11-byte frame of code 86
// with four payload bytes. Both carry checksums worked out as in Frame.
const Bytes kProbeAck = {0x24, 0x08, 0x00, 0x82, 0x89, 0x27, 0x0D, 0x0A};
const Bytes kRequest = {0x24, 0x0B, 0x00, 0x86, 0x00, 0x00, 0x00, 0x08, 0xA1, 0x0D, 0x0A};

// One report from the assembler: its outcome and a copy of the frame bytes. The defaulted == lets
// whole per-poll lists be compared at once.
struct Reported {
  Outcome outcome;
  Bytes frame;
  bool operator==(const Reported&) const = default;
};

// Lets gtest print a mismatched report readably; any outcome other than ValidFrame prints as a
// checksum failure.
void PrintTo(const Reported& r, std::ostream* os) {
  *os << (r.outcome == Outcome::ValidFrame ? "valid " : "checksum failure ") << ::testing::PrintToString(r.frame);
}

// count_after is how many bytes the assembler still holds once all the input is fed.
// expected_length_after is the length read from the header it holds, and every case that leaves
// nothing held expects 0.
struct Case {
  std::string name;
  Bytes input;
  std::vector<Reported> reported;
  int count_after;
  uint16_t expected_length_after;
};

std::vector<Case> Cases() {
  // Both are kProbeAck with one byte changed: the checksum in the first, the last trailer byte in
  // the second.
  const Bytes bad_checksum = {0x24, 0x08, 0x00, 0x82, 0x89, 0x28, 0x0D, 0x0A};
  const Bytes bad_trailer = {0x24, 0x08, 0x00, 0x82, 0x89, 0x27, 0x0D, 0x0B};
  // 249 + 7 gives a 256-byte frame, which is expected to be taken. One more payload byte makes
  // 257, which is expected never to complete.
  const Bytes longest = Frame(0x8B, Bytes(249, 0x5A));
  const Bytes too_long = Frame(0x8B, Bytes(250, 0x5A));
  // 248 zeros, so bad_trailer plus this filler is exactly 256 bytes, the size at which the cases
  // expect the assembly to be dropped.
  const Bytes filler_to_full(256 - bad_trailer.size(), 0x00);
  // The payload starts with two start bytes, and the case expects them to be read as data, not as
  // a new frame.
  const Bytes start_byte_inside = Frame(0x86, {0x24, 0x24, 0x00, 0x08});
  // clang-format off
  return {
      {"junk before a frame", Join({{0x00, 0xFF, 0x0D, 0x0A, 0x41}, kProbeAck}), {{Outcome::ValidFrame, kProbeAck}}, 0,
       0},
      {"two frames in a row", Join({kProbeAck, kRequest}),
       {{Outcome::ValidFrame, kProbeAck}, {Outcome::ValidFrame, kRequest}}, 0, 0},
      {"24 0B 00 heads an 11-byte frame", kRequest, {{Outcome::ValidFrame, kRequest}}, 0, 0},
      {"24 00 0B announces 2816 bytes", {0x24, 0x00, 0x0B, 0x86, 0x00, 0x00, 0x00, 0x08, 0xA1, 0x0D, 0x0A}, {}, 11,
       2816},
      {"a start byte inside a frame is data", start_byte_inside, {{Outcome::ValidFrame, start_byte_inside}}, 0, 0},
      {"a frame of 256 bytes", longest, {{Outcome::ValidFrame, longest}}, 0, 0},
      {"a bad checksum, then a good frame", Join({bad_checksum, kRequest}),
       {{Outcome::ChecksumFailure, bad_checksum}, {Outcome::ValidFrame, kRequest}}, 0, 0},
      {"a bad trailer swallows what follows", Join({bad_trailer, kRequest, kProbeAck}), {}, 8 + 11 + 8, 8},
      {"a full assembly hunts again from the next byte", Join({bad_trailer, filler_to_full, kRequest}),
       {{Outcome::ValidFrame, kRequest}}, 0, 0},
      {"junk after a full assembly is skipped", Join({bad_trailer, filler_to_full, {0x11, 0x0D}, kProbeAck}),
       {{Outcome::ValidFrame, kProbeAck}}, 0, 0},
      {"length 3 never completes", Join({{0x24, 0x03, 0x00, 0x0D, 0x0A}, kProbeAck}), {}, 5 + 8, 3},
      {"length 4 never completes", Join({{0x24, 0x04, 0x00, 0x0D, 0x0A}, kProbeAck}), {}, 5 + 8, 4},
      {"length 257 never completes and is dropped when full", Join({too_long, kProbeAck}),
       {{Outcome::ValidFrame, kProbeAck}}, 0, 0},
  };
  // clang-format on
}

// What the assembler reported while one poll's bytes were fed.
using PollReports = std::vector<Reported>;

// A poll size of 0 means the whole input arrives in one poll.
size_t PollStep(const Bytes& input, size_t poll_size) { return poll_size == 0 ? input.size() : poll_size; }

// Feeds input as the port would deliver it, in polls of poll_size bytes (0:
// all in one poll), each poll as one run of bytes, and collects what the
// assembler reports in each poll. A frame is copied out before the rest of
// the poll is fed, as its users do.
std::vector<PollReports> FeedInPolls(FrameAssembler& assembler, const Bytes& input, size_t poll_size) {
  std::vector<PollReports> polls;
  const size_t step = PollStep(input, poll_size);
  for (size_t at = 0; at < input.size(); at += step) {
    PollReports& reports = polls.emplace_back();
    // Feed may stop after a frame and take fewer bytes than it was offered, so the rest of the
    // same poll is fed until the poll is used up.
    for (auto poll = std::span(input).subspan(at, std::min(step, input.size() - at)); !poll.empty();) {
      const auto [outcome, consumed] = assembler.Feed(poll);
      // Taking nothing would loop forever, and taking more than was offered would run past the
      // span, so either one ends the poll with a failure.
      if (consumed == 0 || consumed > poll.size()) {
        ADD_FAILURE() << "took " << consumed << " of " << poll.size() << " bytes";
        break;
      }
      poll = poll.subspan(consumed);
      // NoFrame must mean every offered byte was taken; only a frame outcome may leave bytes for
      // the next Feed.
      if (outcome == Outcome::NoFrame) {
        if (!poll.empty()) ADD_FAILURE() << "no frame, yet " << poll.size() << " bytes left untaken";
        continue;
      }
      reports.push_back({outcome, Bytes(assembler.Frame().begin(), assembler.Frame().end())});
    }
  }
  return polls;
}

// The reports each poll must bring: a frame is reported in the poll that
// delivers its last byte. Each frame is looked up in the input behind the
// one before it.
std::vector<PollReports> ExpectedPolls(const Bytes& input, const std::vector<Reported>& reported, size_t poll_size) {
  const size_t step = PollStep(input, poll_size);
  // One list per poll, rounded up: 13 bytes in polls of 5 make 3 lists, the same number
  // FeedInPolls creates.
  std::vector<PollReports> polls((input.size() + step - 1) / step);
  auto from = input.begin();
  for (const Reported& r : reported) {
    // Searching only past the previous frame keeps a frame that appears more than once in the
    // input tied to its next occurrence, in order.
    const auto at = std::search(from, input.end(), r.frame.begin(), r.frame.end());
    if (at == input.end()) {
      ADD_FAILURE() << "the case reports a frame that is not in its input: " << ::testing::PrintToString(r.frame);
      return {};
    }
    from = at + static_cast<std::ptrdiff_t>(r.frame.size());
    // from - begin - 1 is the index of the frame's last byte. kRequest alone in polls of 5 ends at
    // index 10, so it belongs to poll 2.
    polls[static_cast<size_t>(from - input.begin() - 1) / step].push_back(r);
  }
  return polls;
}

class FrameAssemblerTest : public ::testing::TestWithParam<size_t> {};

TEST_P(FrameAssemblerTest, CutsFramesOutOfTheStream) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    FrameAssembler assembler;
    EXPECT_EQ(FeedInPolls(assembler, c.input, GetParam()), ExpectedPolls(c.input, c.reported, GetParam()));
    EXPECT_EQ(assembler.Count(), c.count_after);
    EXPECT_EQ(assembler.ExpectedLength(), c.expected_length_after);
  }
}

TEST_P(FrameAssemblerTest, RestartDropsAPartialFrame) {
  FrameAssembler assembler;
  const Bytes head(kRequest.begin(), kRequest.begin() + 6);
  EXPECT_EQ(FeedInPolls(assembler, head, GetParam()), ExpectedPolls(head, {}, GetParam()));
  // The rest of kRequest has no start byte, so after Restart it is expected to be skipped as junk,
  // and only kProbeAck is reported.
  assembler.Restart();
  EXPECT_EQ(assembler.Count(), 0);
  EXPECT_EQ(assembler.ExpectedLength(), 0);
  const Bytes rest = Join({{0x00, 0x08, 0xA1, 0x0D, 0x0A}, kProbeAck});
  EXPECT_EQ(FeedInPolls(assembler, rest, GetParam()),
            ExpectedPolls(rest, {{Outcome::ValidFrame, kProbeAck}}, GetParam()));
}

// The parameters are poll sizes: 0 for one poll, 1 for a byte at a time, and 5 to cut frames at
// different points. The lambda names the runs Whole, InPollsOf1 and InPollsOf5.
INSTANTIATE_TEST_SUITE_P(Polls, FrameAssemblerTest, ::testing::Values(0, 1, 5), [](const auto& info) {
  return info.param == 0 ? std::string("Whole") : "InPollsOf" + std::to_string(info.param);
});

}  // namespace
}  // namespace osdflash
