// --wait: kernel uevents fed through a socket pair, a sysfs fixture that
// changes as they describe, the transmitter emulated behind the new port.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "port/UniqueFd.h"
#include "tests/cli/CliRig.h"
#include "tests/cli/FakeUevents.h"
#include "tests/port/SysfsFixture.h"
#include "tests/support/ScopeExit.h"
#include "tools/cli/StopRequest.h"
#include "tools/cli/Uevent.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/emulator/PacedClock.h"
#include "tools/imagefile/ImageFileWriter.h"

namespace osdflash::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ParseCase {
  const char* label;
  std::string message;
  bool parsed;
  cli::Uevent expected;
};

void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.label; }

const ParseCase kParseCases[] = {
    {"KernelAdd",
     UeventMessage("add", "/devices/pci0000:00/usb1/1-2/1-2:1.0/tty/ttyACM0", "tty", "ttyACM0"),
     true,
     {"add", "/devices/pci0000:00/usb1/1-2/1-2:1.0/tty/ttyACM0", "tty", "ttyACM0"}},
    {"WithoutNode",
     UeventMessage("bind", "/devices/pci0000:00/usb1/1-2", "usb", ""),
     true,
     {"bind", "/devices/pci0000:00/usb1/1-2", "usb", ""}},
    {"UdevMessage", std::string("libudev\0\xfe\xed\xca\xfe", 12) + "ACTION=add", false, {}},
    {"NoHeader", std::string("ACTION=add\0SUBSYSTEM=tty\0", 25), false, {}},
    {"ActionDisagrees", "add@/devices/x" + std::string(1, '\0') + "ACTION=remove", false, {}},
    {"NodeOutsideDev",
     UeventMessage("add", "/devices/x", "tty", "../etc/passwd"),
     true,
     {"add", "/devices/x", "tty", ""}},
    {"Empty", "", false, {}},
};

class UeventParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UeventParse, Fields) {
  const ParseCase& c = GetParam();
  const auto event = cli::ParseUevent(c.message);
  ASSERT_EQ(event.has_value(), c.parsed);
  if (!event) return;
  EXPECT_EQ(event->action, c.expected.action);
  EXPECT_EQ(event->devpath, c.expected.devpath);
  EXPECT_EQ(event->subsystem, c.expected.subsystem);
  EXPECT_EQ(event->devname, c.expected.devname);
}

INSTANTIATE_TEST_SUITE_P(Messages, UeventParse, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.label); });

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
    return std::move(uevents.cli_end);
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

// The kernel announces the port before udev has made its node and given it
// to this user: the update tries the open again for a few seconds instead of
// failing at once and waiting for a replug.
TEST(CliWait, APortThatAppearsLateIsOpenedOnceItIsThere) {
  const std::vector<uint8_t> image = SampleFirmware(5000);
  emulator::EmulatorOptions options;
  options.expected_image = image;
  emulator::DeviceEmulator device(options);

  SysfsFixture sysfs;
  sysfs.MakeTtyClass();
  FakeUevents uevents;
  CliRig rig;
  rig.environment.sysfs_root = sysfs.Root().string();
  rig.environment.open_uevents = [&](int& error) {
    error = 0;
    return std::move(uevents.cli_end);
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

  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(verdict.Succeeded()) << verdict.Summary();
  EXPECT_EQ(looks, 2);
}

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
  const cli::PlugIn plug = cli::WaitForPlugIn(uevents.cli_end.Get(), nullptr, sysfs.Root().string(), {"ttyACM0"});
  kernel.join();
  EXPECT_EQ(plug.outcome, cli::PlugIn::Outcome::Found);
  EXPECT_EQ(plug.port.tty_name, "ttyACM0");
  EXPECT_EQ(plug.port.serial, "SAME");
}

TEST(CliWait, WithoutTheUeventSocketItSaysSo) {
  CliRig rig;
  rig.environment.open_uevents = [](int& error) {
    error = EPERM;
    return UniqueFd();
  };
  const CliRun run = rig.Run({"--wait"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Cannot wait for a transmitter: the kernel's uevent socket (NETLINK_KOBJECT_UEVENT) cannot be opened: "
            "Operation not permitted. Plug the transmitter in and run osdflash-cli without --wait.\n");
}

TEST(CliWait, AStopRequestEndsTheWait) {
  FakeUevents uevents;
  cli::StopRequest stop;
  CliRig rig;
  rig.environment.stop = &stop;
  rig.environment.open_uevents = [&](int& error) {
    error = 0;
    return std::move(uevents.cli_end);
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

TEST(CliWait, TheKernelUeventSocketOpens) {
  int error = 0;
  const UniqueFd socket = cli::OpenKernelUevents(error);
  if (!socket.Valid() && (error == EPERM || error == EACCES || error == EPROTONOSUPPORT)) {
    GTEST_SKIP() << "this sandbox allows no uevent socket (errno " << error << ")";
  }
  EXPECT_TRUE(socket.Valid()) << "errno " << error;
}

}  // namespace
}  // namespace osdflash::testing
