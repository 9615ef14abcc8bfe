/*
 * Checks that SysfsRegistry presents a sysfs tree as registry keys. Each case builds a tree with
 * SysfsFixture, opens a SysfsRegistry on its root, and compares DumpRegistry's lines for the key
 * below kUsb with the expected ones. Another test checks when the tree is read again. The last two
 * test ScanUsbSerialPorts, which lists the ports as fields, and UsbDeviceKeyName.
 */
#include "port/SysfsRegistry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "port/UsbSerialScan.h"
#include "tests/port/RegistryDump.h"
#include "tests/port/SysfsFixture.h"

namespace osdflash {
namespace {

using testing::DumpRegistry;
using testing::SysfsFixture;
using Lines = std::vector<std::string>;

// Every dump starts here. DumpRegistry gives each key below it as a relative path, and each value
// as that path, a colon and Name=value.
constexpr const char* kUsb = "SYSTEM\\CurrentControlSet\\Enum\\USB";

// A device with the fixture's default ids b6f2 and 0005 at the given port path; std::nullopt
// leaves it without a serial file.
SysfsFixture::UsbDevice Transmitter(const std::string& port_path, std::optional<std::string> serial) {
  SysfsFixture::UsbDevice device;
  device.port_path = port_path;
  device.serial = std::move(serial);
  return device;
}

// The expected lines show the rules. The instance is the serial number, or the port path when
// there is none, when it holds a backslash, or when two devices share it. A device with two ACM
// ttys appends &tty name to each instance. PortName is COM plus the tty's number. Keys come
// sorted, and only CDC-ACM ttys count.
TEST(SysfsRegistry, PresentsEveryUsbAcmPortAsAPortNameBelowItsDevice) {
  struct Case {
    const char* label;
    std::function<void(SysfsFixture&)> build;
    Lines expected;
  };
  const Case cases[] = {
      {"transmitter with a serial number",
       [](SysfsFixture& f) { f.AddAcmTty(f.AddUsbDevice(Transmitter("1-2", "0123ABCD")), 0, "ttyACM3"); },
       {"VID_B6F2&PID_0005", "VID_B6F2&PID_0005\\0123ABCD", "VID_B6F2&PID_0005\\0123ABCD\\Device Parameters",
        "VID_B6F2&PID_0005\\0123ABCD\\Device Parameters: PortName=COM3"}},
      {"transmitter without a serial number goes by its port path",
       [](SysfsFixture& f) { f.AddAcmTty(f.AddUsbDevice(Transmitter("3-1.4", std::nullopt)), 0, "ttyACM0"); },
       {"VID_B6F2&PID_0005", "VID_B6F2&PID_0005\\3-1.4", "VID_B6F2&PID_0005\\3-1.4\\Device Parameters",
        "VID_B6F2&PID_0005\\3-1.4\\Device Parameters: PortName=COM0"}},
      {"a serial number that cannot name a key is not used",
       [](SysfsFixture& f) { f.AddAcmTty(f.AddUsbDevice(Transmitter("1-2", "AB\\CD")), 0, "ttyACM1"); },
       {"VID_B6F2&PID_0005", "VID_B6F2&PID_0005\\1-2", "VID_B6F2&PID_0005\\1-2\\Device Parameters",
        "VID_B6F2&PID_0005\\1-2\\Device Parameters: PortName=COM1"}},
      {"another vendor's device gets its own key, ids in upper-case hex, keys sorted",
       [](SysfsFixture& f) {
         SysfsFixture::UsbDevice other;
         other.port_path = "1-1";
         other.vendor = "2e8a";
         other.product = "000a";
         other.serial = "E66138528354";
         // Added first but expected second, because VID_2E8A sorts before VID_B6F2.
         f.AddAcmTty(f.AddUsbDevice(Transmitter("1-2", "TX1")), 0, "ttyACM1");
         f.AddAcmTty(f.AddUsbDevice(other), 0, "ttyACM0");
       },
       {"VID_2E8A&PID_000A", "VID_2E8A&PID_000A\\E66138528354", "VID_2E8A&PID_000A\\E66138528354\\Device Parameters",
        "VID_2E8A&PID_000A\\E66138528354\\Device Parameters: PortName=COM0", "VID_B6F2&PID_0005",
        "VID_B6F2&PID_0005\\TX1", "VID_B6F2&PID_0005\\TX1\\Device Parameters",
        "VID_B6F2&PID_0005\\TX1\\Device Parameters: PortName=COM1"}},
      {"ttys that are not CDC-ACM are left out",
       [](SysfsFixture& f) {
         SysfsFixture::UsbDevice converter;
         converter.port_path = "1-3";
         converter.vendor = "0403";
         converter.product = "6001";
         converter.serial = "A50285BI";
         // This tty sits a level deeper below its interface, and the expected dump is empty, so it
         // is not presented.
         f.AddUsbSerialTty(f.AddUsbDevice(converter), 0, "ttyUSB0");
         f.AddPlatformTty("ttyS0");
       },
       {}},
      {"two transmitters, instances sorted",
       [](SysfsFixture& f) {
         f.AddAcmTty(f.AddUsbDevice(Transmitter("1-4", "ZZ01")), 0, "ttyACM0");
         // Added second, expected first: AA07 sorts before ZZ01, and ttyACM12 becomes COM12.
         f.AddAcmTty(f.AddUsbDevice(Transmitter("1-2", "AA07")), 0, "ttyACM12");
       },
       {"VID_B6F2&PID_0005", "VID_B6F2&PID_0005\\AA07", "VID_B6F2&PID_0005\\AA07\\Device Parameters",
        "VID_B6F2&PID_0005\\AA07\\Device Parameters: PortName=COM12", "VID_B6F2&PID_0005\\ZZ01",
        "VID_B6F2&PID_0005\\ZZ01\\Device Parameters", "VID_B6F2&PID_0005\\ZZ01\\Device Parameters: PortName=COM0"}},
      {"two transmitters sharing a serial number go by their port paths",
       [](SysfsFixture& f) {
         f.AddAcmTty(f.AddUsbDevice(Transmitter("2-1", "SAME")), 0, "ttyACM5");
         // With the serial shared, both fall back to port paths, and 1-2 sorts before 2-1.
         f.AddAcmTty(f.AddUsbDevice(Transmitter("1-2", "SAME")), 0, "ttyACM6");
       },
       {"VID_B6F2&PID_0005", "VID_B6F2&PID_0005\\1-2", "VID_B6F2&PID_0005\\1-2\\Device Parameters",
        "VID_B6F2&PID_0005\\1-2\\Device Parameters: PortName=COM6", "VID_B6F2&PID_0005\\2-1",
        "VID_B6F2&PID_0005\\2-1\\Device Parameters", "VID_B6F2&PID_0005\\2-1\\Device Parameters: PortName=COM5"}},
      {"a device with two ACM interfaces gives each port its own instance",
       [](SysfsFixture& f) {
         const auto device = f.AddUsbDevice(Transmitter("1-2", "DUAL"));
         f.AddAcmTty(device, 0, "ttyACM1");
         // Both ttys hang off the same device folder, so a serial alone cannot tell them apart.
         f.AddAcmTty(device, 2, "ttyACM2");
       },
       {"VID_B6F2&PID_0005", "VID_B6F2&PID_0005\\DUAL&ttyACM1", "VID_B6F2&PID_0005\\DUAL&ttyACM1\\Device Parameters",
        "VID_B6F2&PID_0005\\DUAL&ttyACM1\\Device Parameters: PortName=COM1", "VID_B6F2&PID_0005\\DUAL&ttyACM2",
        "VID_B6F2&PID_0005\\DUAL&ttyACM2\\Device Parameters",
        "VID_B6F2&PID_0005\\DUAL&ttyACM2\\Device Parameters: PortName=COM2"}},
      {"a machine without USB: no /sys/bus/usb, only a UART", [](SysfsFixture& f) { f.AddPlatformTty("ttyS0"); }, {}},
      {"an empty tty class", [](SysfsFixture& f) { f.MakeTtyClass(); }, {}},
      {"no sysfs at all", [](SysfsFixture&) {}, {}},
  };
  // A fresh fixture and registry per case, so no tree or scan carries over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SysfsFixture fixture;
    c.build(fixture);
    SysfsRegistry registry(fixture.Root().string());
    EXPECT_EQ(DumpRegistry(registry, kUsb), c.expected);
    // Every key DumpRegistry opened must be closed again, empty results included.
    EXPECT_EQ(registry.OpenKeyCount(), 0u);
  }
}

// Opening the USB key scans sysfs anew, while a handle opened earlier keeps answering from the
// tree it was opened on.
TEST(SysfsRegistry, RescansWhenTheUsbKeyIsOpenedAgain) {
  SysfsFixture fixture;
  fixture.MakeTtyClass();
  SysfsRegistry registry(fixture.Root().string());
  EXPECT_EQ(DumpRegistry(registry, kUsb), Lines{});

  // Plugged in after the first dump, so only a fresh scan at the OpenKey below can see it.
  const auto device = fixture.AddUsbDevice(Transmitter("1-2", "0123ABCD"));
  fixture.AddAcmTty(device, 0, "ttyACM3");
  // A search already under way keeps the tree it started with.
  Registry::Key enum_key = 0;
  ASSERT_EQ(registry.OpenKey(Registry::kLocalMachine, "SYSTEM\\CurrentControlSet\\Enum", enum_key), Registry::kSuccess);
  Registry::Key usb = 0;
  // The lower-case name still opens the USB key, and this handle stays open across the dump below.
  ASSERT_EQ(registry.OpenKey(enum_key, "usb", usb), Registry::kSuccess);
  // Closing the parent leaves the usb handle usable, as the queries below expect.
  registry.CloseKey(enum_key);

  fixture.Unplug(device);
  // DumpRegistry opens the USB key again, so the unplugged device is gone from its view.
  EXPECT_EQ(DumpRegistry(registry, kUsb), Lines{});

  uint32_t subkeys = 0, values = 0;
  ASSERT_EQ(registry.QueryInfoKey(usb, subkeys, values), Registry::kSuccess);
  // The held handle still counts the one device key from its own scan.
  EXPECT_EQ(subkeys, 1u);
  Registry::Key instance = 0;
  EXPECT_EQ(registry.OpenKey(usb, "VID_B6F2&PID_0005\\0123ABCD\\Device Parameters", instance), Registry::kSuccess);
  registry.CloseKey(instance);
  registry.CloseKey(usb);

  // No serial number, so the instance becomes the port path 1-3.
  fixture.AddAcmTty(fixture.AddUsbDevice(Transmitter("1-3", std::nullopt)), 0, "ttyACM4");
  EXPECT_EQ(DumpRegistry(registry, kUsb),
            (Lines{"VID_B6F2&PID_0005", "VID_B6F2&PID_0005\\1-3", "VID_B6F2&PID_0005\\1-3\\Device Parameters",
                   "VID_B6F2&PID_0005\\1-3\\Device Parameters: PortName=COM4"}));
  EXPECT_EQ(registry.OpenKeyCount(), 0u);
}

// The platform UART is left out, leaving two ports. ttyACM3 is expected before ttyACM10, although
// plain string order of the tty names would put ttyACM10 first.
TEST(UsbSerialScan, ReportsWhatACommandLineListingShows) {
  SysfsFixture fixture;
  SysfsFixture::UsbDevice transmitter = Transmitter("1-2", "0123ABCD");
  transmitter.manufacturer = "FPV Works";
  transmitter.product_name = "OSD VTX";
  fixture.AddAcmTty(fixture.AddUsbDevice(transmitter), 0, "ttyACM3");
  fixture.AddAcmTty(fixture.AddUsbDevice(Transmitter("1-1", std::nullopt)), 0, "ttyACM10");
  fixture.AddPlatformTty("ttyS0");

  const std::vector<UsbSerialPort> ports = ScanUsbSerialPorts(fixture.Root());
  ASSERT_EQ(ports.size(), 2u);
  const UsbSerialPort& first = ports[0];
  EXPECT_EQ(first.vendor_id, 0xB6F2);
  EXPECT_EQ(first.product_id, 0x0005);
  EXPECT_EQ(first.instance, "0123ABCD");
  EXPECT_EQ(first.tty_name, "ttyACM3");
  EXPECT_EQ(first.port_number, 3);
  EXPECT_EQ(first.device_node, "/dev/ttyACM3");
  EXPECT_EQ(first.usb_path, "1-2");
  EXPECT_EQ(first.serial, "0123ABCD");
  EXPECT_EQ(first.manufacturer, "FPV Works");
  EXPECT_EQ(first.product, "OSD VTX");

  const UsbSerialPort& second = ports[1];
  EXPECT_EQ(second.port_number, 10);
  // Without a serial number the instance is the port path, and the strings with no sysfs file come
  // back empty.
  EXPECT_EQ(second.instance, "1-1");
  EXPECT_EQ(second.serial, "");
  EXPECT_EQ(second.manufacturer, "");
  EXPECT_EQ(second.product, "");
}

// Each id is four upper-case hex digits with leading zeros kept, so 0x0005 gives 0005.
TEST(UsbSerialScan, KeyNameIsUpperCaseHexWithFourDigits) {
  EXPECT_EQ(UsbDeviceKeyName(0xB6F2, 0x0005), "VID_B6F2&PID_0005");
  EXPECT_EQ(UsbDeviceKeyName(0x0403, 0xABCD), "VID_0403&PID_ABCD");
}

}  // namespace
}  // namespace osdflash
