// --wait: device announcements played by the test, a sysfs fixture that
// changes as they describe, the transmitter emulated behind the new port.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "cli/UdevMonitor.h"
#include "cli/Uevent.h"
#include "headless/StopRequest.h"
#include "port/UniqueFd.h"
#include "tests/cli/CliRig.h"
#include "tests/cli/FakeUevents.h"
#include "tests/port/SysfsFixture.h"
#include "tests/support/ScopeExit.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/emulator/PacedClock.h"
#include "tools/imagefile/ImageFileWriter.h"

namespace osdflash::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

SysfsFixture::UsbDevice Transmitter(const std::string& port_path, const std::string& serial) {
  SysfsFixture::UsbDevice device;
  device.port_path = port_path;
  device.serial = serial;
  return device;
}

TEST(CliWait, FlashesTheTransmitterPluggedInAndLeavesTheAttachedOneAlone) {
  const std::vector<uint8_t> image = SampleFirmware(20000);
  emulator::EmulatorOptions options;
  options.expected_image = image;
  emulator::DeviceEmulator device(options);

  SysfsFixture sysfs;
  sysfs.AddAcmTty(sysfs.AddUsbDevice(Transmitter("1-1", "OLD1")), 0, "ttyACM0");
  FakeUevents uevents;
  CliRig rig;
  rig.environment.clock = emulator::PacedClock::For({&device});
  rig.environment.sysfs_root = sysfs.Root().string();
  rig.environment.open_uevents = [&](int& error) {
    error = 0;
    return uevents.Source();
  };
  // The attached transmitter's port leads nowhere; the new one's to the emulator.
  fs::create_symlink(device.SlavePath(), fs::path(rig.environment.dev_dir) / "ttyACM1");

  std::jthread kernel([&] {
    const ScopeExit hang_up([&] { uevents.HangUp(); });
    ASSERT_TRUE(rig.out.WaitFor("Waiting for a transmitter to be plugged in", 10s));
    // Unrelated news first: a USB device without a port, another vendor's port.
    uevents.Send(UeventMessage("add", "/devices/pci0000:00/usb1/1-5", "usb", "bus/usb/001/007"));
    SysfsFixture::UsbDevice other;
    other.port_path = "1-4";
    other.vendor = "2e8a";
    other.product = "000a";
    sysfs.AddAcmTty(sysfs.AddUsbDevice(other), 0, "ttyACM2");
    uevents.Send(UeventMessage("add", "/devices/pci0000:00/usb1/1-4/1-4:1.0/tty/ttyACM2", "tty", "ttyACM2"));
    // Then the transmitter.
    sysfs.AddAcmTty(sysfs.AddUsbDevice(Transmitter("1-3", "NEW2")), 0, "ttyACM1");
    uevents.Send(UeventMessage("add", "/devices/pci0000:00/usb1/1-3/1-3:1.0/tty/ttyACM1", "tty", "ttyACM1"));
  });
  const CliRun run = rig.Run({"--wait", "--image", rig.WriteImage(image)});
  kernel.join();
  const emulator::Verdict verdict = device.Stop();

  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(verdict.Succeeded()) << verdict.Summary();
  const std::string dev = rig.environment.dev_dir;
  EXPECT_NE(run.out.find("Already attached, left alone: " + dev + "/ttyACM0"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Transmitter plugged in on " + dev + "/ttyACM1.\nConnected"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Finished  (green lamp)"), std::string::npos);
}

// The kernel announces a port before udev has made its node and given it to
// this user: the update tries the open again for a few seconds instead of
// failing at once and waiting for a replug. udev announces it once that is
// done: a node missing then is no delay, and the update does not wait on it.
struct LateNodeCase {
  const char* label;
  bool after_udev;
  int status;
  int looks;  // at the node, by the time the run ends
};

void PrintTo(const LateNodeCase& c, std::ostream* out) { *out << c.label; }

class CliWaitLateNode : public ::testing::TestWithParam<LateNodeCase> {};

TEST_P(CliWaitLateNode, RetriedOnlyAfterTheKernelsAnnouncement) {
  const LateNodeCase& c = GetParam();
  const std::vector<uint8_t> image = SampleFirmware(5000);
  emulator::EmulatorOptions options;
  options.expected_image = image;
  emulator::DeviceEmulator device(options);

  SysfsFixture sysfs;
  sysfs.MakeTtyClass();
  FakeUevents uevents(c.after_udev);
  CliRig rig;
  rig.environment.sysfs_root = sysfs.Root().string();
  rig.environment.open_uevents = [&](int& error) {
    error = 0;
    return uevents.Source();
  };
  const fs::path node = fs::path(rig.environment.dev_dir) / "ttyACM1";
  std::atomic<int> looks = 0;
  rig.environment.open_port = [&](const std::string& path) {
    // udev's part: the node comes after two looks at it.
    if (!fs::exists(node) && ++looks == 2) fs::create_symlink(device.SlavePath(), node);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    return fd;
  };

  std::jthread kernel([&] {
    const ScopeExit hang_up([&] { uevents.HangUp(); });
    ASSERT_TRUE(rig.out.WaitFor("Waiting for a transmitter to be plugged in", 10s));
    sysfs.AddAcmTty(sysfs.AddUsbDevice(Transmitter("1-3", "NEW2")), 0, "ttyACM1");
    uevents.Send(UeventMessage("add", "/devices/pci0000:00/usb1/1-3/1-3:1.0/tty/ttyACM1", "tty", "ttyACM1"));
  });
  const CliRun run = rig.Run({"--wait", "--image", rig.WriteImage(image)});
  kernel.join();
  const emulator::Verdict verdict = device.Stop();

  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  EXPECT_EQ(verdict.Succeeded(), c.status == 0) << verdict.Summary();
  EXPECT_EQ(looks, c.looks);
}

const LateNodeCase kLateNodeCases[] = {
    {"AfterTheKernel", false, 0, 2},
    {"AfterUdev", true, 3, 1},
};

INSTANTIATE_TEST_SUITE_P(Announcements, CliWaitLateNode, ::testing::ValuesIn(kLateNodeCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(CliWait, TheAttachedTransmitterCountsOnceRemovedAndAddedAgain) {
  SysfsFixture sysfs;
  const fs::path usb = sysfs.AddUsbDevice(Transmitter("1-1", "SAME"));
  sysfs.AddAcmTty(usb, 0, "ttyACM0");
  FakeUevents uevents;
  const std::string devpath = "/devices/pci0000:00/usb1/1-1/1-1:1.0/tty/ttyACM0";
  std::jthread kernel([&] {
    const ScopeExit hang_up([&] { uevents.HangUp(); });
    uevents.Send(UeventMessage("remove", devpath, "tty", "ttyACM0"));
    uevents.Send(UeventMessage("add", devpath, "tty", "ttyACM0"));
  });
  const cli::PlugIn plug = cli::WaitForPlugIn(*uevents.Source(), nullptr, sysfs.Root().string(), {"ttyACM0"});
  kernel.join();
  EXPECT_EQ(plug.outcome, cli::PlugIn::Outcome::Found);
  EXPECT_EQ(plug.port.tty_name, "ttyACM0");
  EXPECT_EQ(plug.port.serial, "SAME");
}

TEST(CliWait, WithoutAnnouncementsItSaysSo) {
  CliRig rig;
  rig.environment.open_uevents = [](int& error) -> std::unique_ptr<cli::UeventSource> {
    error = EPERM;
    return nullptr;
  };
  const CliRun run = rig.Run({"--wait"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(
      run.err,
      "Cannot wait for a transmitter: the system's device announcements (udev's, or the kernel's uevents) "
      "cannot be received: Operation not permitted. Plug the transmitter in and run osdflash-cli without --wait.\n");
}

TEST(CliWait, AStopRequestEndsTheWait) {
  FakeUevents uevents;
  StopRequest stop;
  CliRig rig;
  rig.environment.stop = &stop;
  rig.environment.open_uevents = [&](int& error) {
    error = 0;
    return uevents.Source();
  };
  std::jthread user([&] {
    const ScopeExit stop_at_end([&] { stop.Request(); });
    ASSERT_TRUE(rig.out.WaitFor("Waiting for a transmitter", 10s));
  });
  const CliRun run = rig.Run({"--wait"});
  user.join();
  EXPECT_EQ(run.status, 130);
  EXPECT_EQ(run.err, "Interrupted while waiting for a transmitter.\n");
}

// The machine's own announcements, through libudev: a "change" asked of a
// tty and of a device of another kind (as root may, through its uevent file)
// comes back for the tty alone, with its fields.
TEST(CliWait, TheMachinesAnnouncementsArrive) {
  int error = 0;
  const std::unique_ptr<cli::UeventSource> source = cli::OpenUdevMonitor(error);
  ASSERT_TRUE(source) << "errno " << error;
  auto ask_change = [](const char* uevent_file) {
    std::ofstream file(uevent_file);
    file << "change" << std::flush;
    return file.good();
  };
  if (!ask_change("/sys/class/mem/null/uevent") || !ask_change("/sys/class/tty/tty/uevent")) {
    GTEST_SKIP() << "only root can ask the kernel for an announcement";
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  cli::UeventRead read;
  while (read.outcome != cli::UeventRead::Outcome::Event && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{source->Fd(), POLLIN, 0};
    if (::poll(&wait, 1, 100) > 0) read = source->Read();
    ASSERT_NE(read.outcome, cli::UeventRead::Outcome::Failed) << "errno " << read.error;
  }
  ASSERT_EQ(read.outcome, cli::UeventRead::Outcome::Event) << "no announcement within 10 s";
  EXPECT_EQ(read.event.action, "change");
  EXPECT_EQ(read.event.subsystem, "tty");
  EXPECT_EQ(read.event.devname, "tty");
  EXPECT_EQ(read.event.devpath, "/devices/virtual/tty/tty");
}

}  // namespace
}  // namespace osdflash::testing
