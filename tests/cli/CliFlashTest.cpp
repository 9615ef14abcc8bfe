// osdflash-cli run in-process against the emulated transmitter on a
// pseudo-terminal named with --port: each way an update can end gives its
// exit status and a sentence that says what to do.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "headless/Sha256.h"
#include "headless/StopRequest.h"
#include "link/Frame.h"
#include "port/SerialKit.h"
#include "port/UniqueFd.h"
#include "tests/cli/CliRig.h"
#include "tests/support/NeverReadingPeer.h"
#include "tests/support/TimeLimit.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/emulator/PacedClock.h"
#include "tools/imagefile/ImageFileWriter.h"

namespace osdflash::testing {
namespace {

using emulator::EmulatorOptions;

constexpr size_t kImageBytes = 20000;  // 10 blocks

enum class ImageFile { Good, Missing, CutShort, Device, Empty, Text };

struct Case {
  const char* label;
  std::function<void(EmulatorOptions&)> faults;
  ImageFile image;
  int status;
  // In the error output; "<port>" and "<image>" stand for the actual paths.
  const char* says;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

std::string Expand(std::string text, const std::string& port, const std::string& image) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"<port>", port}, {"<image>", image}}) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
  }
  return text;
}

const Case kCases[] = {
    {"Finished", [](EmulatorOptions&) {}, ImageFile::Good, 0, ""},
    {"SilentDevice", [](EmulatorOptions& o) { o.silent = true; }, ImageFile::Good, 3,
     "The transmitter did not answer on <port>: unplug it, plug it in again and retry."},
    {"MissingImage", [](EmulatorOptions&) {}, ImageFile::Missing, 4, "<image> not found."},
    {"ImageCutShort", [](EmulatorOptions&) {}, ImageFile::CutShort, 4,
     "<image> (5 bytes) was refused: it is not whole: the data record at byte 0 is cut short by the end of the file at "
     "byte 5. Get the image file again."},
    // Not firmware: refused before the transmitter is told to start.
    {"ImageEmpty", [](EmulatorOptions&) {}, ImageFile::Empty, 4,
     "<image> (0 bytes) was refused: it is empty (0 bytes): it holds no firmware."},
    {"ImageIsText", [](EmulatorOptions&) {}, ImageFile::Text, 4,
     "<image> (62 bytes) was refused: it is not an image file: 31 records with a type byte the format does not know, "
     "against 0 records of data"},
    // Endless empty records: refused unread, not read for ever.
    {"ImageIsADevice", [](EmulatorOptions&) {}, ImageFile::Device, 4,
     "<image> is a character device, not an image file: put the image file there."},
    {"StartIgnored", [](EmulatorOptions& o) { o.ignored_commands = {fcStart}; }, ImageFile::Good, 5,
     "The transmitter on <port> did not acknowledge the start of the update"},
    {"ImageSizeIgnored", [](EmulatorOptions& o) { o.ignored_commands = {fcImageSize}; }, ImageFile::Good, 6,
     "The transmitter on <port> did not acknowledge the image size (20000 bytes)"},
    {"DataNotAcknowledged", [](EmulatorOptions& o) { o.acknowledge_blocks = 2; }, ImageFile::Good, 7,
     "The transmitter on <port> stopped acknowledging the image: 2 of 10 blocks acknowledged (3 sent)"},
    {"HangUpMidTransfer", [](EmulatorOptions& o) { o.hang_up_after_blocks = 2; }, ImageFile::Good, 7,
     "The transmitter left USB during the transfer: check the cable, plug it in again and flash it again."},
};

class CliFlash : public ::testing::TestWithParam<Case> {};

TEST_P(CliFlash, ExitStatusAndSentence) {
  const Case& c = GetParam();
  const std::vector<uint8_t> image = SampleFirmware(kImageBytes);
  EmulatorOptions options;
  options.expected_image = image;
  c.faults(options);
  emulator::DeviceEmulator device(options);
  CliRig rig;
  rig.environment.clock = emulator::PacedClock::For({&device});
  std::string image_path = (rig.folder.Path() / "missing.bin").string();
  if (c.image == ImageFile::Good) image_path = rig.WriteImage(image);
  if (c.image == ImageFile::Device) image_path = "/dev/zero";
  if (c.image == ImageFile::Empty) {
    image_path = (rig.folder.Path() / "empty.bin").string();
    std::ofstream(image_path, std::ios::binary);
  }
  if (c.image == ImageFile::Text) {
    image_path = (rig.folder.Path() / "README.md").string();
    std::ofstream(image_path) << "# How to flash\n\nPlug the transmitter in and run osdflash-cli.\n";
  }
  if (c.image == ImageFile::CutShort) {
    image_path = (rig.folder.Path() / "short.bin").string();
    // A data record of 16 bytes that ends after 3.
    const char record[] = {'F', 0x10, 'a', 'b', 'c'};
    std::ofstream(image_path, std::ios::binary).write(record, sizeof record);
  }

  const CliRun run = rig.Run({"--port", device.SlavePath(), "--image", image_path});
  const auto ended = std::chrono::steady_clock::now();
  const emulator::Verdict verdict = device.Stop();
  if (verdict.ending == emulator::Ending::HungUp) {
    EXPECT_LT(ended - verdict.hung_up_at, std::chrono::seconds(1)) << "the program lingered after the hang-up";
  }

  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  if (c.status == 0) {
    EXPECT_NE(run.out.find("Finished  (green lamp)"), std::string::npos) << run.out;
    EXPECT_TRUE(verdict.Succeeded()) << verdict.Summary();
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_NE(run.err.find(Expand(c.says, device.SlavePath(), image_path)), std::string::npos) << run.err;
    EXPECT_FALSE(verdict.done_acknowledged);
  }
  if (c.status == 4) {
    EXPECT_FALSE(verdict.size_announced) << verdict.Summary();
  }
  EXPECT_TRUE(verdict.HostBehaved()) << verdict.Summary();
}

INSTANTIATE_TEST_SUITE_P(EveryEnding, CliFlash, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The watchdog's "Programming Fail" gets the window's words (wait, keep the
// cable in); once the program gives up, the advice changes with it.
TEST(CliFlashStall, SaysWhatTheWindowSaysThenGivesUp) {
  EmulatorOptions options;
  options.stall_after_blocks = 2;
  options.stall_ms = 10000;
  emulator::DeviceEmulator device(options);
  CliRig rig;
  rig.environment.clock = emulator::PacedClock::For({&device});
  const std::string image = rig.WriteImage(SampleFirmware(kImageBytes));
  const CliRun run = rig.Run({"--port", device.SlavePath(), "--image", image});
  EXPECT_EQ(run.status, 7);
  // The watchdog's picture is a wait while the transfer goes on, and the
  // ending only once the update is given up.
  EXPECT_NE(run.out.find("\nNo answer for 2 s: waiting; keep the cable in. The update goes on if the transmitter "
                         "answers within 300 ms (the window shows \"Programming Fail\" meanwhile).\nNothing more from "
                         "the transmitter for 300 ms: the update was given up and the port closed.\nProgramming Fail  "
                         "(red lamp)\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Programming Fail  (red lamp)"), run.out.rfind("Programming Fail  (red lamp)")) << run.out;
  EXPECT_EQ(run.err, "The transmitter on " + device.SlavePath() +
                         " made no progress for 2300 ms or more after 2 of 10 blocks acknowledged (2 sent): unplug it, "
                         "plug it in again and "
                         "flash it again; keep the cable in until \"Finished\".\n");
}

TEST(CliFlashDefaultImage, MissingImageIsNamedWithItsFolder) {
  emulator::DeviceEmulator device;
  CliRig rig;
  rig.environment.clock = emulator::PacedClock::For({&device});
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(rig.folder.Path());
  const CliRun run = rig.Run({"--port", device.SlavePath()});
  std::filesystem::current_path(before);
  EXPECT_EQ(run.status, 4);
  EXPECT_NE(run.out.find("File Error  (red lamp)"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "./OSDControllerImageFile_V1.3.bin not found in " + rig.folder.Path().string() + ".\n");
}

// A transmitter whose USB input has stopped: the probe's write ends at its
// bound and the program with its status, by itself or on Ctrl-C during the
// write, never frozen.
struct StuckCase {
  const char* label;
  bool interrupt;
  int status;
  const char* says;  // "<port>" stands for the port's path
};

void PrintTo(const StuckCase& c, std::ostream* out) { *out << c.label; }

class CliStuckTransmitter : public ::testing::TestWithParam<StuckCase> {};

TEST_P(CliStuckTransmitter, ExitsWithinTheWriteBound) {
  const StuckCase& c = GetParam();
  const TimeLimit limit(std::chrono::seconds(60), "osdflash-cli on a transmitter that takes no bytes");
  NeverReadingPeer peer(NeverReadingPeer::Kind::FullPipe);
  CliRig rig;
  rig.environment.open_port = peer.Opener();
  StopRequest stop;
  rig.environment.stop = &stop;
  const std::string port = rig.environment.dev_dir + "/ttyACM0";
  std::thread ctrl_c([&] {
    if (!c.interrupt) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop.Request();
  });

  const CliRun run = rig.Run({"--port", port, "--image", rig.WriteImage(SampleFirmware(5000))});
  ctrl_c.join();

  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  EXPECT_NE(run.err.find(Expand(c.says, port, "")), std::string::npos) << run.err;
  EXPECT_LT(run.took.count(), SerialKit::WriteBoundMs(7) + 1500);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, CliStuckTransmitter,
    ::testing::Values(StuckCase{"ByItself", false, 3,
                                "The transmitter on <port> stopped taking bytes (its USB input is stuck): unplug it, "
                                "plug it in again and retry."},
                      StuckCase{"CtrlCDuringTheWrite", true, 130, "Interrupted: the update was stopped"}),
    [](const auto& info) { return std::string(info.param.label); });

// A port whose open the kernel holds, as it does while a close of the port
// still runs in another program (the driver's 30 s closing wait after a
// transmitter stopped taking bytes): the program never waits in open() for
// more than about a second, says the port is busy closing and exits with the
// port's status; a Ctrl-C ends it sooner.
struct HeldOpenCase {
  const char* label;
  bool interrupt;
  int status;
  const char* says;  // "<port>" stands for the port's path
};

void PrintTo(const HeldOpenCase& c, std::ostream* out) { *out << c.label; }

class CliPortStillClosing : public ::testing::TestWithParam<HeldOpenCase> {};

TEST_P(CliPortStillClosing, TheOpenNeverWaitsLong) {
  const HeldOpenCase& c = GetParam();
  const TimeLimit limit(std::chrono::seconds(60), "osdflash-cli on a port whose open the kernel holds");
  CliRig rig;
  // A FIFO opened for reading with no writer blocks in open() until a signal
  // interrupts it, as a tty's open waits for the tty's lock.
  const std::string fifo = (rig.folder.Path() / "held").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  rig.environment.open_port = [fifo](const std::string&) {
    return UniqueFd(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
  };
  StopRequest stop;
  rig.environment.stop = &stop;
  const std::string port = rig.environment.dev_dir + "/ttyACM0";
  std::thread ctrl_c([&] {
    if (!c.interrupt) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.Request(SIGINT);
  });

  const CliRun run = rig.Run({"--port", port, "--image", rig.WriteImage(SampleFirmware(5000))});
  ctrl_c.join();

  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  EXPECT_NE(run.err.find(Expand(c.says, port, "")), std::string::npos) << run.err;
  EXPECT_LT(run.took.count(), SerialKit::kOpenPatienceMs + 1500);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, CliPortStillClosing,
    ::testing::Values(HeldOpenCase{"ByItself", false, 3,
                                   "<port> is busy closing: a close of it (maybe another program's) still waits, up to "
                                   "30 s, for output the transmitter did not take: try again then."},
                      HeldOpenCase{"CtrlCWhileHeld", true, 130, "Interrupted: the update was stopped"}),
    [](const auto& info) { return std::string(info.param.label); });

struct OutputCase {
  const char* label;
  bool terminal;
  bool quiet;
};

class CliOutput : public ::testing::TestWithParam<OutputCase> {};

// Not a terminal: one plain line per status and bar position. A terminal:
// the bar redrawn in place. Quiet: nothing on success.
TEST_P(CliOutput, StatusesAndBar) {
  const OutputCase& c = GetParam();
  const std::vector<uint8_t> image = SampleFirmware(kImageBytes);
  emulator::DeviceEmulator device;
  CliRig rig;
  rig.environment.clock = emulator::PacedClock::For({&device});
  rig.environment.terminal = c.terminal;
  const std::string image_file = rig.WriteImage(image);
  std::vector<std::string> args = {"--port", device.SlavePath(), "--image", image_file};
  if (c.quiet) args.push_back("--quiet");
  const CliRun run = rig.Run(args);
  ASSERT_EQ(run.status, 0) << run.err;
  if (c.quiet) {
    EXPECT_EQ(run.out, "");
    return;
  }
  if (c.terminal) {
    EXPECT_NE(run.out.find("\r[####################....................] 50%\r"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("] 100%\nFinished  (green lamp)\n"), std::string::npos) << run.out;
  } else {
    EXPECT_EQ(run.out.find('\r'), std::string::npos) << run.out;
    // What is flashed where, before anything is sent.
    EXPECT_NE(run.out.find("Connected  (green lamp)\nImage: " + image_file + ", 20000 data bytes, SHA-256 " +
                           Sha256Hex(image).substr(0, 12) + "\nTransmitter: " + device.SlavePath() +
                           "\nKeep the cable in.\nProgramming .....  (green lamp)\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\n[####################....................] 50%\n"), std::string::npos) << run.out;
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\nFinished  \\(green lamp\\)\nFinished: 20000 bytes in "
                                                      "[0-9]+\\.[0-9] s\n$")))
        << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2 + 3 + 11 + 1 + 1) << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CliOutput,
                         ::testing::Values(OutputCase{"PlainLines", false, false}, OutputCase{"Terminal", true, false},
                                           OutputCase{"Quiet", false, true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(CliFlashQuiet, FailureStillNamesStatusAndCause) {
  emulator::EmulatorOptions options;
  options.silent = true;
  emulator::DeviceEmulator device(options);
  CliRig rig;
  rig.environment.clock = emulator::PacedClock::For({&device});
  const CliRun run = rig.Run({"--quiet", "--port", device.SlavePath(), "--image", rig.WriteImage({1, 2, 3})});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Connection Fail: The transmitter did not answer on " + device.SlavePath() +
                         ": unplug it, plug it in again and retry.\n");
}

// A bare name is a device node's name.
TEST(CliFlashPort, APortThatCannotBeOpenedIsNamed) {
  CliRig rig;
  const std::string port = rig.environment.dev_dir + "/ttyACM9";
  for (const std::string& given : {port, std::string("ttyACM9")}) {
    const CliRun run = rig.Run({"--port", given});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, port + " does not exist (any more): check the cable and plug the transmitter in again.\n");
  }
}

}  // namespace
}  // namespace osdflash::testing
