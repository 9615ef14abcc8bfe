#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "link/CommandExchange.h"
#include "link/DeviceLink.h"
#include "link/Frame.h"
#include "link/FrameAssembler.h"
#include "link/HostAck.h"
#include "port/PortCount.h"
#include "port/PortResult.h"
#include "port/SerialKit.h"
#include "tests/support/ScriptedChannel.h"
#include "tests/support/TestHost.h"
#include "tests/support/WriteRecorder.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/emulator/PacedClock.h"

namespace osdflash {
namespace {

using emulator::DeviceEmulator;
using emulator::EmulatorOptions;
using emulator::LogEntry;
using Bytes = std::vector<uint8_t>;

constexpr int kPort = 7;
const Bytes kProbeFrame = {0x24, 0x07, 0x00, 0x89, 0xAA, 0x0D, 0x0A};
const Bytes kStartFrame = {0x24, 0x07, 0x00, 0x83, 0xA0, 0x0D, 0x0A};

// The exchange against the emulated device over a real pseudo-terminal, through
// the serial kit, the host's clock keeping pace with the device.
class CommandExchangeTest : public ::testing::Test {
 protected:
  void Connect(EmulatorOptions options = {}) {
    device = std::make_unique<DeviceEmulator>(std::move(options));
    host.clock = emulator::PacedClock::For({device.get()});
    kit.MapPort(kPort, device->SlavePath());
    ASSERT_EQ(kit.sio_open(kPort), PortResult::Ok);
  }

  // Once the host is done: the frames the device got from it.
  std::vector<LogEntry> SentFrames(uint8_t code) {
    device->Stop();
    return device->HostFrames(code);
  }

  // Awaits the device's next frame: first among the bytes the last exchange
  // left behind, then from the port.
  Bytes NextDeviceFrame() {
    FrameAssembler assembler;
    auto take = [&](std::span<const uint8_t> bytes) -> std::optional<Bytes> {
      while (!bytes.empty()) {
        const auto [outcome, consumed] = assembler.Feed(bytes);
        bytes = bytes.subspan(consumed);
        if (outcome == FrameAssembler::Outcome::ValidFrame) {
          return Bytes(assembler.Frame().begin(), assembler.Frame().end());
        }
      }
      return std::nullopt;
    };
    if (auto frame = take(link.ReplyTailBytes())) return *frame;
    for (int polls = 0; polls < 200; ++polls) {
      std::array<uint8_t, kPollSize> chunk{};
      kit.WaitForInput(kPort, 10);
      const PortCount received = kit.sio_read(kPort, chunk.data(), kPollSize);
      if (auto frame = take(std::span(chunk).first(static_cast<size_t>(received.count)))) return *frame;
    }
    ADD_FAILURE() << "the device sent no frame";
    return {};
  }

  SerialKit kit;
  int32_t port_no = kPort;
  KitChannel channel = kit.Channel(port_no);
  testing::TestHost host;
  uint8_t close_requested = 0;
  DeviceLink link{channel, host, close_requested};
  std::unique_ptr<DeviceEmulator> device;
};

TEST_F(CommandExchangeTest, ASilentDeviceGetsOneProbe) {
  Connect({.silent = true});
  EXPECT_EQ(SendCommand(link, fcProbe, nullptr, 0), 0);
  const auto probes = SentFrames(fcProbe);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].bytes, kProbeFrame);
  EXPECT_EQ(device->HostFrames().size(), 1u);
}

TEST_F(CommandExchangeTest, ASilentDeviceGetsThreeStarts) {
  Connect({.silent = true});
  EXPECT_EQ(SendCommand(link, fcStart, nullptr, 0), 0);
  const auto starts = SentFrames(fcStart);
  ASSERT_EQ(starts.size(), 3u);
  for (const auto& start : starts) EXPECT_EQ(start.bytes, kStartFrame);
  EXPECT_EQ(device->HostFrames().size(), 3u);
}

TEST_F(CommandExchangeTest, DeviceInfoAcknowledgesAnyCommand) {
  Connect({.answer_with_device_info = true});
  const uint8_t size[] = {0x88, 0x13, 0x00, 0x00};
  EXPECT_EQ(SendCommand(link, fcProbe, nullptr, 0), 1);
  EXPECT_EQ(SendCommand(link, fcStart, nullptr, 0), 1);
  EXPECT_EQ(SendCommand(link, fcImageSize, size, 4), 1);
  EXPECT_EQ(SentFrames(fcStart).size(), 1u);
  EXPECT_EQ(device->HostFrames(fcImageSize).size(), 1u);
}

TEST_F(CommandExchangeTest, AnAnswerSplitOverTwoPollsIsAccepted) {
  EmulatorOptions options;
  options.split.all = true;
  options.split_pieces = 2;
  options.split_pause_ms = 30;
  Connect(options);
  EXPECT_EQ(SendCommand(link, fcStart, nullptr, 0), 1);
  EXPECT_EQ(SentFrames(fcStart).size(), 1u);
}

TEST_F(CommandExchangeTest, ACloseRequestedBeforehandPurgesAndSendsNothing) {
  Connect();
  device->Inject({0x24, 0x08, 0x00, 0x82, 0x83, 0x2D, 0x0D, 0x0A});
  kit.WaitForInput(kPort, 2000);
  close_requested = 1;
  EXPECT_EQ(SendCommand(link, fcStart, nullptr, 0), 0);
  uint8_t left[16];
  EXPECT_EQ(kit.sio_read(kPort, left, sizeof left), PortCount::Bytes(0)) << "the port was not purged";
  EXPECT_EQ(Bytes(link.TxFrame.begin(), link.TxFrame.begin() + 7), kStartFrame);
  EXPECT_TRUE(SentFrames(fcStart).empty());
  EXPECT_TRUE(device->HostFrames().empty());
}

TEST_F(CommandExchangeTest, APayloadBeyondTxFrameIsRefusedUnsent) {
  Connect();
  const Bytes payload(kTxFrameSize - kFrameOverhead + 1, 0x11);
  EXPECT_EQ(SendCommand(link, fcData, payload.data(), static_cast<int32_t>(payload.size())), 0);
  EXPECT_EQ(link.TxFrame, (std::array<uint8_t, kTxFrameSize>{})) << "wrote past what fits";
  EXPECT_TRUE(SentFrames(fcData).empty());
  EXPECT_TRUE(device->HostFrames().empty());
}

struct DataCase {
  const char* name;
  uint16_t image_bytes;
  Bytes head;  // the first four bytes of TxFrame
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class DataFrameTest : public CommandExchangeTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(DataFrameTest, CarriesTheRequestedBytes) {
  const DataCase& c = GetParam();
  Bytes image(c.image_bytes);
  std::iota(image.begin(), image.end(), uint8_t{7});
  Connect({.expected_image = image, .request_size = c.image_bytes});

  const uint8_t size[] = {static_cast<uint8_t>(c.image_bytes), static_cast<uint8_t>(c.image_bytes >> 8), 0, 0};
  ASSERT_EQ(SendCommand(link, fcStart, nullptr, 0), 1);
  ASSERT_EQ(SendCommand(link, fcImageSize, size, 4), 1);
  const Bytes request = NextDeviceFrame();
  ASSERT_EQ(request.size(), 11u);
  ASSERT_EQ(request[3], fcDataRequest);

  Bytes payload(request.begin() + 4, request.begin() + 8);
  payload.insert(payload.end(), image.begin(), image.end());
  EXPECT_EQ(SendCommand(link, fcData, payload.data(), static_cast<int32_t>(payload.size())), 1);

  const size_t length = c.image_bytes + 11u;
  const auto& tx = link.TxFrame;
  EXPECT_EQ(Bytes(tx.begin(), tx.begin() + 4), c.head);
  const auto sent = SentFrames(fcData);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, Bytes(tx.begin(), tx.begin() + static_cast<ptrdiff_t>(length)));
  const auto verdict = device->CurrentVerdict();
  EXPECT_TRUE(verdict.image_intact) << verdict.Summary();
  EXPECT_TRUE(verdict.HostBehaved()) << verdict.Summary();
}

INSTANTIATE_TEST_SUITE_P(Sizes, DataFrameTest,
                         ::testing::Values(DataCase{"Block2048", 2048, {0x24, 0x0B, 0x08, 0x87}},
                                           DataCase{"Largest2549", 2549, {0x24, 0x00, 0x0A, 0x87}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandExchangeTest, BytesBehindTheAcceptedAnswerAreKeptForTheCaller) {
  Connect({.size_ack_with_first_request = true});
  const uint8_t size[] = {0x88, 0x13, 0x00, 0x00};
  ASSERT_EQ(SendCommand(link, fcStart, nullptr, 0), 1);
  ASSERT_EQ(SendCommand(link, fcImageSize, size, 4), 1);
  EXPECT_EQ(Bytes(link.ReplyTailBytes().begin(), link.ReplyTailBytes().end()),
            (Bytes{0x24, 0x0B, 0x00, 0x86, 0x00, 0x00, 0x00, 0x08, 0xA1, 0x0D, 0x0A}));
}

TEST_F(CommandExchangeTest, HostAckIsOneWriteOfEightBytes) {
  Connect({.silent = true});
  struct {
    uint8_t code;
    Bytes frame;
  } const acks[] = {{fcDataRequest, {0x24, 0x08, 0x00, 0x81, 0x86, 0x2B, 0x0D, 0x0A}},
                    {fcDone, {0x24, 0x08, 0x00, 0x81, 0x88, 0x25, 0x0D, 0x0A}}};
  for (const auto& ack : acks) {
    const testing::WriteRecording recording(kit, device->SlavePath());
    EXPECT_EQ(SendHostAck(link, ack.code), PortCount::Bytes(8));
    const auto writes = recording.Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], ack.frame);
  }
  const auto frames = SentFrames(fcHostAck);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].bytes, acks[1].frame);
}

// The exchange on a scripted line: attempts and reply windows counted in the
// line's clock ticks, no real time spent.
class ScriptedExchangeTest : public ::testing::Test {
 protected:
  ScriptedExchangeTest() {
    host.clock = line.Clock();
    // An exchange that never ends by itself is stopped, as a closed window stops it.
    host.on_pump = [this] {
      if (host.pumps > 100000) close_requested = 1;
    };
  }

  std::vector<int64_t> SendTimes() const {
    std::vector<int64_t> times;
    for (const auto& sent : line.sent) times.push_back(sent.at_ms);
    return times;
  }

  testing::ScriptedChannel line;
  testing::TestHost host;
  uint8_t close_requested = 0;
  DeviceLink link{line, host, close_requested};
};

const Bytes kStartAck = {0x24, 0x08, 0x00, 0x82, 0x83, 0x2D, 0x0D, 0x0A};
const Bytes kSizeAck = {0x24, 0x08, 0x00, 0x82, 0x85, 0x2B, 0x0D, 0x0A};  // a wrong echo for fcStart
const Bytes kGarbledStartAck = {0x24, 0x08, 0x00, 0x82, 0x83, 0x2E, 0x0D, 0x0A};
// kStartAck cut in two, as a line may hand it over.
const Bytes kStartAckHead = {0x24, 0x08, 0x00, 0x82};
const Bytes kStartAckTail = {0x83, 0x2D, 0x0D, 0x0A};

Bytes Joined(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

struct AnswerCase {
  const char* name;
  std::vector<Bytes> replies;  // one per send, in turn
  bool hung_up;
  ExchangeOutcome outcome;
  size_t sends;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswerTest : public ScriptedExchangeTest, public ::testing::WithParamInterface<AnswerCase> {};

// A rejected answer brings the next attempt at once, without waiting out the
// reply window: every send goes out at the clock's first tick.
TEST_P(AnswerTest, EndsAsAnswered) {
  const AnswerCase& c = GetParam();
  line.replies.assign(c.replies.begin(), c.replies.end());
  line.hung_up = c.hung_up;
  EXPECT_EQ(ExchangeCommand(link, fcStart, nullptr, 0), c.outcome);
  ASSERT_EQ(line.sent.size(), c.sends);
  for (const auto& sent : line.sent) EXPECT_EQ(sent.bytes, kStartFrame);
  EXPECT_EQ(SendTimes(), std::vector<int64_t>(c.sends, 0)) << "a resend waited for the reply window";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Replies, AnswerTest,
    ::testing::Values(AnswerCase{"AWrongEchoIsResentAtOnce", {kSizeAck, kStartAck}, false,
                                 ExchangeOutcome::Acknowledged, 2},
                      AnswerCase{"ThreeWrongEchoesEndTheExchange", {kSizeAck, kSizeAck, kSizeAck}, false,
                                 ExchangeOutcome::NoAnswer, 3},
                      AnswerCase{"AChecksumFailureIsResentAtOnce", {kGarbledStartAck, kStartAck}, false,
                                 ExchangeOutcome::Acknowledged, 2},
                      // What came behind the rejected answer is the device's
                      // next frame begun: the resend keeps it.
                      AnswerCase{"AnAnswerCutBehindAWrongEchoIsKept",
                                 {Joined(kSizeAck, kStartAckHead), kStartAckTail}, false,
                                 ExchangeOutcome::Acknowledged, 2},
                      AnswerCase{"AnAnswerCutBehindAChecksumFailureIsKept",
                                 {Joined(kGarbledStartAck, kStartAckHead), kStartAckTail}, false,
                                 ExchangeOutcome::Acknowledged, 2},
                      AnswerCase{"AHangUpEndsAtOnce", {}, true, ExchangeOutcome::HungUp, 1}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct WindowCase {
  const char* name;
  uint8_t code;
  int64_t start_ms;
  std::vector<int64_t> sends_at;
  int64_t given_up_at;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class SilentWindowTest : public ScriptedExchangeTest, public ::testing::WithParamInterface<WindowCase> {};

// Against a silent line the probe gets one send and 50 ms, every other
// command three sends 500 ms apart, also across a second's turn.
TEST_P(SilentWindowTest, SendsAndGivesUpOnTime) {
  const WindowCase& c = GetParam();
  line.now_ms = c.start_ms;
  EXPECT_EQ(ExchangeCommand(link, c.code, nullptr, 0), ExchangeOutcome::NoAnswer);
  EXPECT_EQ(SendTimes(), c.sends_at);
  EXPECT_EQ(line.now_ms, c.given_up_at);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Commands, SilentWindowTest,
    ::testing::Values(WindowCase{"Probe", fcProbe, 0, {0}, 50},
                      WindowCase{"Start", fcStart, 0, {0, 500, 1000}, 1500},
                      WindowCase{"StartAcrossTheSecond", fcStart, 980, {980, 1480, 1980}, 2480}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct PumpCase {
  const char* name;
  int pump_interval_ms;  // how long the exchange may wait on the port between pumps
  int long_pump;         // which pump, counted from 1, lasts long
  int64_t pump_ms;       // and how long
  std::vector<int64_t> sends_at;
  int64_t given_up_at;
};

void PrintTo(const PumpCase& c, std::ostream* os) { *os << c.name; }

class LongPumpTest : public ScriptedExchangeTest, public ::testing::WithParamInterface<PumpCase> {};

// A pump that lasts longer than a second (a handler that blocks the window)
// counts whole: the reply window it crosses ends at the first reading after
// it, not a second later.
TEST_P(LongPumpTest, EndsTheWindowItCrosses) {
  const PumpCase& c = GetParam();
  host.pump_interval_ms = c.pump_interval_ms;
  host.on_pump = [&] {
    if (host.pumps == c.long_pump) line.now_ms += c.pump_ms;
  };
  EXPECT_EQ(ExchangeCommand(link, fcStart, nullptr, 0), ExchangeOutcome::NoAnswer);
  EXPECT_EQ(SendTimes(), c.sends_at);
  EXPECT_EQ(line.now_ms, c.given_up_at);
}

// The first send at 0, a wait of one pump interval, then the long pump.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Pumps, LongPumpTest,
    ::testing::Values(PumpCase{"OneAndAHalfSeconds300MsIntoTheWindow", 300, 2, 1500, {0, 2000, 2500}, 3000},
                      PumpCase{"OneSecond100MsIntoTheWindow", 100, 2, 1000, {0, 1200, 1700}, 2200}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct ClockCase {
  const char* name;
  uint8_t code;
  // Each send's reading, then one per cycle; the last one repeats.
  std::vector<int64_t> readings;
  size_t reads_until_exhausted;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class ScriptedClockTest : public ScriptedExchangeTest, public ::testing::WithParamInterface<ClockCase> {};

// Against a silent line, each window ends at the first reading that lies its
// length or more past its send's, and not a reading earlier: 50 ms for the
// probe's one send, 500 ms for each of fcStart's three.
TEST_P(ScriptedClockTest, EachWindowEndsOnTime) {
  const ClockCase& c = GetParam();
  host.clock_script = c.readings;
  EXPECT_EQ(SendCommand(link, c.code, nullptr, 0), 0);
  EXPECT_EQ(host.clock_reads, c.reads_until_exhausted);
  EXPECT_EQ(line.sent.size(), c.code == fcProbe ? 1u : 3u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Readings, ScriptedClockTest,
    ::testing::Values(ClockCase{"ProbeStart980Now1030", fcProbe, {980, 1030}, 2},
                      ClockCase{"ProbeStart980Now1029ThenNow1030", fcProbe, {980, 1029, 1030}, 3},
                      ClockCase{"ProbeStart0Now50", fcProbe, {0, 49, 50}, 3},
                      ClockCase{"ProbeStart500Now1499", fcProbe, {500, 1499}, 2},
                      ClockCase{"StartThreeWindows", fcStart, {0, 499, 500, 500, 999, 1000, 1000, 1499, 1500}, 9},
                      ClockCase{"StartWindowsAcrossTheSecond", fcStart,
                                {800, 1299, 1300, 1300, 1799, 1800, 1800, 2299, 2300}, 9},
                      ClockCase{"StartWindowCrossedByTwoSeconds", fcStart,
                                {0, 2100, 2100, 2599, 2600, 2600, 3099, 3100}, 8}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
}  // namespace osdflash
