#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/Host.h"
#include "port/SerialKit.h"
#include "port/SysfsRegistry.h"
#include "tests/port/SysfsFixture.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestHost.h"
#include "tools/emulator/PseudoTerminal.h"
#include "update/ConnectStage.h"
#include "update/Session.h"
#include "update/StatusDisplay.h"

namespace osdflash {
namespace {

using Clock = std::chrono::steady_clock;

// Time stands still for the first seconds, so the probe's reply window cannot
// run out on a busy machine; then it jumps, so a probe that gets no answer ends.
class FrozenClockHost : public testing::TestHost {
 public:
  int64_t Milliseconds() override { return Clock::now() - start_ < std::chrono::seconds(5) ? 0 : 999; }

 private:
  Clock::time_point start_ = Clock::now();
};

TEST(SysfsConnect, TheTransmitterOnTtyAcm3IsProbedAsPort3) {
  testing::SysfsFixture sysfs;
  testing::SysfsFixture::UsbDevice other;
  other.port_path = "1-1";
  other.vendor = "2e8a";
  other.product = "000a";
  sysfs.AddAcmTty(sysfs.AddUsbDevice(other), 0, "ttyACM0");
  testing::SysfsFixture::UsbDevice transmitter;
  transmitter.serial = "0123ABCD";
  sysfs.AddAcmTty(sysfs.AddUsbDevice(transmitter), 0, "ttyACM3");

  // No real device is ever touched: every port leads nowhere but port 3.
  emulator::PseudoTerminal device;
  SerialKit kit;
  for (int port = 0; port < SerialKit::kPortCount; ++port)
    kit.MapPort(port, "/nonexistent/port" + std::to_string(port));
  kit.MapPort(3, device.SlavePath());

  std::thread answer([&device] {
    if (device.Read(7, 5000).size() == 7) device.Write({0x24, 0x08, 0x00, 0x82, 0x89, 0x27, 0x0D, 0x0A});
  });

  testing::TempFolder folder;
  SysfsRegistry registry(sysfs.Root().string());
  testing::RecordingDisplay display;
  FrozenClockHost host;
  auto session = std::make_unique<Session>(kit, registry, display, host);
  session->ImageFile = (folder.Path() / "image.bin").string();
  std::ofstream(session->ImageFile, std::ios::binary) << std::string("\x46\x01\x5A\x00\x00\x45\x00", 7);

  EXPECT_EQ(ConnectDevice(*session), 1);
  answer.join();
  EXPECT_EQ(session->DeviceConnected, 1);
  EXPECT_EQ(session->ComPortNo, 3);
  EXPECT_TRUE(display.IsVisible(Indicator::ConnectedImage));
  EXPECT_EQ(kit.Report(0).open_error, 0);  // the other vendor's port was left alone
  EXPECT_FALSE(kit.IsOpen(3));
  EXPECT_EQ(registry.OpenKeyCount(), 0u);
}

}  // namespace
}  // namespace osdflash
