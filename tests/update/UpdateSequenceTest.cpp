#include "update/UpdateSequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "link/Frame.h"
#include "tests/support/NeverReadingPeer.h"
#include "tests/support/TimeLimit.h"
#include "tests/update/UpdateRig.h"
#include "tools/imagefile/ImageFileWriter.h"
#include "update/FailureAdvice.h"

namespace osdflash::testing {
namespace {

using emulator::EmulatorOptions;
using emulator::Verdict;

struct Outcome {
  Indicator status;
  Lamp lamp;
  bool bar_shown;
  bool port_open;
  bool flashed;        // the device holds the whole image and was told the update is done
  FailureCause cause;  // what the advice will be built from
};

constexpr Outcome kFinished{Indicator::FinishedImage, Lamp::Green, false, false, true, FailureCause::None};
// The device reported completion without asking for anything.
constexpr Outcome kFinishedUnasked{Indicator::FinishedImage, Lamp::Green, false, false, false, FailureCause::None};
constexpr Outcome kDeviceError{Indicator::DeviceErrorImage,  Lamp::Red, false, true, false,
                               FailureCause::NotAcknowledged};
// The image file holds no firmware: refused after the probe, nothing started.
constexpr Outcome kFileError{Indicator::FileErrorImage, Lamp::Red, false, false, false, FailureCause::None};
constexpr Outcome kCommuFail{Indicator::CommuFailImage, Lamp::Red, false, true, false, FailureCause::NotAcknowledged};
constexpr Outcome kProgramFail{Indicator::ProgramFailImage,  Lamp::Red, false, true, false,
                               FailureCause::NotAcknowledged};
constexpr Outcome kRequestRefused{Indicator::ProgramFailImage,  Lamp::Red, false, true, false,
                                  FailureCause::RequestTooLarge};
// The transmitter left USB: the update lets the dead port go at once.
constexpr Outcome kDeviceErrorHungUp{Indicator::DeviceErrorImage, Lamp::Red, false, false, false, FailureCause::HungUp};
constexpr Outcome kProgramFailHungUp{Indicator::ProgramFailImage, Lamp::Red, false, false, false, FailureCause::HungUp};

struct Case {
  const char* label;
  size_t image_size;
  std::function<void(EmulatorOptions&)> faults;
  Outcome expected;
  std::vector<int> progress = {};  // every bar position in turn; empty: not checked
  // What the host must (not) have sent, beyond the outcome.
  std::function<void(const UpdateRig&, const Verdict&)> check = {};
  bool watchdog_may_trip_and_recover = false;
  std::function<void(UpdateRig&)> on_pump = {};  // meddles with the update at every pump
};

// A hang-up ends the update at once: its picture within a second, and not a
// single poll of the dead port after it.
void EndsAtOnce(const UpdateRig& rig, const Verdict& verdict) {
  ASSERT_EQ(verdict.ending, emulator::Ending::HungUp) << verdict.Summary();
  ASSERT_TRUE(rig.window.failure_shown_at.has_value());
  EXPECT_LT(*rig.window.failure_shown_at - verdict.hung_up_at, std::chrono::seconds(1));
  EXPECT_EQ(rig.window.PumpCount(), rig.window.pumps_at_failure) << "polled on after the failure picture";
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

size_t FramesSent(const UpdateRig& rig, uint8_t code) { return rig.device.HostFrames(code).size(); }

// clang-format off
const Case kCases[] = {
    {"FullImage", 100000, [](EmulatorOptions&) {}, kFinished, {}},
    {"SilentToStart", 5000, [](EmulatorOptions& o) { o.ignored_commands = {fcStart}; }, kDeviceError, {},
     [](const UpdateRig& rig, const Verdict&) {
       EXPECT_EQ(FramesSent(rig, fcStart), 3u);
       EXPECT_EQ(FramesSent(rig, fcImageSize), 0u);
     }},
    {"SilentToImageSize", 5000, [](EmulatorOptions& o) { o.ignored_commands = {fcImageSize}; }, kCommuFail, {},
     [](const UpdateRig& rig, const Verdict&) {
       EXPECT_EQ(FramesSent(rig, fcImageSize), 3u);
       EXPECT_EQ(FramesSent(rig, fcData), 0u);
     }},
    {"DataNotAcknowledged", 5000, [](EmulatorOptions& o) { o.acknowledge_blocks = 1; }, kProgramFail, {33, 66},
     [](const UpdateRig& rig, const Verdict&) {
       // Block 0 once, block 1 three times, then nothing more.
       EXPECT_EQ(FramesSent(rig, fcData), 4u);
       EXPECT_EQ(rig.device.HostFrames().back().Code(), fcData);
     }},
    {"DeviceInfoAnswersCommands", 5000, [](EmulatorOptions& o) { o.answer_with_device_info = true; }, kFinished},
    // The device's frames count from 0: probe answer, start answer (spoiled,
    // so the host sends fcStart again), start answer again, size answer,
    // request 0, data answer 0, request 1, data answer 1, request 2 ...
    // Stray frames go before requests, where the transfer loop meets them.
    {"NoisyLine", 5000,
     [](EmulatorOptions& o) {
       o.junk.all = true;
       o.garbled.indices = {1};
       o.split.indices = {3, 4, 5, 8};
       o.stray.indices = {4, 6, 8};
       o.stray_kind = emulator::StrayKind::Spoiled;
     },
     kFinished, {33, 66, 100},
     [](const UpdateRig& rig, const Verdict&) { EXPECT_EQ(FramesSent(rig, fcStart), 2u); }},
    {"StrayFramesBetweenRequests", 5000,
     [](EmulatorOptions& o) {
       o.stray.indices = {3, 5, 7};
       o.stray_kind = emulator::StrayKind::DeviceInfo;
     },
     kFinished, {33, 66, 100},
     [](const UpdateRig& rig, const Verdict&) { EXPECT_EQ(FramesSent(rig, fcData), 3u); }},
    {"LateAcknowledgementsBetweenRequests", 5000,
     [](EmulatorOptions& o) {
       o.stray.indices = {3, 5, 7};
       o.stray_kind = emulator::StrayKind::LateAck;
     },
     kFinished, {33, 66, 100}},
    // A request without its four bytes goes before each real one: served, it
    // would send bytes nobody asked for and move the image on.
    {"ShortRequestsAreDropped", 5000,
     [](EmulatorOptions& o) {
       o.stray.indices = {3, 5, 7};
       o.stray_kind = emulator::StrayKind::ShortRequest;
     },
     kFinished, {33, 66, 100},
     [](const UpdateRig& rig, const Verdict&) {
       EXPECT_EQ(FramesSent(rig, fcData), 3u);
       EXPECT_EQ(rig.session->BlocksSent, 3);
       EXPECT_EQ(rig.session->ImageReadPos, 3 * 2048);
     }},
    // Every block takes 600 to 1400 ms to program: its acknowledgement comes
    // after one or two resends, and answers the frame all the same.
    {"LateAcknowledgementAfterAResend", 5000,
     [](EmulatorOptions& o) {
       o.program_ms = 600;
       o.program_spread_ms = 800;
     },
     kFinished, {33, 66, 100},
     [](const UpdateRig& rig, const Verdict&) {
       EXPECT_GT(FramesSent(rig, fcData), 3u) << "no acknowledgement came late";
     }},
    {"UsbPacketsAndSlowProgramming", 20000,
     [](EmulatorOptions& o) {
       o.usb_packets = true;
       o.program_ms = 20;
     },
     kFinished},
    {"TwoRequestsInOneChunk", 9000, [](EmulatorOptions& o) { o.double_request_at = 1; }, kFinished,
     {20, 40, 60, 80, 100}},
    {"AcknowledgementAndNextRequestInOneWrite", 9000,
     [](EmulatorOptions& o) {
       o.ack_with_next_request = true;
       o.size_ack_with_first_request = true;
     },
     kFinished, {20, 40, 60, 80, 100}},
    {"DoneBehindTheLastRequest", 5000, [](EmulatorOptions& o) { o.done_behind_last_request = true; }, kFinished,
     {33, 66, 100}},
    {"DoneBeforeAnyRequest", 5000, [](EmulatorOptions& o) { o.done_before_requests = true; }, kFinishedUnasked, {},
     [](const UpdateRig& rig, const Verdict&) {
       EXPECT_EQ(rig.session->BlocksSent, 0);
       EXPECT_TRUE(rig.window.progress.empty());
     }},
    {"RepeatedRequestBytesGetTheNextData", 5000, [](EmulatorOptions& o) { o.repeat_id_at = 1; }, kFinished},
    // Flashing nothing would erase the transmitter and still end in "Finished".
    {"EmptyImageIsRefusedBeforeTheStart", 0, [](EmulatorOptions& o) { o.extra_requests = 1; }, kFileError, {},
     [](const UpdateRig& rig, const Verdict& verdict) {
       EXPECT_EQ(FramesSent(rig, fcStart), 0u);
       EXPECT_FALSE(verdict.size_announced);
       EXPECT_TRUE(verdict.received.empty());
     }},
    {"RequestPastTheEndOfAFullImageBuffer", 100000, [](EmulatorOptions& o) { o.extra_requests = 1; }, kFinished, {},
     [](const UpdateRig& rig, const Verdict& verdict) {
       EXPECT_EQ(rig.window.progress.back(), 102) << "50 of 49 blocks, passed on unclamped";
       ASSERT_EQ(verdict.received.size(), 50 * 2048u);
       EXPECT_TRUE(std::all_of(verdict.received.begin() + 100000, verdict.received.end(), [](uint8_t b) { return b == 0; }));
     }},
    // Counters as a runaway device would leave them after billions of
    // requests: the next ones stop them at the top, served with zeros.
    {"RunawayDeviceCountersSaturate", 5000, [](EmulatorOptions& o) { o.extra_requests = 3; }, kFinished, {},
     [](const UpdateRig& rig, const Verdict&) {
       EXPECT_EQ(rig.session->ImageReadPos, std::numeric_limits<int32_t>::max());
       EXPECT_EQ(rig.session->BlocksSent, std::numeric_limits<int32_t>::max());
       EXPECT_EQ(rig.window.progress.back(), std::numeric_limits<int>::max());
     },
     false,
     [](UpdateRig& rig) {
       if (rig.session->BlocksSent != 3) return;  // the whole image is out
       rig.session->ImageReadPos = std::numeric_limits<int32_t>::max() - 100;
       rig.session->BlocksSent = std::numeric_limits<int32_t>::max() - 1;
     }},
    {"RequestForNothing", 5000, [](EmulatorOptions& o) { o.zero_request_at = 1; }, kFinished, {33, 66, 100, 133},
     [](const UpdateRig& rig, const Verdict&) {
       const auto data = rig.device.HostFrames(fcData);
       ASSERT_EQ(data.size(), 4u);
       EXPECT_EQ(data[1].bytes.size(), kFrameOverhead + 4) << "only the four echoed bytes";
     }},
    {"LargestRequestADataFrameCarries", 5000, [](EmulatorOptions& o) { o.request_size = 2549; }, kFinished,
     {33, 66}},
    {"RequestTooLargeForADataFrame", 5000, [](EmulatorOptions& o) { o.request_size = 2550; }, kRequestRefused, {},
     [](const UpdateRig& rig, const Verdict&) {
       EXPECT_EQ(FramesSent(rig, fcData), 0u);
       EXPECT_EQ(FramesSent(rig, fcHostAck), 0u) << "nothing at all answers the request";
       EXPECT_EQ(rig.session->RefusedRequestLength, 2550);
     }},
    // The transmitter leaves USB in place of acknowledging the start, right
    // after acknowledging the size, and between two blocks.
    {"HangUpBeforeStartIsAcknowledged", 9000, [](EmulatorOptions& o) { o.hang_up_at_frame = 1; },
     kDeviceErrorHungUp, {}, EndsAtOnce},
    {"HangUpAfterImageSize", 9000, [](EmulatorOptions& o) { o.hang_up_after_blocks = 0; }, kProgramFailHungUp, {},
     EndsAtOnce},
    {"HangUpMidTransfer", 9000, [](EmulatorOptions& o) { o.hang_up_after_blocks = 2; }, kProgramFailHungUp, {20, 40},
     EndsAtOnce},
    {"StallLongerThanTheWatchdogThenDone", 5000,
     [](EmulatorOptions& o) {
       o.stall_after_blocks = 1;
       o.stall_ms = 4500;
     },
     kFinished, {33, 66, 100},
     // The first tick finds block 1 acknowledged, the second trips.
     [](const UpdateRig& rig, const Verdict&) { EXPECT_EQ(rig.window.TimerTicks(), 2); },
     true},
};
// clang-format on

class UpdateSequenceCase : public ::testing::TestWithParam<Case> {};

TEST_P(UpdateSequenceCase, EndsAsTheDeviceLeadsIt) {
  const Case& c = GetParam();
  EmulatorOptions options;
  c.faults(options);
  UpdateRig rig(SampleFirmware(c.image_size), options);
  bool tripped = false;
  rig.close_when_failed = !c.watchdog_may_trip_and_recover;
  rig.on_pump = [&] {
    tripped = tripped || rig.window.IsVisible(Indicator::ProgramFailImage);
    if (c.on_pump) c.on_pump(rig);
  };

  const Verdict verdict = rig.Run();

  EXPECT_EQ(rig.window.ShownStatus(), static_cast<int>(c.expected.status));
  EXPECT_EQ(rig.window.IsVisible(Indicator::RedLedImage), c.expected.lamp == Lamp::Red);
  EXPECT_EQ(rig.window.IsVisible(Indicator::GreenLedImage), c.expected.lamp == Lamp::Green);
  EXPECT_FALSE(rig.window.IsVisible(Indicator::Over200Image));
  EXPECT_EQ(rig.window.IsVisible(Indicator::ImgProgressBar), c.expected.bar_shown);
  EXPECT_FALSE(rig.window.TimerEnabled());
  EXPECT_EQ(rig.kit.IsOpen(UpdateRig::kPort), c.expected.port_open);
  EXPECT_EQ(rig.Flashed(verdict), c.expected.flashed) << verdict.Summary();
  EXPECT_EQ(rig.session->Cause, c.expected.cause);
  EXPECT_TRUE(verdict.HostBehaved()) << verdict.Summary();
  EXPECT_EQ(AckThenDataFault(rig.HostFramesWritten()), "");
  if (!c.progress.empty()) {
    EXPECT_EQ(rig.window.progress, c.progress);
  }
  EXPECT_EQ(tripped, c.watchdog_may_trip_and_recover);
  if (c.check) c.check(rig, verdict);
}

INSTANTIATE_TEST_SUITE_P(Devices, UpdateSequenceCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(UpdateSequence, FiveThousandBytesGoOutInThreeBlocksPaddedWithZeros) {
  UpdateRig rig(SampleFirmware(5000), {});
  const Verdict verdict = rig.Run();

  ASSERT_TRUE(rig.Flashed(verdict)) << verdict.Summary();
  const auto size = rig.device.HostFrames(fcImageSize);
  ASSERT_EQ(size.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(size[0].bytes.begin() + 4, size[0].bytes.begin() + 8),
            (std::vector<uint8_t>{0x88, 0x13, 0x00, 0x00}));
  EXPECT_EQ(rig.window.progress, (std::vector<int>{33, 66, 100}));
  EXPECT_EQ(rig.session->BlockTotal, 3);
  EXPECT_EQ(rig.session->BlocksSent, 3);

  const auto data = rig.device.HostFrames(fcData);
  ASSERT_EQ(data.size(), 3u);
  const std::vector<uint8_t>& last = data[2].bytes;
  ASSERT_EQ(last.size(), 2048 + 11u);
  const auto image_bytes = last.begin() + 8;
  EXPECT_TRUE(std::equal(image_bytes, image_bytes + 904, rig.image.begin() + 4096));
  EXPECT_TRUE(std::all_of(image_bytes + 904, image_bytes + 2048, [](uint8_t b) { return b == 0; }));
}

TEST(UpdateSequence, PressEffectThenTwoSecondPauseBeforeTheStart) {
  UpdateRig rig(SampleFirmware(100), {});
  rig.Run();

  EXPECT_EQ(rig.pauses, (std::vector<int>{100, 1000, 1000}));
  EXPECT_TRUE(rig.window.UpdatePanelBlack());
  EXPECT_TRUE(rig.window.IsVisible(Indicator::StartCommuImage));
  EXPECT_EQ(rig.window.ShownStatus(), static_cast<int>(Indicator::FinishedImage));
}

TEST(UpdateSequence, OnlyTheFirstClickOfARunIsTaken) {
  UpdateRig rig(SampleFirmware(5000), {});
  int clicks_during_run = 0;
  rig.on_pump = [&] {
    if (rig.window.IsVisible(Indicator::ProgrammingImage) && clicks_during_run++ == 0) {
      StartCommuImageClick(*rig.session);
    }
  };
  ASSERT_TRUE(rig.Flashed(rig.Run()));
  const size_t frames = rig.device.HostFrames().size();
  const int pumps = rig.window.PumpCount();

  StartCommuImageClick(*rig.session);

  EXPECT_GT(clicks_during_run, 0);
  EXPECT_EQ(rig.window.PumpCount(), pumps) << "not even the press effect";
  EXPECT_EQ(rig.device.HostFrames().size(), frames);
  EXPECT_EQ(rig.window.ShownStatus(), static_cast<int>(Indicator::FinishedImage));
}

TEST(UpdateSequence, AFailedConnectEndsTheRunForGood) {
  UpdateRig rig(SampleFirmware(5000), {});
  rig.registry.ResetKey("SYSTEM\\CurrentControlSet\\Enum\\USB");
  rig.Run();
  EXPECT_EQ(rig.window.ShownStatus(), static_cast<int>(Indicator::ConnectionFailImage));

  rig.registry.AddKey("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_B6F2&PID_0005\\OSD0001\\Device Parameters")
      .SetValue("PortName", "COM7");
  StartCommuImageClick(*rig.session);

  EXPECT_TRUE(rig.device.HostFrames().empty());
  EXPECT_EQ(rig.window.ShownStatus(), static_cast<int>(Indicator::ConnectionFailImage));
}

// A transmitter whose USB input has stopped: the probe's write ends at its
// bound, and the update with the connect stage's failure picture and advice
// that says so, instead of a window frozen for good.
TEST(UpdateSequence, ATransmitterThatTakesNoBytesFailsWithinTheWriteBound) {
  const TimeLimit limit(std::chrono::seconds(60), "an update on a transmitter that takes no bytes");
  NeverReadingPeer peer(NeverReadingPeer::Kind::FullPipe);
  SerialKit kit;
  kit.SetDeviceOpener(peer.Opener());
  MemoryRegistry registry;
  registry.AddKey("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_B6F2&PID_0005\\OSD0001\\Device Parameters")
      .SetValue("PortName", "COM7");
  HeadlessWindow window;
  window.Pause = [](int) {};
  auto session = std::make_unique<Session>(kit, registry, window, window);

  const auto start = std::chrono::steady_clock::now();
  StartCommuImageClick(*session);
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(window.ShownStatus(), static_cast<int>(Indicator::ConnectionFailImage));
  EXPECT_TRUE(window.IsVisible(Indicator::RedLedImage));
  EXPECT_LT(took, std::chrono::milliseconds(SerialKit::WriteBoundMs(7) + 1500));
  EXPECT_TRUE(kit.Report(7).write_stuck);
  EXPECT_EQ(FailureAdvice(ObserveFailure(*session, Indicator::ConnectionFailImage)),
            "The transmitter on /dev/ttyACM7 stopped taking bytes (its USB input is stuck): unplug it, plug it in "
            "again and retry.");
}

// A second update started on the port while the first one flashes (by root
// too, whom TIOCEXCL does not stop) finds the port in use: it sends nothing,
// not even a probe, and says so without telling anyone to unplug.
TEST(UpdateSequence, ASecondUpdateOnTheSamePortSendsNothing) {
  EmulatorOptions slow;
  slow.program_ms = 20;
  UpdateRig first(SampleFirmware(20000), slow);
  SerialKit kit;
  kit.MapPort(UpdateRig::kPort, first.device.SlavePath());
  HeadlessWindow window;
  window.Pause = [](int) {};
  window.Clock = first.window.Clock;
  auto second = std::make_unique<Session>(kit, first.registry, window, window);
  bool started = false;
  first.on_pump = [&] {
    if (started || first.session->BlocksSent != 2) return;
    started = true;
    StartCommuImageClick(*second);
  };

  const Verdict verdict = first.Run();

  ASSERT_TRUE(started);
  EXPECT_TRUE(first.Flashed(verdict)) << verdict.Summary();
  EXPECT_TRUE(verdict.HostBehaved()) << verdict.Summary();
  EXPECT_EQ(first.device.HostFrames(fcProbe).size(), 1u) << "the second update probed the port";
  EXPECT_EQ(window.ShownStatus(), static_cast<int>(Indicator::ConnectionFailImage));
  EXPECT_EQ(kit.Report(UpdateRig::kPort).open_error, EBUSY);
  EXPECT_EQ(FailureAdvice(ObserveFailure(*second, Indicator::ConnectionFailImage)),
            first.device.SlavePath() +
                " is in use by another program: wait until it is done or close it, then try "
                "again.");
}

// The window closes in the pump right after the last data frame was
// acknowledged, while fcDone, which came in the same read as the
// acknowledgement, waits to be looked at: the update stops there, with
// nothing more sent and nothing shown.
TEST(UpdateSequence, ACloseLeavesAnFcDoneStillToBeReadUnanswered) {
  EmulatorOptions joined;
  joined.ack_with_next_request = true;
  UpdateRig rig(SampleFirmware(kBlockSize), joined);
  rig.on_pump = [&] {
    if (rig.session->BlocksSent == 1 && rig.session->WatchdogKicked == 1) rig.Close();
  };
  const Verdict verdict = rig.Run();

  EXPECT_TRUE(verdict.done_sent);
  EXPECT_EQ(rig.window.ShownStatus(), static_cast<int>(Indicator::ProgrammingImage));
  const auto frames = rig.HostFramesWritten();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back()[3], fcData) << "something went out after the close";
}

// Closing the window at any point ends the sequence at its next step:
// nothing more goes to the device and the display stays as it was.
struct CloseCase {
  const char* label;
  // Whether to close at this pump; pumps counts the pumps of the command
  // exchange whose frame TxFrame holds while the port is open.
  std::function<bool(const UpdateRig&, int pumps)> close_now;
  Indicator status_left;
  uint8_t last_command_sent;
  size_t last_command_sends;
  size_t data_frames_sent;
  std::set<uint8_t> ignored = {};  // commands the device leaves unanswered, so that their exchange goes on
};

// The second pump of the exchange of code: the first comes before its frame
// goes out, the second while its answer is awaited.
std::function<bool(const UpdateRig&, int)> InsideExchangeOf(uint8_t code) {
  return [code](const UpdateRig& rig, int pumps) { return rig.session->Link.TxFrame[3] == code && pumps == 2; };
}

// clang-format off
const CloseCase kCloseCases[] = {
    {"DuringThePause", [](const UpdateRig& rig, int) { return rig.pauses.size() == 2; }, Indicator::ConnectedImage,
     fcProbe, 1, 0},
    {"InsideTheStartExchange", InsideExchangeOf(fcStart), Indicator::ConnectedImage, fcStart, 1, 0, {fcStart}},
    {"InsideTheImageSizeExchange", InsideExchangeOf(fcImageSize), Indicator::ConnectedImage, fcImageSize, 1, 0,
     {fcImageSize}},
    // The pump of the third data frame's exchange: that frame never leaves.
    {"DuringTheTransfer", [](const UpdateRig& rig, int) { return rig.session->BlocksSent == 3; },
     Indicator::ProgrammingImage, fcData, 2, 2},
};
// clang-format on

void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.label; }

class CloseDuringUpdate : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseDuringUpdate, StopsWithoutAWord) {
  const CloseCase& c = GetParam();
  EmulatorOptions slow;
  slow.program_ms = 30;
  slow.ignored_commands = c.ignored;
  UpdateRig rig(SampleFirmware(20000), slow);
  uint8_t exchange = 0;
  int pumps = 0;
  rig.on_pump = [&] {
    const uint8_t now_in = rig.kit.IsOpen(UpdateRig::kPort) ? rig.session->Link.TxFrame[3] : 0;
    pumps = now_in == exchange ? pumps + 1 : 1;
    exchange = now_in;
    if (c.close_now(rig, pumps)) rig.Close();
  };
  const Verdict verdict = rig.Run();

  EXPECT_EQ(rig.window.ShownStatus(), static_cast<int>(c.status_left));
  EXPECT_FALSE(rig.kit.IsOpen(UpdateRig::kPort));
  std::vector<uint8_t> commands;
  for (const auto& frame : rig.device.HostFrames()) {
    if (frame.Code() != fcHostAck) commands.push_back(frame.Code());
  }
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), c.last_command_sent);
  EXPECT_EQ(FramesSent(rig, c.last_command_sent), c.last_command_sends);
  EXPECT_EQ(rig.window.IsVisible(Indicator::GreenLedImage), !rig.window.IsVisible(Indicator::RedLedImage));
  EXPECT_FALSE(rig.window.IsVisible(Indicator::RedLedImage)) << "a failure shown as the window closed";
  EXPECT_EQ(rig.device.HostFrames(fcData).size(), c.data_frames_sent);
  EXPECT_FALSE(verdict.done_sent);
}

INSTANTIATE_TEST_SUITE_P(Moments, CloseDuringUpdate, ::testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace osdflash::testing
