// --all: two emulated transmitters in a sysfs fixture, flashed at once, one
// of them failing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "cli/JsonLines.h"
#include "headless/StopRequest.h"
#include "link/Frame.h"
#include "port/UniqueFd.h"
#include "tests/cli/CliRig.h"
#include "tests/cli/FakeUevents.h"
#include "tests/cli/SchemaCheck.h"
#include "tests/port/SysfsFixture.h"
#include "tests/support/PortHolderProcess.h"
#include "tests/support/ScopeExit.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/emulator/PacedClock.h"
#include "tools/emulator/PseudoTerminal.h"
#include "tools/imagefile/ImageFileWriter.h"

namespace osdflash::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using emulator::EmulatorOptions;
using emulator::PseudoTerminal;

SysfsFixture::UsbDevice Transmitter(const std::string& port_path, const std::string& serial) {
  SysfsFixture::UsbDevice device;
  device.port_path = port_path;
  device.serial = serial;
  return device;
}

class CliAll : public ::testing::TestWithParam<bool> {};

TEST_P(CliAll, FlashesEveryTransmitterAtOnceAndSumsUp) {
  const bool terminal = GetParam();
  const std::vector<uint8_t> image = SampleFirmware(20000);
  EmulatorOptions healthy;
  healthy.expected_image = image;
  // Each waits after its second block until both are there: neither update
  // can run to its end before the other has been served.
  healthy.hold_after_blocks = 2;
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
  rig.environment.clock = emulator::PacedClock::For({&first, &second});
  std::atomic<bool> overlapped = false;
  std::jthread release([&] {
    overlapped = first.WaitUntilHolding(std::chrono::seconds(20)) && second.WaitUntilHolding(std::chrono::seconds(20));
    first.Release();
    second.Release();
  });

  const CliRun run = rig.Run({"--all", "--image", rig.WriteImage(image)});
  release.join();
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
  EXPECT_EQ(
      run.err,
      acm4 + ": The transmitter on " + acm4 +
          " stopped acknowledging the image: 4 of 10 blocks acknowledged (5 sent): unplug it, plug it in again and "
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
  EXPECT_TRUE(overlapped) << "one transmitter was not served while the other waited";
}

INSTANTIATE_TEST_SUITE_P(Output, CliAll, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Terminal" : "PlainLines"; });

// One transmitter's port is held by another program: its update sends it
// nothing and names the holder; the other transmitter is flashed as ever.
// With the advisory lock a second flasher takes, and without any lock, as
// screen or cat hold a port.
class CliAllHeld : public ::testing::TestWithParam<PortHolderProcess::Lock> {};

TEST_P(CliAllHeld, APortAnotherProgramHoldsIsLeftAlone) {
  const std::vector<uint8_t> image = SampleFirmware(5000);
  EmulatorOptions options;
  options.expected_image = image;
  emulator::DeviceEmulator free_device(options);
  emulator::DeviceEmulator held_device(options);
  const PortHolderProcess holder(held_device.SlavePath(), GetParam());

  SysfsFixture sysfs;
  sysfs.AddAcmTty(sysfs.AddUsbDevice(Transmitter("1-2", "AAA1")), 0, "ttyACM1");
  sysfs.AddAcmTty(sysfs.AddUsbDevice(Transmitter("1-3", "BBB2")), 0, "ttyACM4");
  CliRig rig;
  rig.environment.clock = emulator::PacedClock::For({&free_device});
  rig.environment.sysfs_root = sysfs.Root().string();
  rig.environment.proc_root = "/proc";
  const fs::path dev = rig.environment.dev_dir;
  fs::create_symlink(free_device.SlavePath(), dev / "ttyACM1");
  fs::create_symlink(held_device.SlavePath(), dev / "ttyACM4");

  const CliRun run = rig.Run({"--all", "--image", rig.WriteImage(image)});
  const emulator::Verdict free_verdict = free_device.Stop();
  held_device.Stop();

  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_TRUE(free_verdict.Succeeded()) << free_verdict.Summary();
  EXPECT_TRUE(held_device.HostFrames().empty()) << "a frame went into the other program's port";
  const std::string acm4 = (dev / "ttyACM4").string();
  EXPECT_NE(run.out.find("  " + acm4 + "  BBB2    Connection Fail     3\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, acm4 + ": " + acm4 + " is in use by another program (sleep (pid " + std::to_string(holder.Pid()) +
                         ")): wait until it is done or close it, then try again.\n");
}

INSTANTIATE_TEST_SUITE_P(Holders, CliAllHeld,
                         ::testing::Values(PortHolderProcess::Lock::Flock, PortHolderProcess::Lock::None),
                         [](const auto& info) {
                           return std::string(info.param == PortHolderProcess::Lock::Flock ? "Locked" : "Unlocked");
                         });

// A transmitter whose USB device shows two serial functions, only the second
// of which speaks the protocol: one transmitter, one update, which probes the
// silent port, flashes the other, and finishes. Attached before --all, or
// plugged in while --station or --wait listen, each port announced.
struct CompositeCase {
  const char* label;
  std::vector<std::string> args;
  bool plugged_while_listening;
  // bNumInterfaces: more than the two the device shows, and one of its
  // interfaces never comes: the update starts all the same, a moment later.
  int interfaces = 2;
};

void PrintTo(const CompositeCase& c, std::ostream* out) { *out << c.label; }

class CliComposite : public ::testing::TestWithParam<CompositeCase> {};

TEST_P(CliComposite, OneDeviceWithTwoPortsIsOneTransmitter) {
  const CompositeCase& c = GetParam();
  const std::vector<uint8_t> image = SampleFirmware(5000);
  EmulatorOptions options;
  options.expected_image = image;
  emulator::DeviceEmulator device(options);
  PseudoTerminal silent;

  SysfsFixture sysfs;
  sysfs.MakeTtyClass();
  FakeUevents uevents(true);
  CliRig rig;
  rig.environment.sysfs_root = sysfs.Root().string();
  rig.environment.open_uevents = [&](int& error) {
    error = 0;
    return uevents.Source();
  };
  StopRequest stop;
  rig.environment.stop = &stop;
  const fs::path dev = rig.environment.dev_dir;
  // The kernel adds the device's interfaces one by one, each with its tty: the
  // first port is announced while the second is still on its way.
  auto plug_in = [&] {
    fs::create_symlink(silent.SlavePath(), dev / "ttyACM1");
    fs::create_symlink(device.SlavePath(), dev / "ttyACM2");
    SysfsFixture::UsbDevice transmitter = Transmitter("1-2", "AAA1");
    transmitter.interfaces = c.interfaces;
    const fs::path usb = sysfs.AddUsbDevice(transmitter);
    sysfs.AddAcmTty(usb, 0, "ttyACM1");
    uevents.Send(UeventMessage("add", "/devices/pci0000:00/usb1/1-2/1-2:1.0/tty/ttyACM1", "tty", "ttyACM1"));
    if (c.plugged_while_listening) std::this_thread::sleep_for(200ms);
    sysfs.AddAcmInterface(usb, 2);
    if (c.plugged_while_listening) std::this_thread::sleep_for(200ms);
    sysfs.AddAcmTty(usb, 2, "ttyACM2");
    uevents.Send(UeventMessage("add", "/devices/pci0000:00/usb1/1-2/1-2:1.2/tty/ttyACM2", "tty", "ttyACM2"));
  };
  if (!c.plugged_while_listening) plug_in();
  std::jthread hand([&] {
    if (!c.plugged_while_listening) return;
    // However the hand ends, the run is stopped: a failed wait must not
    // leave a station running until the test times out.
    const ScopeExit stop_at_end([&] { stop.Request(); });
    ASSERT_TRUE(rig.err.WaitFor("(Ctrl-C to stop)", 10s));
    plug_in();
    ASSERT_TRUE(rig.out.WaitFor("\"event\":\"result\"", 30s));
    // Time for a second update to show, were one started.
    std::this_thread::sleep_for(300ms);
  });
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"--json", "--image", rig.WriteImage(image)});
  const CliRun run = rig.Run(args);
  hand.join();
  const emulator::Verdict verdict = device.Stop();

  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(verdict.Succeeded()) << verdict.Summary();
  EXPECT_EQ(SchemaComplaints(run.out), "") << run.out;
  size_t results = 0;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const cli::Json event = cli::Json::parse(line);
    if (event.at("event") == "result") {
      ++results;
      EXPECT_EQ(event.at("port"), (dev / "ttyACM2").string());
      EXPECT_EQ(event.at("exit_code"), 0);
    }
    if (event.at("event") == "summary") {
      EXPECT_EQ(event.at("updates"), 1);
    }
  }
  EXPECT_EQ(results, 1u) << run.out;
}

const CompositeCase kCompositeCases[] = {
    {"All", {"--all"}, false},
    {"Station", {"--station"}, true},
    {"Wait", {"--wait"}, true},
    {"StationInterfaceNeverComes", {"--station"}, true, 3},
    {"WaitInterfaceNeverComes", {"--wait"}, true, 3},
};

INSTANTIATE_TEST_SUITE_P(Modes, CliComposite, ::testing::ValuesIn(kCompositeCases),
                         [](const auto& info) { return std::string(info.param.label); });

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
