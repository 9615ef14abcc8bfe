// --list on sysfs fixtures: what is attached, why nothing can be used, and
// the ModemManager warning.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/cli/CliRig.h"
#include "tests/port/SysfsFixture.h"

namespace osdflash::testing {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* label;
  std::function<void(SysfsFixture&)> attach;
  int access_error;                  // what every port's access check says
  std::vector<std::string> checked;  // the ports whose access is checked, in order
  int status;
  const char* out;  // the whole standard output; "<dev>" stands for the device folder
  const char* err;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

void OtherVendor(SysfsFixture& sysfs) {
  SysfsFixture::UsbDevice other;
  other.port_path = "1-1";
  other.vendor = "2e8a";
  other.product = "000a";
  sysfs.AddAcmTty(sysfs.AddUsbDevice(other), 0, "ttyACM0");
}

void TransmitterOnAcm3(SysfsFixture& sysfs) {
  OtherVendor(sysfs);
  SysfsFixture::UsbDevice transmitter;
  transmitter.serial = "0123ABCD";
  transmitter.manufacturer = "Velto";
  transmitter.product_name = "OSD VTX";
  sysfs.AddAcmTty(sysfs.AddUsbDevice(transmitter), 0, "ttyACM3");
}

// clang-format off
const Case kCases[] = {
    {"Found", TransmitterOnAcm3, 0, {"<dev>/ttyACM3"}, 0,
     "Transmitters (USB B6F2:0005):\n  <dev>/ttyACM3  (USB 1-2, serial 0123ABCD, Velto OSD VTX)  ready\n", ""},
    {"PermissionDenied", TransmitterOnAcm3, EACCES, {"<dev>/ttyACM3"}, 3,
     "Transmitters (USB B6F2:0005):\n"
     "  <dev>/ttyACM3  (USB 1-2, serial 0123ABCD, Velto OSD VTX)  cannot be opened: Permission denied\n",
     "Permission denied on <dev>/ttyACM3: install the udev rule, see README (or add your user to the dialout group "
     "and log in again).\n"},
    {"NoneFound", OtherVendor, 0, {}, 3, "",
     "No transmitter on USB (no device B6F2:0005 is plugged in): check the cable (a charge-only cable has no data "
     "lines) and plug it in again.\n"},
    {"OnUsbWithoutPort",
     [](SysfsFixture& sysfs) {
       OtherVendor(sysfs);
       sysfs.AddUsbDevice({});
     },
     0, {}, 3, "  USB 1-2  a transmitter without a serial port\n",
     "The transmitter is on USB but has no serial port: load the cdc_acm driver (sudo modprobe cdc_acm) and plug it "
     "in again.\n"},
    {"NoUsbBus", [](SysfsFixture& sysfs) { sysfs.MakeTtyClass(); }, 0, {}, 3, "",
     "No transmitter found: this machine shows no USB bus in <sys>.\n"},
};
// clang-format on

std::string Expand(std::string text, const CliRig& rig, const SysfsFixture& sysfs) {
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"<dev>", rig.environment.dev_dir}, {"<sys>", sysfs.Root().string()}}) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
  }
  return text;
}

class CliList : public ::testing::TestWithParam<Case> {};

TEST_P(CliList, SaysWhatIsAttachedAndWhatStandsInTheWay) {
  const Case& c = GetParam();
  SysfsFixture sysfs;
  c.attach(sysfs);
  CliRig rig;
  rig.environment.sysfs_root = sysfs.Root().string();
  std::vector<std::string> checked;
  rig.environment.port_access = [&](const std::string& path) {
    checked.push_back(path);
    return c.access_error;
  };

  const CliRun run = rig.Run({"--list"});
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.out, Expand(c.out, rig, sysfs));
  EXPECT_EQ(run.err, Expand(c.err, rig, sysfs));
  EXPECT_EQ(run.out.find("ttyACM0"), std::string::npos) << "another vendor's port is not listed";
  std::vector<std::string> expected_checks;
  for (const std::string& path : c.checked) expected_checks.push_back(Expand(path, rig, sysfs));
  EXPECT_EQ(checked, expected_checks);
}

INSTANTIATE_TEST_SUITE_P(Machines, CliList, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

struct ModemManagerCase {
  const char* label;
  const char* process;   // the comm of a running process
  const char* rule_dir;  // where the rule lies, "" for nowhere
  bool warns;
};

class CliListModemManager : public ::testing::TestWithParam<ModemManagerCase> {};

TEST_P(CliListModemManager, WarnsOnlyWithoutTheRule) {
  const ModemManagerCase& c = GetParam();
  SysfsFixture sysfs;
  TransmitterOnAcm3(sysfs);
  CliRig rig;
  rig.environment.sysfs_root = sysfs.Root().string();
  const fs::path proc = rig.environment.proc_root;
  for (const auto& [pid, comm] : {std::pair<const char*, std::string>{"1", "systemd"}, {"812", c.process}}) {
    fs::create_directories(proc / pid);
    std::ofstream(proc / pid / "comm") << comm << '\n';
  }
  fs::create_directories(proc / "sys");  // not a process
  const fs::path second_rules = rig.folder.Path() / "lib-rules";
  fs::create_directories(second_rules);
  rig.environment.udev_rule_dirs.push_back(second_rules.string());
  if (*c.rule_dir) std::ofstream(rig.folder.Path() / c.rule_dir / "70-osdflash.rules") << "\n";

  const CliRun run = rig.Run({"--list"});
  EXPECT_EQ(run.status, 0);
  const bool warned = run.err.find(
                          "Warning: ModemManager is running and the 70-osdflash.rules udev rule is not "
                          "installed") != std::string::npos;
  EXPECT_EQ(warned, c.warns) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Machines, CliListModemManager,
                         ::testing::Values(ModemManagerCase{"RunningWithoutRule", "ModemManager", "", true},
                                           ModemManagerCase{"RunningWithRuleInSecondFolder", "ModemManager",
                                                            "lib-rules", false},
                                           ModemManagerCase{"NotRunning", "ModemManagerX", "", false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace osdflash::testing
