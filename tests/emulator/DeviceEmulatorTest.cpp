/*
 * Drives the device emulator in-process with a scripted host and checks the Verdict it reaches
 * once the update ends. Each test builds EmulatorOptions, starts a DeviceEmulator, runs
 * testing::RunScriptedUpdate against its slave path or one end of a pseudo-terminal cable, waits
 * for the end, then calls Stop for the Verdict and reads the device's log of frames. Parameterised
 * suites vary how the host behaves, the line and timing knobs a plain host should ride out, and
 * the ways the device hangs up or stops reading. The last tests parse the emulator's command-line
 * arguments and round-trip them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/emulator/PseudoTerminalCable.h"
#include "tests/emulator/ScriptedUpdate.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/emulator/PacedClock.h"

namespace osdflash::emulator {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A fixed seed makes every call yield the same byte sequence, so TestImage(2048) equals the first
// 2048 bytes of TestImage(5000); the DataThatDoesNotContinue case relies on that to resend block
// 0's bytes.
Bytes TestImage(size_t size) {
  std::mt19937 rng(5000);
  Bytes image(size);
  for (auto& b : image) b = static_cast<uint8_t>(rng());
  return image;
}

// One host behaviour and what the device must conclude from it: host_behaved and image_intact are
// compared with the Verdict, and reported, when not empty, must appear in its misbehaviour or its
// notes.
struct CheckCase {
  const char* name;
  testing::HostFaults faults;
  bool host_behaved;
  bool image_intact;
  std::string reported;  // a piece of the misbehaviour or note the device writes down
};

// Lets gtest print a case by its name instead of dumping the lambdas held in faults.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// The 5000-byte image goes out in three fcData frames whose payload is a 4-byte header plus 2048
// data bytes, so the index passed to alter_data runs 0, 1, 2 and each lambda changes only one
// frame. Flipping 0x40 into byte 0 of frame 1 changes only the header, so the image stays intact.
// Frame 2 covers bytes from 4096 on, of which only 904 belong to the image, so its last byte lies
// past the image's end.
std::vector<CheckCase> CheckCases() {
  // clang-format off
  return {
      {"CorrectHost", {}, true, true, ""},
      {"LostRequestAckIsTolerated", {.skip_request_ack = true}, true, true, "no fcHostAck(fcDataRequest)"},
      {"WrongEchoBytes",
       {.alter_data = [](int index, Bytes& payload) { payload[0] ^= index == 1 ? 0x40 : 0; }},
       false,
       true,
       "echoes 41 00 00 08"},
      {"DataThatDoesNotContinue",
       {.alter_data = [](int index, Bytes& payload) {
          // Copying block 0's data over frame 1's data, just past its 4 header bytes, hands the
          // device a second block identical to the first instead of the image's next 2048 bytes.
          const Bytes first_block = TestImage(2048);
          if (index == 1) std::copy(first_block.begin(), first_block.end(), payload.begin() + 4);
        }},
       false,
       false,
       "does not continue"},
      {"NonZeroBytesPastTheEnd",
       {.alter_data = [](int index, Bytes& payload) { payload.back() = index == 2 ? 0xFF : payload.back(); }},
       false,
       false,
       "past the image's end"},
      {"AShortDataFrame",
       {.alter_data = [](int index, Bytes& payload) {
          // Dropping the last byte of frame 0 leaves 2047 data bytes against the 2048 requested.
          if (index == 0) payload.pop_back();
        }},
       false,
       false,
       "carries 2047 bytes, 2048 were asked for"},
  };
  // clang-format on
}

// Substring match over the lines; an empty vector gives false.
bool Mentions(const std::vector<std::string>& lines, const std::string& piece) {
  for (const auto& line : lines) {
    if (line.find(piece) != std::string::npos) return true;
  }
  return false;
}

class EmulatorCheckTest : public ::testing::TestWithParam<CheckCase> {};

// Whatever the host does here, the device still runs the exchange to Completed; only the behaviour
// and image judgements differ per case, and Succeeded must be exactly their conjunction.
TEST_P(EmulatorCheckTest, JudgesTheHost) {
  const CheckCase& c = GetParam();
  const Bytes image = TestImage(5000);
  DeviceEmulator device({.expected_image = image});
  // The host reports success in every case of this suite; the Verdict, not the host's result,
  // carries the judgement.
  EXPECT_TRUE(testing::RunScriptedUpdate(device.SlavePath(), image, c.faults, PacedClock::For({&device})));
  ASSERT_TRUE(device.WaitForEnd(2s));
  const Verdict verdict = device.Stop();

  EXPECT_EQ(verdict.ending, Ending::Completed) << verdict.Summary();
  EXPECT_EQ(verdict.HostBehaved(), c.host_behaved) << verdict.Summary();
  EXPECT_EQ(verdict.image_intact, c.image_intact) << verdict.Summary();
  EXPECT_EQ(verdict.Succeeded(), c.host_behaved && c.image_intact);
  if (!c.reported.empty()) {
    EXPECT_TRUE(Mentions(verdict.misbehaviour, c.reported) || Mentions(verdict.notes, c.reported))
        << "expected \"" << c.reported << "\" in\n"
        << verdict.Summary();
  }
  // On a pseudo-terminal the purge before each data frame usually discards
  // the host acknowledgement just written; nothing else may be noted.
  for (const auto& note : verdict.notes) EXPECT_NE(note.find("no fcHostAck(fcDataRequest)"), std::string::npos) << note;
  // 5000 bytes in 2048-byte requests take ceil(5000 / 2048) = 3 data frames, the last holding the
  // image's remaining 904 bytes.
  EXPECT_EQ(verdict.announced_length, 5000u);
  EXPECT_EQ(verdict.data_frames, 3);
}

// The third argument names each instantiation after its case, so a failure reads as
// LostRequestAckIsTolerated rather than as an index.
INSTANTIATE_TEST_SUITE_P(Hosts, EmulatorCheckTest, ::testing::ValuesIn(CheckCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A named set of device-side knobs; the test fills in expected_image, so cases leave it empty.
struct FaultCase {
  const char* name;
  EmulatorOptions options;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// A FrameSelector with all set, so the knob it is given to applies to every frame the device
// sends.
FrameSelector Every() {
  FrameSelector selector;
  selector.all = true;
  return selector;
}

// Faults of the line and of the device's timing that a plain host rides out:
// the device must still get the whole image and find nothing to blame.
std::vector<FaultCase> SurvivableFaults() {
  // Each case turns on a single knob, and the test pairs it with a correct host (empty
  // HostFaults), so a failed Verdict points at how the host copes with that one knob.
  return {
      {"JunkBeforeEveryFrame", {.junk = Every(), .junk_bytes = 9}},
      {"StrayDeviceInfoBeforeEveryFrame", {.stray = Every()}},
      {"EveryFrameSplit", {.split = Every(), .split_pieces = 3, .split_pause_ms = 5}},
      {"UsbPackets", {.usb_packets = true}},
      {"ProgrammingTime", {.program_ms = 20}},
      {"ZeroByteRequest", {.zero_request_at = 1}},
      {"RepeatedRequestId", {.repeat_id_at = 1}},
      {"TwoRequestsInOneWrite", {.double_request_at = 0}},
      {"AckWithNextRequest", {.ack_with_next_request = true}},
      {"SizeAckWithFirstRequest", {.size_ack_with_first_request = true}},
      {"DoneBehindLastRequest", {.done_behind_last_request = true}},
      {"SmallRequests", {.request_size = 700}},
  };
}

class SurvivableFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SurvivableFaultTest, TheImageStillArrives) {
  const Bytes image = TestImage(5000);
  // The parameter is copied so the image can be added without touching the shared case.
  EmulatorOptions options = GetParam().options;
  options.expected_image = image;
  DeviceEmulator device(options);
  EXPECT_TRUE(testing::RunScriptedUpdate(device.SlavePath(), image, {}, PacedClock::For({&device})));
  ASSERT_TRUE(device.WaitForEnd(2s));
  const Verdict verdict = device.Stop();
  // Succeeded alone covers both that the host behaved and that the image arrived whole, as the
  // JudgesTheHost cases require of it.
  EXPECT_TRUE(verdict.Succeeded()) << verdict.Summary();
}

INSTANTIATE_TEST_SUITE_P(Faults, SurvivableFaultTest, ::testing::ValuesIn(SurvivableFaults()),
                         [](const auto& info) { return std::string(info.param.name); });

// The device acknowledges block 0 and then hangs up, so the host's update fails with exactly one
// data frame counted and still no blame on the host.
TEST(DeviceFaultTest, HangsUpAfterTheChosenBlock) {
  const Bytes image = TestImage(5000);
  DeviceEmulator device({.expected_image = image, .hang_up_after_blocks = 1});
  EXPECT_FALSE(testing::RunScriptedUpdate(device.SlavePath(), image, {}, PacedClock::For({&device})));
  const Verdict verdict = device.Stop();
  EXPECT_EQ(verdict.ending, Ending::HungUp);
  EXPECT_EQ(verdict.data_frames, 1);
  EXPECT_EQ(device.HostFrames(code::kData).size(), 1u) << "the acknowledgement before the hang-up never arrived";
  EXPECT_TRUE(verdict.HostBehaved()) << verdict.Summary();
}

TEST(DeviceFaultTest, HangsUpInPlaceOfTheChosenFrame) {
  const Bytes image = TestImage(5000);
  // The scripted host sends no probe: the device's frame 0 answers its start.
  DeviceEmulator device({.expected_image = image, .hang_up_at_frame = 0});
  EXPECT_FALSE(testing::RunScriptedUpdate(device.SlavePath(), image, {}, PacedClock::For({&device})));
  const Verdict verdict = device.Stop();
  EXPECT_EQ(verdict.ending, Ending::HungUp);
  // Frame 0 is the device's answer to the start, so the exchange stops before the size step and
  // size_announced stays false.
  EXPECT_FALSE(verdict.size_announced);
  // The hang-up replaced the device's frame 0, so the log may hold only frames the host sent.
  for (const LogEntry& entry : device.Log()) {
    EXPECT_TRUE(entry.from_host) << "the device sent " << entry.what << " instead of hanging up";
  }
  EXPECT_TRUE(verdict.HostBehaved()) << verdict.Summary();
}

TEST(DeviceFaultTest, StopsAcknowledgingAfterTheChosenBlock) {
  const Bytes image = TestImage(5000);
  // Only block 0 is acknowledged; the host sends block 1 three times in all, identical each time,
  // then stops and fails the update.
  DeviceEmulator device({.expected_image = image, .acknowledge_blocks = 1});
  EXPECT_FALSE(testing::RunScriptedUpdate(device.SlavePath(), image, {}, PacedClock::For({&device})));
  const Verdict verdict = device.Stop();
  EXPECT_EQ(verdict.data_frames, 2);
  const auto data = device.HostFrames(code::kData);
  ASSERT_EQ(data.size(), 4u) << "block 0 once, block 1 three times";
  EXPECT_EQ(data[1].bytes, data[3].bytes);
  // 2052 bytes are the 4 header bytes plus 2048 data bytes of block 1's last retry.
  EXPECT_EQ(device.Log().back().what, "fcData(2052 payload bytes)") << "the host sent more after giving up";
  EXPECT_TRUE(verdict.HostBehaved()) << verdict.Summary();
}

TEST(DeviceFaultTest, ASpoiledFcDoneLeavesItsMissingAcknowledgementUnblamed) {
  const Bytes image = TestImage(5000);
  EmulatorOptions options;
  options.expected_image = image;
  options.garbled.indices = {8};  // start and size answers, three requests and answers, then fcDone
  // The device waits 200 ms for the host's acknowledgement of the garbled fcDone, then ends
  // without it and writes a note, not host misbehaviour.
  options.done_ack_wait_ms = 200;
  DeviceEmulator device(options);
  // The host never receives a readable fcDone, so its update fails.
  EXPECT_FALSE(testing::RunScriptedUpdate(device.SlavePath(), image, {}, PacedClock::For({&device})));
  ASSERT_TRUE(device.WaitForEnd(2s));
  const Verdict verdict = device.Stop();
  EXPECT_TRUE(verdict.done_sent);
  EXPECT_FALSE(verdict.done_acknowledged);
  EXPECT_TRUE(verdict.HostBehaved()) << verdict.Summary();
  EXPECT_TRUE(Mentions(verdict.notes, "spoiled")) << verdict.Summary();
}

TEST(DeviceFaultTest, DoneBeforeAnyRequest) {
  const Bytes image = TestImage(5000);
  // The device sends fcDone before asking for any data; the host acknowledges it and reports
  // success, yet no data frame arrives, so image_intact is false while the host is still judged to
  // have behaved.
  DeviceEmulator device({.expected_image = image, .done_before_requests = true});
  EXPECT_TRUE(testing::RunScriptedUpdate(device.SlavePath(), image, {}, PacedClock::For({&device})));
  ASSERT_TRUE(device.WaitForEnd(2s));
  const Verdict verdict = device.Stop();
  EXPECT_EQ(verdict.ending, Ending::Completed);
  EXPECT_TRUE(verdict.done_acknowledged);
  EXPECT_EQ(verdict.data_frames, 0);
  EXPECT_FALSE(verdict.image_intact);
  EXPECT_TRUE(verdict.HostBehaved()) << verdict.Summary();
}

struct HostAckCase {
  const char* name;
  // Whether the scripted host acknowledges each data request, and so whether a device with
  // require_host_ack set should find that it behaved.
  bool host_acks;  // and waits until the device has read it, ahead of the purge
  bool host_behaved;
};

void PrintTo(const HostAckCase& c, std::ostream* os) { *os << c.name; }

class RequiredHostAckTest : public ::testing::TestWithParam<HostAckCase> {};

TEST_P(RequiredHostAckTest, DataWithoutTheAcknowledgementAheadOfItFailsTheHost) {
  const HostAckCase& c = GetParam();
  const Bytes image = TestImage(5000);
  DeviceEmulator device({.expected_image = image, .require_host_ack = true});
  testing::HostFaults faults;
  faults.skip_request_ack = !c.host_acks;
  if (c.host_acks) {
    // Holds the host after acknowledging request index until the device has read index + 1 host
    // acknowledgements, up to 5 s, so the purge before the data frame cannot discard it; index 0
    // waits for the first.
    faults.after_request_ack = [&device](int index) {
      ASSERT_TRUE(device.WaitForHostFrames(code::kHostAck, index + 1, 5s));
    };
  }
  // The host's own run succeeds either way; only the Verdict tells the two cases apart.
  EXPECT_TRUE(testing::RunScriptedUpdate(device.SlavePath(), image, faults, PacedClock::For({&device})));
  ASSERT_TRUE(device.WaitForEnd(2s));
  const Verdict verdict = device.Stop();
  EXPECT_EQ(verdict.HostBehaved(), c.host_behaved) << verdict.Summary();
  EXPECT_EQ(verdict.Succeeded(), c.host_behaved) << verdict.Summary();
  EXPECT_TRUE(verdict.image_intact) << verdict.Summary();
  // The exact complaint about request #0 must appear in the summary when the host left its
  // acknowledgements out, and only then.
  const bool refused = verdict.Summary().find(
                           "host misbehaved: sent the data for request #0 without fcHostAck(fcDataRequest) ahead of "
                           "it") != std::string::npos;
  EXPECT_EQ(refused, !c.host_acks) << verdict.Summary();
}

INSTANTIATE_TEST_SUITE_P(Hosts, RequiredHostAckTest,
                         ::testing::Values(HostAckCase{"AcknowledgesEveryRequest", true, true},
                                           HostAckCase{"LeavesTheAcknowledgementsOut", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The emulator on a terminal it is given, here one end of a cable of two
// pseudo-terminals whose other end the host opens.
struct TtyCase {
  const char* name;
  EmulatorOptions options;
  bool succeeds;
  bool closes_the_line;
};

void PrintTo(const TtyCase& c, std::ostream* os) { *os << c.name; }

class TtyLineTest : public ::testing::TestWithParam<TtyCase> {};

// With a tty given, the emulator serves that terminal and reports it as its slave path; a hang-up
// then shows as the cable seeing its device end closed.
TEST_P(TtyLineTest, ServesTheGivenTerminalWithEveryKnob) {
  const TtyCase& c = GetParam();
  const Bytes image = TestImage(5000);
  testing::PseudoTerminalCable cable;
  EmulatorOptions options = c.options;
  options.expected_image = image;
  DeviceEmulator device(options, {.tty = cable.DeviceEnd()});
  EXPECT_EQ(device.SlavePath(), cable.DeviceEnd());
  // A terminal left cooked echoes the host's frames back and spoils the update.
  EXPECT_EQ(testing::RunScriptedUpdate(cable.HostEnd(), image, {}, PacedClock::For({&device})), c.succeeds);
  ASSERT_TRUE(device.WaitForEnd(2s));
  // Only the hang-up case closes its end of the line; the others leave it open after the update
  // ends.
  EXPECT_EQ(cable.DeviceClosed(), c.closes_the_line);
  const Verdict verdict = device.Stop();
  EXPECT_EQ(verdict.Succeeded(), c.succeeds) << verdict.Summary();
  EXPECT_TRUE(verdict.HostBehaved()) << verdict.Summary();
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, TtyLineTest,
    ::testing::Values(
        TtyCase{"Healthy", {}, true, false},
        TtyCase{"SplitFramesInUsbPackets", {.split = Every(), .usb_packets = true}, true, false},
        TtyCase{"ProgrammingTimeAndJoinedAcks", {.program_ms = 20, .ack_with_next_request = true}, true, false},
        TtyCase{"HangsUpByClosingTheLine", {.hang_up_after_blocks = 1}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads the file whole in binary; a file that cannot be opened gives an empty string.
std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct UnplugCase {
  const char* name;
  EmulatorOptions options;
  // device_frames counts the frames the device sent and data_frames the blocks it received, both
  // fixed by the knob that picks the unplug point.
  size_t device_frames;  // sent before the unplug
  int data_frames;
};

void PrintTo(const UnplugCase& c, std::ostream* os) { *os << c.name; }

class UnplugTest : public ::testing::TestWithParam<UnplugCase> {};

TEST_P(UnplugTest, HangsUpByUnpluggingAtTheKnobsPoint) {
  const UnplugCase& c = GetParam();
  const Bytes image = TestImage(5000);
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "osdflash-udc-XXXXXX").string();
  // mkstemp replaces the XXXXXX in pattern and creates the empty file the emulator writes to when
  // it unplugs; made closes its descriptor when the test ends, and Valid is false if mkstemp
  // returned -1.
  const UniqueFd made(mkstemp(pattern.data()));
  ASSERT_TRUE(made.Valid());
  const fs::path udc = pattern;
  testing::PseudoTerminalCable cable;
  EmulatorOptions options = c.options;
  options.expected_image = image;
  DeviceEmulator device(options, {.tty = cable.DeviceEnd(), .unplug_file = udc.string()});
  std::vector<std::string> before_data;  // the file as each data frame left
  testing::HostFaults faults;
  // Records the unplug file's text each time the host is about to send a data frame; every record
  // must be empty, so the unplug never came before a data frame left.
  faults.alter_data = [&](int, Bytes&) { before_data.push_back(FileText(udc)); };
  EXPECT_FALSE(testing::RunScriptedUpdate(cable.HostEnd(), image, faults, PacedClock::For({&device})));
  ASSERT_TRUE(device.WaitForEnd(2s));
  EXPECT_FALSE(cable.DeviceClosed()) << "the line was closed rather than the gadget unplugged";
  const Verdict verdict = device.Stop();
  const std::string unplugged = FileText(udc);
  fs::remove(udc);

  // The emulator unplugs by writing a single newline into the file; an untouched file would still
  // be empty.
  EXPECT_EQ(unplugged, "\n") << "the gadget was not unplugged";
  EXPECT_EQ(verdict.ending, Ending::HungUp);
  EXPECT_EQ(verdict.data_frames, c.data_frames);
  EXPECT_EQ(before_data, std::vector<std::string>(static_cast<size_t>(c.data_frames), ""));
  size_t device_frames = 0;
  // Counts the device's own entries: from_host false adds one, true adds zero.
  for (const LogEntry& entry : device.Log()) device_frames += !entry.from_host;
  EXPECT_EQ(device_frames, c.device_frames);
  EXPECT_TRUE(verdict.HostBehaved()) << verdict.Summary();
}

// RightAfterTheSizeAnswer: with hang_up_after_blocks = 0 the device unplugs after its two answers
// and before any request, so no data frame is sent.
INSTANTIATE_TEST_SUITE_P(Knobs, UnplugTest,
                         ::testing::Values(
                             // The start and size answers, request 0 and the acknowledgement of its data.
                             UnplugCase{"AfterTheChosenBlock", {.hang_up_after_blocks = 1}, 4, 1},
                             // In place of the acknowledgement of block 0.
                             UnplugCase{"InPlaceOfTheChosenFrame", {.hang_up_at_frame = 3}, 3, 1},
                             UnplugCase{"RightAfterTheSizeAnswer", {.hang_up_after_blocks = 0}, 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AskingCase {
  // keep_asking is the knob handed to the emulator; asks_again is whether more than one request #0
  // should be logged.
  const char* name;
  bool keep_asking;
  bool asks_again;
};

void PrintTo(const AskingCase& c, std::ostream* os) { *os << c.name; }

class StopReadingTest : public ::testing::TestWithParam<AskingCase> {};

TEST_P(StopReadingTest, AsksAgainOnlyWhenToldAndOnlyUntilItGivesUp) {
  const AskingCase& c = GetParam();
  const Bytes image = TestImage(5000);
  // The cable keeps the device's line up after the host has given up, as a
  // gadget's port stays up when the host closes its own.
  testing::PseudoTerminalCable cable;
  // Reads fcStart and fcImageSize, then nothing: request 0 goes unanswered.
  DeviceEmulator device(
      {.expected_image = image, .stop_reading_after_frames = 2, .keep_asking = c.keep_asking, .give_up_ms = 300},
      {.tty = cable.DeviceEnd()});
  EXPECT_FALSE(testing::RunScriptedUpdate(cable.HostEnd(), image, {}, PacedClock::For({&device})));
  // Ten seconds leaves room for the device to ask, wait out give_up_ms = 300 and end with
  // HostSilent.
  ASSERT_TRUE(device.WaitForEnd(10s));
  auto requests = [&] {
    std::vector<std::string> sent;
    for (const LogEntry& entry : device.Log()) {
      if (!entry.from_host && entry.Code() == code::kDataRequest) sent.push_back(entry.what);
    }
    return sent;
  };
  // A snapshot of the requests at the end; the same list, taken again 50 ms later, must not have
  // grown, or the device asked again after giving up.
  const auto at_the_end = requests();
  std::this_thread::sleep_for(50ms);
  const Verdict verdict = device.Stop();
  EXPECT_EQ(verdict.ending, Ending::HostSilent) << verdict.Summary();
  EXPECT_EQ(verdict.data_frames, 0);
  ASSERT_FALSE(at_the_end.empty());
  EXPECT_EQ(at_the_end.size() > 1, c.asks_again) << at_the_end.size() << " requests";
  // Every logged request repeats request #0 for 2048 bytes, since the device never reads past the
  // first two frames.
  for (const auto& request : at_the_end) EXPECT_EQ(request, "fcDataRequest(request #0, 2048 bytes)");
  EXPECT_EQ(requests(), at_the_end) << "asked on after giving up";
}

INSTANTIATE_TEST_SUITE_P(Devices, StopReadingTest,
                         ::testing::Values(AskingCase{"GoesQuiet", false, false},
                                           AskingCase{"KeepsAsking", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Plain options count as survivable; setting keep_asking alone makes them not.
TEST(EmulatorOptionsTest, AskingOnUnreadIsNoFaultAHostRidesOut) {
  EmulatorOptions options{.expected_image = TestImage(5000)};
  EXPECT_TRUE(Survivable(options));
  options.keep_asking = true;
  EXPECT_FALSE(Survivable(options));
}

TEST(EmulatorOptionsTest, EveryRandomFaultMixReplaysFromItsArguments) {
  // Over 300 seeds, turning a random option set into arguments and parsing them back must give no
  // error and an equal set, so FaultArguments and ParseArguments stay inverse for every mix
  // RandomFaults produces.
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    const EmulatorOptions options = RandomFaults(seed);
    const auto args = FaultArguments(options);
    const ParsedArguments parsed = ParseArguments(args);
    ASSERT_EQ(parsed.error, "") << "seed " << seed;
    EXPECT_TRUE(parsed.options == options) << "seed " << seed << ": " << ::testing::PrintToString(args);
  }
}

// Each vector must be refused: an unknown flag, missing or unreadable values, a garble count of 0,
// a request size of 0 and an empty unplug path.
TEST(EmulatorOptionsTest, RefusesWrongArguments) {
  // clang-format off
  const std::vector<std::vector<std::string>> wrong = {
      {"--bogus"}, {"--wrong-echo"}, {"--wrong-echo", "x"}, {"--garble", "first:0"}, {"--ignore", "nothing"},
      {"--request-size", "0"}, {"--stray-kind", "maybe"}, {"--expect"}, {"--tty"}, {"--unplug-file", ""}};
  // clang-format on
  for (const auto& args : wrong) {
    EXPECT_NE(ParseArguments(args).error, "") << ::testing::PrintToString(args);
  }
  // "first:2,7" is expected to match frames 1 and 7 but not 2, and "size,data" to name the
  // kImageSize and kData codes.
  const auto parsed = ParseArguments({"--garble", "first:2,7", "--ignore", "size,data", "--save", "out.bin"});
  ASSERT_EQ(parsed.error, "");
  EXPECT_TRUE(parsed.options.garbled.Matches(1) && parsed.options.garbled.Matches(7) &&
              !parsed.options.garbled.Matches(2));
  EXPECT_EQ(parsed.options.ignored_commands, (std::set<uint8_t>{code::kImageSize, code::kData}));
  EXPECT_EQ(parsed.save_file, "out.bin");
}

TEST(EmulatorOptionsTest, ReadsTheLineAndTheJudgementFlags) {
  // The line flags land in parsed.line and the judgement flags in parsed.options, which must
  // survive a round trip through FaultArguments.
  const auto parsed = ParseArguments({"--tty", "/dev/ttyGS0", "--unplug-file", "/sys/kernel/config/usb_gadget/g0/UDC",
                                      "--stop-reading-after", "4", "--keep-asking", "--require-host-ack"});
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.line, (LineSetup{"/dev/ttyGS0", "/sys/kernel/config/usb_gadget/g0/UDC"}));
  EXPECT_TRUE(parsed.options.keep_asking);
  EXPECT_TRUE(parsed.options.require_host_ack);
  EXPECT_TRUE(ParseArguments(FaultArguments(parsed.options)).options == parsed.options);
}

}  // namespace
}  // namespace osdflash::emulator
