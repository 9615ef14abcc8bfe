// The wire trace's lines for what is read and written: frames as the host
// assembles them, whatever pieces they come in, and every byte that makes no
// frame accounted for in a junk or cut-off line.

#include "trace/WireLog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "link/Frame.h"
#include "port/PortClose.h"
#include "port/PortCount.h"
#include "port/PortResult.h"
#include "port/SerialKit.h"
#include "tests/support/TempFolder.h"
#include "trace/TraceFile.h"

namespace osdflash::testing {
namespace {

// The port number handed to the log; every trace line is expected to name it as /dev/ttyACM3.
constexpr int kPort = 3;
using Bytes = std::vector<uint8_t>;

// The buffer is sized for the payload plus kFrameOverhead, then trimmed to the length BuildFrame
// reports. In the rows, an empty payload gives len=7 and a one-byte payload gives len=8.
Bytes Frame(uint8_t code, const Bytes& payload = {}) {
  Bytes frame(payload.size() + kFrameOverhead);
  frame.resize(BuildFrame(code, payload, frame));
  return frame;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes joined;
  for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

// Takes the bytes from index from up to but not including index to. Slice(kRequest, 0, 2), (2, 9)
// and (9, 11) together cover all 11 bytes of the request.
Bytes Slice(const Bytes& bytes, size_t from, size_t to) { return Bytes(bytes.begin() + from, bytes.begin() + to); }

// Flips every bit of the third byte from the end. The SpoiledChecksum row expects this to give
// sum=bad while the payload still shows unchanged.
Bytes Spoiled(Bytes frame) {
  frame[frame.size() - 3] ^= 0xFF;
  return frame;
}

const Bytes kAck = Frame(fcDeviceAck, {fcProbe});
const Bytes kRequest = Frame(fcDataRequest, {0, 0, 0, 8});

// One call made on the log. Each kind uses only some fields: a read uses bytes, a write uses bytes
// and result, and a close with output queued uses result and wait.
struct Step {
  enum class Kind { Read, Write, Close, CloseWithOutputQueued } kind;
  Bytes bytes = {};
  PortCount result = {};  // of a write; for a close with output queued, what the driver reported queued
  ClosingWait wait = {};
};

Step Read(Bytes bytes) { return {Step::Kind::Read, std::move(bytes)}; }
Step Write(Bytes bytes, PortCount result) { return {Step::Kind::Write, std::move(bytes), result}; }
Step Close() { return {Step::Kind::Close}; }
// The queued byte count travels in result and is read back as result.count when the step is run.
Step CloseWithOutputQueued(int queued, ClosingWait wait) {
  return {Step::Kind::CloseWithOutputQueued, {}, PortCount::Bytes(queued), wait};
}

struct Row {
  const char* label;
  std::vector<Step> steps;
  // The lines without their time and port.
  std::vector<std::string> lines;
};

// Lets gtest name a failing row by its label instead of dumping its bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.label; }

// clang-format off
const Row kRows[] = {
    {"FrameInOneRead", {Read(kAck)}, {"< fcDeviceAck len=8 sum=ok 89"}},
    {"FrameSplitOverThreeReads",
     {Read(Slice(kRequest, 0, 2)), Read(Slice(kRequest, 2, 9)), Read(Slice(kRequest, 9, 11))},
     {"< fcDataRequest len=11 sum=ok 00 00 00 08"}},
    {"TwoFramesInOneRead",
     {Read(Join({kAck, kRequest}))},
     {"< fcDeviceAck len=8 sum=ok 89", "< fcDataRequest len=11 sum=ok 00 00 00 08"}},
    {"SpoiledChecksum", {Read(Spoiled(kRequest))}, {"< fcDataRequest len=11 sum=bad 00 00 00 08"}},
    {"UnknownCode", {Read(Frame(0x8A))}, {"< 0x8A len=7 sum=ok"}},
    {"MoreThanEightPayloadBytesShown",
     {Read(Frame(fcDeviceInfo, {1, 2, 3, 4, 5, 6, 7, 8, 9}))},
     {"< fcDeviceInfo len=16 sum=ok 01 02 03 04 05 06 07 08 .."}},
    {"JunkAcrossReadsIsOneLine",
     {Read({0x11, 0x22}), Read(Join({{0x33}, kAck}))},
     {"< junk len=3 11 22 33", "< fcDeviceAck len=8 sum=ok 89"}},
    {"JunkAfterTheLastFrameShowsAtClose",
     {Read(Join({kAck, {0x0D, 0x0A}})), Close()},
     {"< fcDeviceAck len=8 sum=ok 89", "< junk len=2 0d 0a", ". close ok"}},
    // A start byte and an impossible length: the assembly fills up and is
    // dropped at the next byte, here the start of a sound frame.
    {"StartByteWithNonsenseFillsTheAssembly",
     {Read(Join({{0x24, 0xFF, 0xFF}, Bytes(253, 0x00)})), Read(kAck)},
     {"< junk len=256 24 ff ff 00 00 00 00 00 ..", "< fcDeviceAck len=8 sum=ok 89"}},
    // A spoiled length can close a frame shorter than a frame's own bytes.
    {"FiveByteFrame", {Read({0x24, 0x05, 0x00, 0x0D, 0x0A})}, {"< 0x0D len=5 sum=bad"}},
    {"FrameCutOffByTheClose",
     {Read(Slice(kRequest, 0, 5)), Close()},
     {"< cut-off len=5 24 0b 00 86 00", ". close ok"}},
    {"WrittenFrame",
     {Write(Frame(fcImageSize, {0x20, 0x4E, 0, 0}), PortCount::Bytes(11))},
     {"> fcImageSize len=11 sum=ok 20 4e 00 00"}},
    {"WriteCutShort",
     {Write(Frame(fcStart), PortCount::Failure(PortResult::ShortWrite))},
     {"> fcStart len=7 sum=ok write failed (-12)"}},
    {"WrittenBytesThatAreNoFrame", {Write({0x01, 0x02}, PortCount::Bytes(2))}, {"> bytes len=2 01 02"}},
    // A transmitter that stopped taking bytes: what became of the driver's
    // closing wait, before the close's own line.
    {"OutputQueuedAtCloseAsRoot",
     {CloseWithOutputQueued(163840, {ClosingWait::Outcome::SetToNone, 0, 0})},
     {". output still queued at close (TIOCOUTQ 163840): closing wait set to none (so until the transmitter "
      "re-enumerates); the close goes on in the background", ". close failed (-8)"}},
    {"OutputQueuedAtCloseAsAUser",
     {CloseWithOutputQueued(10240, {ClosingWait::Outcome::Kept, EPERM, 30000})},
     {". output still queued at close (TIOCOUTQ 10240): closing wait of 30 s kept (Operation not permitted); the "
      "close goes on in the background", ". close failed (-8)"}},
    {"OutputQueuedAtCloseOfAPortWithoutSettings",
     {CloseWithOutputQueued(4096, {ClosingWait::Outcome::NoSettings, ENOTTY})},
     {". output still queued at close (TIOCOUTQ 4096): no closing wait to set (Inappropriate ioctl for device); "
      "the close goes on in the background", ". close failed (-8)"}},
};
// clang-format on

class WireLogLines : public ::testing::TestWithParam<Row> {};

// Each row gets a trace file in a fresh folder. The row's steps drive a WireLog that writes to the
// file, and then the file is read back and compared line by line.
TEST_P(WireLogLines, ShowWhatCrossedTheLine) {
  const Row& row = GetParam();
  const TempFolder folder;
  const std::string path = (folder.Path() / "trace.txt").string();
  std::string error;
  const auto file = TraceFile::Create(path, "wire_log_test", error);
  // Create returns null and fills error when it fails; ASSERT stops the test before a log is built
  // on a null file.
  ASSERT_NE(file, nullptr) << error;
  const SerialKit kit;
  WireLog log(*file, kit);
  for (const Step& step : row.steps) {
    switch (step.kind) {
      // A read is logged as having taken every byte the step holds.
      case Step::Kind::Read: log.Read(kPort, step.bytes, PortCount::Bytes(static_cast<int>(step.bytes.size()))); break;
      case Step::Kind::Write: log.Wrote(kPort, step.bytes, step.result); break;
      case Step::Kind::Close: log.Closed(kPort, PortResult::Ok); break;
      // A close with output queued logs two things: the queued output and what became of the
      // closing wait, then a failed close. The rows expect these as two lines, the second being ".
      // close failed (-8)".
      case Step::Kind::CloseWithOutputQueued:
        log.ClosedWithOutputQueued(kPort, step.result.count, step.wait);
        log.Closed(kPort, PortResult::SystemFailure);
        break;
    }
  }

  // Flushes so that every line is on disk before the file is opened again for reading.
  ASSERT_TRUE(file->Flush());
  std::ifstream trace(path);
  std::string heading;
  // The first line is the trace's heading and carries no time or port.
  std::getline(trace, heading);
  EXPECT_TRUE(heading.starts_with("# wire_log_test wire trace, started ")) << heading;
  std::vector<std::string> lines;
  for (std::string line; std::getline(trace, line);) {
    // Each later line is read as microseconds, then the port, then the rest. Only the rest is
    // compared with the row, so the time can vary between runs.
    std::istringstream fields(line);
    long long micros = -1;
    std::string port;
    fields >> micros >> port;
    EXPECT_GE(micros, 0) << line;
    EXPECT_EQ(port, "/dev/ttyACM3") << line;
    std::string rest;
    // std::ws drops the blank before the rest, so the text starts at the direction mark.
    std::getline(fields >> std::ws, rest);
    lines.push_back(rest);
  }
  EXPECT_EQ(lines, row.lines);
}

// The name generator turns each row's label into its own test name, so a failure points to the
// row.
INSTANTIATE_TEST_SUITE_P(Table, WireLogLines, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace osdflash::testing
