// --list on sysfs fixtures: what is attached, why nothing can be used, and
// the ModemManager warning.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/JsonLines.h"
#include "headless/StopRequest.h"
#include "tests/cli/CliRig.h"
#include "tests/cli/SchemaCheck.h"
#include "tests/port/SysfsFixture.h"
#include "tests/support/EndedProcess.h"
#include "tests/support/LockFile.h"
#include "tests/support/PortHolderProcess.h"
#include "tests/support/TimeLimit.h"
#include "tools/emulator/PseudoTerminal.h"

namespace osdflash::testing {
namespace {

namespace fs = std::filesystem;
using emulator::PseudoTerminal;

// One --list run on a fabricated sysfs tree: attach builds the devices, and the stubbed
// port_access returns access_error for every port. The test compares the exit status, both outputs
// and the list of checked ports exactly, in order.
struct Case {
  const char* label;
  std::function<void(SysfsFixture&)> attach;
  int access_error;                  // what every port's access check says
  std::vector<std::string> checked;  // the ports whose access is checked, in order
  // The exit status the run must end with: 0 when a transmitter is ready, 3 in every case here
  // where none can be used.
  int status;
  const char* out;  // the whole standard output; "<dev>" stands for the device folder
  // The whole standard error; "<dev>" and "<sys>" are expanded the same way as in out.
  const char* err;
};

// Lets gtest name a failing parameter by its label instead of printing the struct's bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

// A USB device at 1-1 whose vendor and product differ from the transmitter's, with its own
// ttyACM0. Every case asserts that ttyACM0 never reaches standard output, so the listing must
// filter this device out.
void OtherVendor(SysfsFixture& sysfs) {
  SysfsFixture::UsbDevice other;
  other.port_path = "1-1";
  other.vendor = "2e8a";
  other.product = "000a";
  sysfs.AddAcmTty(sysfs.AddUsbDevice(other), 0, "ttyACM0");
}

// The transmitter keeps the fixture's default vendor, product and port path, which the expected
// lines show as B6F2:0005 and USB 1-2. It sits next to the other-vendor device, so the filter is
// exercised in each case that uses it.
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
       // A transmitter device with no ACM tty under it, added from an all-default UsbDevice. No
       // port is checked, and standard output names only the USB path.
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
  // Each placeholder is replaced wherever it occurs: <dev> by the rig's device folder and <sys> by
  // the fixture root. This keeps the expected texts free of the temporary paths each run gets.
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
  // Records every path whose access is checked, so the test proves which ports are probed and in
  // what order. The return value reads like an errno: 0 means the port can be opened, and EACCES
  // gives the "Permission denied" texts.
  rig.environment.port_access = [&](const std::string& path) {
    checked.push_back(path);
    return c.access_error;
  };

  const CliRun run = rig.Run({"--list"});
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.out, Expand(c.out, rig, sysfs));
  EXPECT_EQ(run.err, Expand(c.err, rig, sysfs));
  // Holds in every case, whether a transmitter was found or not.
  EXPECT_EQ(run.out.find("ttyACM0"), std::string::npos) << "another vendor's port is not listed";
  std::vector<std::string> expected_checks;
  // Expected check paths carry the <dev> placeholder too, so they are expanded before the
  // comparison.
  for (const std::string& path : c.checked) expected_checks.push_back(Expand(path, rig, sysfs));
  EXPECT_EQ(checked, expected_checks);
}

INSTANTIATE_TEST_SUITE_P(Machines, CliList, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// What another program on a port, or a second serial function of the same
// device, makes of the listing: one transmitter per USB device with each of
// its ports, a port in use named with its holder, never "ready".
struct PortsCase {
  const char* label;
  int ports;  // serial functions of the one device: ttyACM3, ttyACM4, ...
  // What stands on ttyACM3. OpenFile means a process keeps the pseudo-terminal open. LockFile
  // means a running process's pid is written in the lock file. StaleLockFile holds the pid of an
  // ended process. FifoLockFile puts a FIFO where the lock file goes. The last two must leave the
  // port ready.
  enum class Holder { None, OpenFile, LockFile, StaleLockFile, FifoLockFile } holder;
  int status;
  // The holder's pid is known only at run time, hence the placeholders.
  const char* out;  // "<pid>" stands for the holder's pid, "<lock>" for the lock file
  const char* err;
};

void PrintTo(const PortsCase& c, std::ostream* out) { *out << c.label; }

// clang-format off
const PortsCase kPortsCases[] = {
    {"HeldOpenByATerminalProgram", 1, PortsCase::Holder::OpenFile, 3,
     "Transmitters (USB B6F2:0005):\n  <dev>/ttyACM3  (USB 1-2, serial S1)  in use by sleep (pid <pid>)\n",
     "<dev>/ttyACM3 is in use by another program (sleep (pid <pid>)): wait until it is done or close it, then try "
     "again.\n"},
    // The lock file's pid runs a program, which may have nothing to do with
    // serial ports: it was handed on after the lock's own program ended.
    {"NamedInALockFile", 1, PortsCase::Holder::LockFile, 3,
     "Transmitters (USB B6F2:0005):\n  <dev>/ttyACM3  (USB 1-2, serial S1)  in use by sleep (pid <pid>, lock file "
     "<lock>)\n",
     "<dev>/ttyACM3 is in use by another program (sleep (pid <pid>, lock file <lock>)): wait until it is done or "
     "close it, then try again. If sleep has nothing to do with serial ports, the lock file may be stale: remove "
     "<lock>.\n"},
    {"StaleLockFile", 1, PortsCase::Holder::StaleLockFile, 0,
     "Transmitters (USB B6F2:0005):\n  <dev>/ttyACM3  (USB 1-2, serial S1)  ready\n", ""},
    {"LockFileIsAFifo", 1, PortsCase::Holder::FifoLockFile, 0,
     "Transmitters (USB B6F2:0005):\n  <dev>/ttyACM3  (USB 1-2, serial S1)  ready\n", ""},
    {"OneDeviceTwoPorts", 2, PortsCase::Holder::None, 0,
     "Transmitters (USB B6F2:0005):\n"
     "  USB 1-2, serial S1: one transmitter, 2 ports probed in turn\n"
     "    <dev>/ttyACM3  ready\n"
     "    <dev>/ttyACM4  ready\n", ""},
    {"OneDeviceTwoPortsOneHeld", 2, PortsCase::Holder::OpenFile, 0,
     "Transmitters (USB B6F2:0005):\n"
     "  USB 1-2, serial S1: one transmitter, 2 ports probed in turn\n"
     "    <dev>/ttyACM3  in use by sleep (pid <pid>)\n"
     "    <dev>/ttyACM4  ready\n", ""},
};
// clang-format on

class CliListPorts : public ::testing::TestWithParam<PortsCase> {};

TEST_P(CliListPorts, OneTransmitterPerDeviceAndNoPortInUseIsReady) {
  const PortsCase& c = GetParam();
  SysfsFixture sysfs;
  SysfsFixture::UsbDevice transmitter;
  transmitter.serial = "S1";
  // A single USB device for every case; ports are added to it below, so two ports still make one
  // transmitter.
  const fs::path device = sysfs.AddUsbDevice(transmitter);
  CliRig rig;
  rig.environment.sysfs_root = sysfs.Root().string();
  // The real /proc, so the holder process can be found by its open file and named by its command,
  // which the expected lines show as sleep.
  rig.environment.proc_root = "/proc";
  std::vector<std::unique_ptr<PseudoTerminal>> ptys;
  for (int i = 0; i < c.ports; ++i) {
    const std::string tty = "ttyACM" + std::to_string(3 + i);
    // ttyACM3, ttyACM4, ... are put on interfaces 0, 2, ..., so each port is a separate serial
    // function of the same device.
    sysfs.AddAcmTty(device, 2 * i, tty);
    ptys.push_back(std::make_unique<PseudoTerminal>());
    // The device folder entry links to a real pseudo-terminal slave, so a holder can open the very
    // device the listing probes.
    fs::create_symlink(ptys.back()->SlavePath(), fs::path(rig.environment.dev_dir) / tty);
  }
  // Only the first port ever gets a lock file, in the first lock folder; the second port in the
  // two-port cases stays free.
  const fs::path lock_file = fs::path(rig.environment.lock_dirs.front()) / "LCK..ttyACM3";
  std::unique_ptr<PortHolderProcess> holder;
  switch (c.holder) {
    case PortsCase::Holder::None: break;
    case PortsCase::Holder::OpenFile:
      holder = std::make_unique<PortHolderProcess>(ptys.front()->SlavePath(), PortHolderProcess::Lock::None);
      break;
    case PortsCase::Holder::LockFile:
      // This holder is linked to the port only through its pid in the lock file. That is why the
      // expected text adds "lock file <lock>" and a hint that the lock may be stale.
      holder = std::make_unique<PortHolderProcess>("");
      WriteLockFile(lock_file, holder->Pid());
      break;
    case PortsCase::Holder::StaleLockFile: {
      // A pid whose process has ended. Asserting it is positive keeps a failed lookup from writing
      // a meaningless pid; the port must then be listed as ready with status 0.
      const pid_t ended = EndedProcessId();
      ASSERT_GT(ended, 0);
      WriteLockFile(lock_file, ended);
      break;
    }
    // Mode 0644, as for a regular lock file. A FIFO with no writer would block a reader that opens
    // it, yet the port must still come out ready.
    case PortsCase::Holder::FifoLockFile: ASSERT_EQ(mkfifo(lock_file.c_str(), 0644), 0); break;
  }
  auto expand = [&](std::string text) {
    text = Expand(std::move(text), rig, sysfs);
    // Without a holder the pid expands to nothing; the cases without a holder carry no <pid>.
    const std::string pid = holder ? std::to_string(holder->Pid()) : "";
    // 5 and 6 are the lengths of "<pid>" and "<lock>".
    for (size_t at = text.find("<pid>"); at != std::string::npos; at = text.find("<pid>")) text.replace(at, 5, pid);
    for (size_t at = text.find("<lock>"); at != std::string::npos; at = text.find("<lock>")) {
      text.replace(at, 6, lock_file.string());
    }
    return text;
  };

  // A lock file that blocks its reader would hold the listing for good.
  const TimeLimit limit(std::chrono::seconds(60), "--list");
  const CliRun run = rig.Run({"--list"});
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.out, expand(c.out));
  EXPECT_EQ(run.err, expand(c.err));

  // The same in JSON: one transmitter line with every port, and the end line.
  const CliRun json = rig.Run({"--list", "--json"});
  EXPECT_EQ(json.status, c.status);
  EXPECT_EQ(SchemaComplaints(json.out), "") << json.out;
  std::vector<cli::Json> lines;
  std::istringstream in(json.out);
  for (std::string line; std::getline(in, line);) lines.push_back(cli::Json::parse(line));
  // Even with two ports there are exactly two lines: one transmitter event holding every port, and
  // the closing list event.
  ASSERT_EQ(lines.size(), 2u) << json.out;
  const cli::Json& listed = lines.front();
  EXPECT_EQ(listed.at("event"), "transmitter");
  EXPECT_EQ(listed.at("usb_path"), "1-2");
  EXPECT_EQ(listed.at("serial"), "S1");
  // A transmitter counts as usable when any of its ports is ready. In OneDeviceTwoPortsOneHeld,
  // ttyACM3 is held but ttyACM4 is ready, so status is 0 and usable is true.
  EXPECT_EQ(listed.at("usable"), c.status == 0);
  ASSERT_EQ(listed.at("ports").size(), static_cast<size_t>(c.ports));
  const cli::Json& first = listed.at("ports").front();
  EXPECT_EQ(first.at("port"), rig.environment.dev_dir + "/ttyACM3");
  // Only a live holder makes a port unusable; a stale pid or a FIFO lock file leaves it usable
  // with no holders.
  const bool held = c.holder == PortsCase::Holder::OpenFile || c.holder == PortsCase::Holder::LockFile;
  EXPECT_EQ(first.at("usable"), !held);
  EXPECT_EQ(first.at("holders").size(), held ? 1u : 0u);
  if (held) {
    EXPECT_EQ(first.at("holders").front().at("pid"), holder->Pid());
  }
  EXPECT_EQ(lines.back().at("event"), "list");
  EXPECT_EQ(lines.back().at("transmitters"), 1);
  EXPECT_EQ(lines.back().at("exit_code"), c.status);
  // Standard error does not change with --json; only standard output becomes JSON lines.
  EXPECT_EQ(json.err, expand(c.err));
}

INSTANTIATE_TEST_SUITE_P(Ports, CliListPorts, ::testing::ValuesIn(kPortsCases),
                         [](const auto& info) { return std::string(info.param.label); });

struct ModemManagerCase {
  const char* label;
  // Written to the fake /proc as that process's comm file. "ModemManagerX" shows that the name
  // must match whole, not as a prefix.
  const char* process;   // the comm of a running process
  // Relative to the rig's folder; "lib-rules" is the second rule folder added by the test.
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
  // A fake /proc with pid 1 and pid 812. Each comm file ends in a newline, as the kernel writes
  // it, so the name must be compared without that newline.
  for (const auto& [pid, comm] : {std::pair<const char*, std::string>{"1", "systemd"}, {"812", c.process}}) {
    fs::create_directories(proc / pid);
    std::ofstream(proc / pid / "comm") << comm << '\n';
  }
  // A directory whose name is not a number must be skipped when looking for processes.
  fs::create_directories(proc / "sys");  // not a process
  const fs::path second_rules = rig.folder.Path() / "lib-rules";
  fs::create_directories(second_rules);
  // Appended after the rig's own rule folders, so a rule found only in a later folder must still
  // silence the warning.
  rig.environment.udev_rule_dirs.push_back(second_rules.string());
  // Only the rule file's presence matters; its content is a bare newline.
  if (*c.rule_dir) std::ofstream(rig.folder.Path() / c.rule_dir / "70-osdflash.rules") << "\n";

  const CliRun run = rig.Run({"--list"});
  // The warning never changes the status: a ready transmitter still lists with 0.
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

// A Ctrl-C during a listing or a check: what was asked is still said in
// full, and the status is the stop's, so a shell loop around it ends.
struct StoppedCase {
  const char* label;
  // Other arguments are passed as they stand.
  std::vector<std::string> args;  // "<image>" stands for a sound image file
  int signal;
  int status;
  // Matched anywhere in standard output, not as the whole output.
  const char* out;  // a line the output still holds
};

void PrintTo(const StoppedCase& c, std::ostream* out) { *out << c.label; }

class CliStoppedBeforeTheEnd : public ::testing::TestWithParam<StoppedCase> {};

TEST_P(CliStoppedBeforeTheEnd, EndsWithTheStopsStatus) {
  const StoppedCase& c = GetParam();
  SysfsFixture sysfs;
  TransmitterOnAcm3(sysfs);
  CliRig rig;
  rig.environment.sysfs_root = sysfs.Root().string();
  StopRequest stop;
  rig.environment.stop = &stop;
  // The stop is pending before the run starts, yet the listing or check must still print what it
  // found in full.
  stop.Request(c.signal);
  std::vector<std::string> args = c.args;
  for (std::string& arg : args) {
    // A 3000-byte image, so the check's output must mention 3000.
    if (arg == "<image>") arg = rig.WriteImage(std::vector<uint8_t>(3000, 0x5a));
  }

  const CliRun run = rig.Run(args);
  // The status is 128 plus the signal number: SIGINT 2 gives 130, SIGTERM 15 gives 143, SIGHUP 1
  // gives 129.
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CliStoppedBeforeTheEnd,
    ::testing::Values(StoppedCase{"ListInterrupted", {"--list"}, SIGINT, 130, "serial 0123ABCD"},
                      StoppedCase{"ListTerminated", {"--list", "--json"}, SIGTERM, 143, "\"serial\":\"0123ABCD\""},
                      StoppedCase{"CheckHungUp", {"--check", "<image>"}, SIGHUP, 129, "3000"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace osdflash::testing
