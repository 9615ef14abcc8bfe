// --all: two emulated transmitters in a sysfs fixture, flashed at once, one
// of them failing.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "link/Frame.h"
#include "tests/cli/CliRig.h"
#include "tests/port/SysfsFixture.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/imagefile/ImageFileWriter.h"

namespace osdflash::testing {
namespace {

namespace fs = std::filesystem;
using emulator::EmulatorOptions;

SysfsFixture::UsbDevice Transmitter(const std::string& port_path, const std::string& serial) {
  SysfsFixture::UsbDevice device;
  device.port_path = port_path;
  device.serial = serial;
  return device;
}

// When the device read its first and its last data frame.
std::pair<emulator::Clock::time_point, emulator::Clock::time_point> DataSpan(const emulator::DeviceEmulator& device) {
  const auto frames = device.HostFrames(fcData);
  return {frames.front().at, frames.back().at};
}

class CliAll : public ::testing::TestWithParam<bool> {};

TEST_P(CliAll, FlashesEveryTransmitterAtOnceAndSumsUp) {
  const bool terminal = GetParam();
  const std::vector<uint8_t> image = SampleFirmware(20000);
  EmulatorOptions healthy;
  healthy.expected_image = image;
  healthy.program_ms = 10;  // long enough for the two transfers to overlap
  EmulatorOptions failing = healthy;
  failing.acknowledge_blocks = 4;
  emulator::DeviceEmulator first(healthy);
  emulator::DeviceEmulator second(failing);

  SysfsFixture sysfs;
  SysfsFixture::UsbDevice other;
  other.port_path = "1-1";
  other.vendor = "2e8a";
  other.product = "000a";
  sysfs.AddAcmTty(sysfs.AddUsbDevice(other), 0, "ttyACM0");
  sysfs.AddAcmTty(sysfs.AddUsbDevice(Transmitter("1-2", "AAA1")), 0, "ttyACM1");
  sysfs.AddAcmTty(sysfs.AddUsbDevice(Transmitter("1-3", "BBB2")), 0, "ttyACM4");

  CliRig rig;
  rig.environment.terminal = terminal;
  rig.environment.columns = 60;
  rig.environment.sysfs_root = sysfs.Root().string();
  const fs::path dev = rig.environment.dev_dir;
  fs::create_symlink(first.SlavePath(), dev / "ttyACM1");
  fs::create_symlink(second.SlavePath(), dev / "ttyACM4");
  // The other vendor's port leads nowhere: touching it fails the update of no one, but shows.

  const CliRun run = rig.Run({"--all", "--image", rig.WriteImage(image)});
  const emulator::Verdict first_verdict = first.Stop();
  second.Stop();

  EXPECT_EQ(run.status, 7) << run.out << run.err;
  EXPECT_TRUE(first_verdict.Succeeded()) << first_verdict.Summary();
  const std::string acm1 = (dev / "ttyACM1").string();
  const std::string acm4 = (dev / "ttyACM4").string();
  const std::string summary = run.out.substr(run.out.find("\nSummary:\n"));
  EXPECT_NE(summary.find("  " + acm1 + "  AAA1    Finished            0\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("  " + acm4 + "  BBB2    Programming Fail    7\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("1 of 2 transmitters finished.\n"), std::string::npos) << summary;
  EXPECT_EQ(run.out.find("ttyACM0"), std::string::npos);
  EXPECT_EQ(run.err, acm4 + ": The transmitter on " + acm4 +
                         " stopped acknowledging the image after 5 of 10 blocks: unplug it, plug it in again and "
                         "flash it again; keep the cable in until \"Finished\".\n");

  if (terminal) {
    EXPECT_NE(run.out.find("\x1b[2F"), std::string::npos) << "the two lines are redrawn in place";
    // A line that wrapped would throw the redraw off.
    std::istringstream board(run.out.substr(0, run.out.find("\nSummary:\n")));
    for (std::string line; std::getline(board, line);) {
      const size_t text = line.rfind("\x1b[2K");
      EXPECT_LE(line.size() - (text == std::string::npos ? 0 : text + 4), 59u) << line;
    }
  } else {
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_NE(run.out.find(acm1 + ": Finished\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(acm4 + ": [##########..........] 50%\n"), std::string::npos) << run.out;
  }

  const auto [first_start, first_end] = DataSpan(first);
  const auto [second_start, second_end] = DataSpan(second);
  EXPECT_LT(first_start, second_end);
  EXPECT_LT(second_start, first_end);
}

INSTANTIATE_TEST_SUITE_P(Output, CliAll, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Terminal" : "PlainLines"; });

TEST(CliAllNone, NoTransmitterIsAConnectionFailure) {
  SysfsFixture sysfs;
  sysfs.MakeTtyClass();
  fs::create_directories(sysfs.Root() / "bus" / "usb" / "devices");
  CliRig rig;
  rig.environment.sysfs_root = sysfs.Root().string();
  const CliRun run = rig.Run({"--all"});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("No transmitter on USB"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace osdflash::testing
