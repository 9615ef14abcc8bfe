#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <utility>
#include <vector>

#include "link/CommandExchange.h"
#include "link/Frame.h"
#include "link/FrameAssembler.h"
#include "link/HostAck.h"
#include "port/SerialKit.h"
#include "tests/support/NullRegistry.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/TestHost.h"
#include "tests/support/WriteRecorder.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/emulator/PacedClock.h"
#include "update/Session.h"

namespace osdflash {
namespace {

using namespace std::chrono_literals;
using emulator::DeviceEmulator;
using emulator::EmulatorOptions;
using emulator::LogEntry;
using Bytes = std::vector<uint8_t>;

constexpr int kPort = 7;
const Bytes kProbeFrame = {0x24, 0x07, 0x00, 0x89, 0xAA, 0x0D, 0x0A};
const Bytes kStartFrame = {0x24, 0x07, 0x00, 0x83, 0xA0, 0x0D, 0x0A};

// The exchange against the emulated device over a real pseudo-terminal, the
// host's clock keeping pace with the device unless a test scripts it.
class CommandExchangeTest : public ::testing::Test {
 protected:
  void Connect(EmulatorOptions options = {}) {
    device = std::make_unique<DeviceEmulator>(std::move(options));
    host.clock = emulator::PacedClock::For({device.get()});
    kit.MapPort(kPort, device->SlavePath());
    ASSERT_EQ(kit.sio_open(kPort), 0);
    session->ComPortNo = kPort;
  }

  // The host's clock reads as scripted, and an exchange that does not end by
  // itself with it is stopped after ten seconds, as if the window had been
  // closed.
  void ScriptClock(std::vector<int> readings) {
    host.clock_script = std::move(readings);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    host.on_pump = [this, give_up] {
      if (std::chrono::steady_clock::now() > give_up) session->CloseRequested = 1;
    };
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
    auto take = [&](const uint8_t* bytes, int count) -> std::optional<Bytes> {
      for (int i = 0; i < count; ++i) {
        if (assembler.Feed(bytes[i]) == FrameAssembler::Outcome::ValidFrame) {
          return Bytes(assembler.Assembly().begin(), assembler.Assembly().begin() + assembler.FrameLength());
        }
      }
      return std::nullopt;
    };
    if (auto frame = take(session->Link.ReplyTail.data(), session->Link.ReplyTailLength)) return *frame;
    for (int polls = 0; polls < 200; ++polls) {
      std::array<uint8_t, kPollSize> chunk{};
      kit.WaitForInput(kPort, 10);
      if (auto frame = take(chunk.data(), kit.sio_read(kPort, chunk.data(), kPollSize))) return *frame;
    }
    ADD_FAILURE() << "the device sent no frame";
    return {};
  }

  SerialKit kit;
  testing::NullRegistry registry;
  testing::RecordingDisplay display;
  testing::TestHost host;
  std::unique_ptr<Session> session = std::make_unique<Session>(kit, registry, display, host);
  std::unique_ptr<DeviceEmulator> device;
};

TEST_F(CommandExchangeTest, ASilentDeviceGetsOneProbe) {
  Connect({.silent = true});
  EXPECT_EQ(SendCommand(session->Link, fcProbe, nullptr, 0), 0);
  const auto probes = SentFrames(fcProbe);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].bytes, kProbeFrame);
  EXPECT_EQ(device->HostFrames().size(), 1u);
}

TEST_F(CommandExchangeTest, ASilentDeviceGetsThreeStarts) {
  Connect({.silent = true});
  EXPECT_EQ(SendCommand(session->Link, fcStart, nullptr, 0), 0);
  const auto starts = SentFrames(fcStart);
  ASSERT_EQ(starts.size(), 3u);
  for (const auto& start : starts) EXPECT_EQ(start.bytes, kStartFrame);
  EXPECT_EQ(device->HostFrames().size(), 3u);
}

TEST_F(CommandExchangeTest, DeviceInfoAcknowledgesAnyCommand) {
  Connect({.answer_with_device_info = true});
  const uint8_t size[] = {0x88, 0x13, 0x00, 0x00};
  EXPECT_EQ(SendCommand(session->Link, fcProbe, nullptr, 0), 1);
  EXPECT_EQ(SendCommand(session->Link, fcStart, nullptr, 0), 1);
  EXPECT_EQ(SendCommand(session->Link, fcImageSize, size, 4), 1);
  EXPECT_EQ(SentFrames(fcStart).size(), 1u);
  EXPECT_EQ(device->HostFrames(fcImageSize).size(), 1u);
}

TEST_F(CommandExchangeTest, AWrongEchoIsResentAtOnce) {
  Connect({.wrong_echo_answers = 1});
  ScriptClock({0});  // no time passes: only a rejected answer brings a resend
  EXPECT_EQ(SendCommand(session->Link, fcStart, nullptr, 0), 1) << "the resend waited for the reply window";
  EXPECT_EQ(SentFrames(fcStart).size(), 2u);
}

TEST_F(CommandExchangeTest, ThreeWrongEchoesEndTheExchange) {
  Connect({.wrong_echo_answers = 3});
  ScriptClock({0});  // no time passes: only a rejected answer brings a resend
  EXPECT_EQ(SendCommand(session->Link, fcStart, nullptr, 0), 0);
  EXPECT_EQ(session->Link.LastExchange, ExchangeOutcome::NoAnswer) << "a resend waited for the reply window";
  EXPECT_EQ(SentFrames(fcStart).size(), 3u);
}

TEST_F(CommandExchangeTest, AChecksumFailureIsResentAtOnce) {
  EmulatorOptions options;
  options.garbled.first = 1;
  Connect(options);
  ScriptClock({0});  // no time passes: only a rejected answer brings a resend
  EXPECT_EQ(SendCommand(session->Link, fcStart, nullptr, 0), 1) << "the resend waited for the reply window";
  EXPECT_EQ(SentFrames(fcStart).size(), 2u);
}

TEST_F(CommandExchangeTest, AnAnswerSplitOverTwoPollsIsAccepted) {
  EmulatorOptions options;
  options.split.all = true;
  options.split_pieces = 2;
  options.split_pause_ms = 30;
  Connect(options);
  EXPECT_EQ(SendCommand(session->Link, fcStart, nullptr, 0), 1);
  EXPECT_EQ(SentFrames(fcStart).size(), 1u);
}

TEST_F(CommandExchangeTest, ACloseRequestedBeforehandPurgesAndSendsNothing) {
  Connect();
  device->Inject({0x24, 0x08, 0x00, 0x82, 0x83, 0x2D, 0x0D, 0x0A});
  kit.WaitForInput(kPort, 2000);
  session->CloseRequested = 1;
  EXPECT_EQ(SendCommand(session->Link, fcStart, nullptr, 0), 0);
  uint8_t left[16];
  EXPECT_EQ(kit.sio_read(kPort, left, sizeof left), 0) << "the port was not purged";
  EXPECT_EQ(Bytes(session->Link.TxFrame.begin(), session->Link.TxFrame.begin() + 7), kStartFrame);
  EXPECT_TRUE(SentFrames(fcStart).empty());
  EXPECT_TRUE(device->HostFrames().empty());
}

TEST_F(CommandExchangeTest, APayloadBeyondTxFrameIsRefusedUnsent) {
  Connect();
  const Bytes payload(kTxFrameSize - kFrameOverhead + 1, 0x11);
  EXPECT_EQ(SendCommand(session->Link, fcData, payload.data(), static_cast<int32_t>(payload.size())), 0);
  EXPECT_EQ(session->Link.TxFrame, (std::array<uint8_t, kTxFrameSize>{})) << "wrote past what fits";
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
  ASSERT_EQ(SendCommand(session->Link, fcStart, nullptr, 0), 1);
  ASSERT_EQ(SendCommand(session->Link, fcImageSize, size, 4), 1);
  const Bytes request = NextDeviceFrame();
  ASSERT_EQ(request.size(), 11u);
  ASSERT_EQ(request[3], fcDataRequest);

  Bytes payload(request.begin() + 4, request.begin() + 8);
  payload.insert(payload.end(), image.begin(), image.end());
  EXPECT_EQ(SendCommand(session->Link, fcData, payload.data(), static_cast<int32_t>(payload.size())), 1);

  const size_t length = c.image_bytes + 11u;
  const auto& tx = session->Link.TxFrame;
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

struct ClockCase {
  const char* name;
  uint8_t code;
  // Each send's reading, then one per cycle; the last one repeats.
  std::vector<int> readings;
  size_t reads_until_exhausted;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class ScriptedClockTest : public CommandExchangeTest, public ::testing::WithParamInterface<ClockCase> {};

// Against a silent device, each window ends at the first reading that lies
// its length or more past its send's, and not a reading earlier: 50 ms for
// the probe's one send, 500 ms for each of fcStart's three. Elapsed time is
// counted on the millisecond field alone, modulo one second.
TEST_P(ScriptedClockTest, EachWindowEndsOnTime) {
  const ClockCase& c = GetParam();
  Connect({.silent = true});
  ScriptClock(c.readings);
  EXPECT_EQ(SendCommand(session->Link, c.code, nullptr, 0), 0);
  EXPECT_EQ(host.clock_reads, c.reads_until_exhausted);
  EXPECT_EQ(SentFrames(c.code).size(), c.code == fcProbe ? 1u : 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, ScriptedClockTest,
    ::testing::Values(ClockCase{"ProbeStart980Now30", fcProbe, {980, 30}, 2},
                      ClockCase{"ProbeStart980Now29ThenNow30", fcProbe, {980, 29, 30}, 3},
                      ClockCase{"ProbeStart0Now50", fcProbe, {0, 49, 50}, 3},
                      ClockCase{"ProbeStart500Now499", fcProbe, {500, 499}, 2},
                      ClockCase{"StartThreeWindows", fcStart, {0, 499, 500, 500, 999, 0, 0, 499, 500}, 9},
                      ClockCase{"StartWindowsAcrossTheSecond", fcStart,
                                {800, 299, 300, 300, 799, 800, 800, 299, 300}, 9}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandExchangeTest, BytesBehindTheAcceptedAnswerAreKeptForTheCaller) {
  Connect({.size_ack_with_first_request = true});
  const uint8_t size[] = {0x88, 0x13, 0x00, 0x00};
  ASSERT_EQ(SendCommand(session->Link, fcStart, nullptr, 0), 1);
  ASSERT_EQ(SendCommand(session->Link, fcImageSize, size, 4), 1);
  EXPECT_EQ(Bytes(session->Link.ReplyTail.begin(), session->Link.ReplyTail.begin() + session->Link.ReplyTailLength),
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
    const testing::WriteRecording recording(device->SlavePath());
    EXPECT_EQ(SendHostAck(session->Link, ack.code), 8);
    const auto writes = recording.Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], ack.frame);
  }
  const auto frames = SentFrames(fcHostAck);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].bytes, acks[1].frame);
}

}  // namespace
}  // namespace osdflash
