// osdflash-cli for programs and benches, one table of runs: --json with each
// exit status, the station mode with transmitters plugged in and out on a
// sysfs fixture and fed uevents, and --check on good and bad files.
//
// Every run is held to the same rules besides its own row: standard output
// is JSON Lines that docs/result.schema.json accepts; an update's status
// lines never repeat and its percents only rise; every update that showed
// anything is closed by a result; a transmitter called finished received
// the whole image; and when the run returns, no port is left open. A row
// with a wire trace holds it to what the emulated transmitters saw.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/StopSignals.h"
#include "headless/ExitStatus.h"
#include "headless/StopRequest.h"
#include "link/Frame.h"
#include "tests/cli/CliRig.h"
#include "tests/cli/FakeUevents.h"
#include "tests/cli/SchemaCheck.h"
#include "tests/port/SysfsFixture.h"
#include "tests/support/ScopeExit.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/emulator/PacedClock.h"
#include "tools/imagefile/ImageFileWriter.h"

namespace osdflash::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using emulator::EmulatorOptions;
using Json = nlohmann::json;

constexpr size_t kImageBytes = 20000;  // 10 blocks
constexpr auto kPatience = 20s;

// An emulated transmitter on ttyACM<index>, USB port 1-<index + 2>.
struct Transmitter {
  std::string serial;
  std::function<void(EmulatorOptions&)> faults = [](EmulatorOptions&) {};
  bool attached = false;  // plugged in before the run starts
};

enum class Act {
  Plug,       // a fresh emulated device behind the transmitter's port, then its uevent
  PlugUnheard,  // the same, its uevent lost as the receive queue overflows
  Unplug,     // gone from sysfs and /dev, then its uevent
  Announce,   // another "add" uevent of a transmitter still plugged in
  WaitFor,    // until standard output holds text count times
  Hear,       // until the text for people (standard error with --json) holds text
  Stop,       // what Ctrl-C does
  Terminate,  // SIGTERM to this process
  Silence,    // the announcements end, as a source that closed
};

struct Step {
  Act act;
  size_t transmitter = 0;
  std::string text = "";
  size_t count = 1;
};

Step Plug(size_t transmitter) { return {Act::Plug, transmitter}; }
Step PlugUnheard(size_t transmitter) { return {Act::PlugUnheard, transmitter}; }
Step Unplug(size_t transmitter) { return {Act::Unplug, transmitter}; }
Step Announce(size_t transmitter) { return {Act::Announce, transmitter}; }
Step WaitFor(std::string text, size_t count = 1) { return {Act::WaitFor, 0, std::move(text), count}; }
Step WaitForResults(size_t count) { return WaitFor("\"event\":\"result\"", count); }
Step Hear(std::string text) { return {Act::Hear, 0, std::move(text)}; }
// Listening and done looking at what is attached: what is plugged in now is new.
const Step kWaiting = Hear("Waiting for a transmitter to be plugged in");
const Step kListening = Hear("Flashing every transmitter plugged in");
Step Stop() { return {Act::Stop}; }
Step Terminate() { return {Act::Terminate}; }
Step Silence() { return {Act::Silence}; }

enum class Trace {
  None,
  // --trace to a file: its frames, by port, direction, code and checksum
  // verdict, and its runs of junk, are those the transmitters sent and received.
  Counted,
  // The same, and the lines the row expects come in the order given.
  Ordered,
  // --trace to a folder: refused before any port is touched.
  Unwritable,
};

// What opening the device announcements does.
enum class Uevents { Open, Refused, Throws };

struct Row {
  const char* label;
  std::vector<Transmitter> transmitters;
  // "<port0>" is ttyACM0's node; "<image>", "<cut>", "<big>", "<folder>",
  // "<missing>" are image files.
  std::vector<std::string> args;
  std::vector<Step> steps;
  int status;
  // The result, summary and check lines in short (see Condensed), in any
  // order; "<sha>" stands for the SHA-256 of the good image's data.
  std::vector<std::string> events;
  // In the text for people (standard error with --json); "<dev>" is the device folder.
  std::vector<std::string> says = {};
  Uevents uevents = Uevents::Open;
  Trace trace = Trace::None;
  // In the trace; "<dev>" is the device folder, "<image>" the image file.
  std::vector<std::string> traced = {};
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.label; }

std::string UsbPath(size_t transmitter) { return "1-" + std::to_string(transmitter + 2); }
std::string Tty(size_t transmitter) { return "ttyACM" + std::to_string(transmitter); }
std::string TtyDevpath(size_t transmitter) {
  return "/devices/pci0000:00/0000:00:14.0/usb1/" + UsbPath(transmitter) + "/" + UsbPath(transmitter) + ":1.0/tty/" +
         Tty(transmitter);
}

std::string Text(const Json& value) {
  if (value.is_null()) return "-";
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// A result, summary or check line in short:
//   result <tty> <usb_path> <serial> <status or "interrupted"> <exit> <data bytes> <sha256>
//   summary updates=<n> finished=<n> [<status>=<n>...] interrupted=<n> exit=<code>
//   check <verdict> <reason> <exit> <data bytes> <sha256>
// Nothing for the lines status and progress.
std::string Condensed(const Json& line) {
  const std::string event = line.at("event");
  std::ostringstream text;
  if (event == "result") {
    const bool interrupted = line.at("exit_code") == 129 || line.at("exit_code") == 130 || line.at("exit_code") == 143;
    text << "result " << fs::path(Text(line.at("port"))).filename().string() << ' ' << Text(line.at("usb_path")) << ' '
         << Text(line.at("serial")) << ' ' << (interrupted ? "interrupted" : Text(line.at("status"))) << ' '
         << line.at("exit_code") << ' ' << Text(line.at("image").at("data_bytes")) << ' '
         << Text(line.at("image").at("sha256"));
  } else if (event == "summary") {
    text << "summary updates=" << line.at("updates") << " finished=" << line.at("finished");
    for (const auto& [status, count] : line.at("failed").items()) text << ' ' << status << '=' << count;
    text << " interrupted=" << line.at("interrupted") << " exit=" << line.at("exit_code");
  } else if (event == "check") {
    text << "check " << Text(line.at("verdict")) << ' ' << Text(line.at("reason")) << ' ' << line.at("exit_code") << ' '
         << Text(line.at("image").at("data_bytes")) << ' ' << Text(line.at("image").at("sha256"));
  }
  return text.str();
}

// The SHA-256 of bytes as coreutils' sha256sum computes it.
std::string Sha256Sum(const std::vector<uint8_t>& bytes) {
  const TempFolder folder;
  const fs::path file = folder.Path() / "data";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  FILE* sum = popen(("sha256sum '" + file.string() + "'").c_str(), "r");
  char hex[65] = {};
  const bool read = sum && std::fread(hex, 1, 64, sum) == 64;
  if (sum) pclose(sum);
  return read ? hex : "sha256sum failed";
}

std::string Replaced(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// How many of this process's file descriptors refer to path.
int OpenDescriptors(const std::string& path) {
  int count = 0;
  std::error_code error;
  for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    if (fs::read_symlink(fd.path(), unreadable) == path) ++count;
  }
  return count;
}

// The transmitters of a row: sysfs, device nodes and uevents as the kernel
// would show them, an emulated device behind each port that is plugged in.
class Bench {
 public:
  Bench(const std::vector<Transmitter>& transmitters, const std::vector<uint8_t>& image, fs::path dev)
      : transmitters_(transmitters), image_(image), dev_(std::move(dev)) {
    sysfs_.MakeTtyClass();
    fs::create_directories(sysfs_.Root() / "bus" / "usb" / "devices");
  }

  const SysfsFixture& Sysfs() const { return sysfs_; }
  // The updates' clock: it keeps pace with the transmitters plugged in (see
  // PacedClock), so that no reply window runs out on a busy machine that the
  // transmitter meant to answer in. A line quiet for a second lets it run,
  // so a frame the host never saw whole still ends in its watchdog; bytes
  // the host wrote and the device has yet to read keep it from counting as
  // quiet.
  MillisecondClock Clock() const {
    return [clock = clock_] { return clock->Now(); };
  }
  std::unique_ptr<cli::UeventSource> UeventSource() const { return uevents_.Source(); }

  void Plug(size_t index, bool announce) {
    const std::lock_guard lock(mutex_);
    EmulatorOptions options;
    options.expected_image = image_;
    transmitters_.at(index).faults(options);
    Plugged plugged;
    plugged.transmitter = index;
    plugged.device = std::make_unique<emulator::DeviceEmulator>(options);
    clock_->Follow(plugged.device.get());
    plugged.own_descriptors = OpenDescriptors(plugged.device->SlavePath());
    // The node first, then sysfs, then the news: as udev and the kernel order them.
    fs::create_symlink(plugged.device->SlavePath(), dev_ / Tty(index));
    SysfsFixture::UsbDevice usb;
    usb.port_path = UsbPath(index);
    usb.serial = transmitters_[index].serial;
    plugged.usb = sysfs_.AddUsbDevice(usb);
    sysfs_.AddAcmTty(plugged.usb, 0, Tty(index));
    plugged_.push_back(std::move(plugged));
    if (announce) Announce(index);
  }

  void Unplug(size_t index) {
    const std::lock_guard lock(mutex_);
    for (Plugged& plugged : plugged_) {
      if (plugged.transmitter != index || plugged.unplugged) continue;
      plugged.unplugged = true;
      clock_->Unfollow(plugged.device.get());
      sysfs_.Unplug(plugged.usb);
      fs::remove(dev_ / Tty(index));
    }
    uevents_.Send(UeventMessage("remove", TtyDevpath(index), "tty", Tty(index)));
  }

  // A held transmitter asks for its next block (see hold_after_blocks).
  void Release(size_t index) {
    const std::lock_guard lock(mutex_);
    for (Plugged& plugged : plugged_) {
      if (plugged.transmitter == index) plugged.device->Release();
    }
  }

  void Announce(size_t index) { uevents_.Send(UeventMessage("add", TtyDevpath(index), "tty", Tty(index))); }
  void Overflow() { uevents_.Overflow(); }
  void Silence() { uevents_.HangUp(); }

  struct Served {
    size_t transmitter;
    emulator::Verdict verdict;
    bool port_left_open;
    std::vector<emulator::LogEntry> log;
  };

  // Every device that was plugged in: its verdict, and whether the host still
  // holds its port.
  std::vector<Served> Finish() {
    const std::lock_guard lock(mutex_);
    std::vector<Served> served;
    for (Plugged& plugged : plugged_) {
      const bool left_open = OpenDescriptors(plugged.device->SlavePath()) > plugged.own_descriptors;
      emulator::Verdict verdict = plugged.device->Stop();
      served.push_back({plugged.transmitter, std::move(verdict), left_open, plugged.device->Log()});
    }
    return served;
  }

 private:
  struct Plugged {
    size_t transmitter = 0;
    std::unique_ptr<emulator::DeviceEmulator> device;
    int own_descriptors = 0;  // the emulator's own hold on its line
    fs::path usb;
    bool unplugged = false;
  };

  std::vector<Transmitter> transmitters_;
  const std::vector<uint8_t> image_;
  std::shared_ptr<emulator::PacedClock> clock_ =
      std::make_shared<emulator::PacedClock>(std::vector<const emulator::DeviceEmulator*>{},
                                             [] { return emulator::Clock::time_point{}; });
  const fs::path dev_;
  std::mutex mutex_;
  SysfsFixture sysfs_;
  FakeUevents uevents_;
  std::vector<Plugged> plugged_;
};

// A frame code as the trace names it.
std::string CodeName(uint8_t code) {
  // clang-format off
  static const std::map<uint8_t, std::string> kNames = {
      {fcHostAck, "fcHostAck"},         {fcDeviceAck, "fcDeviceAck"}, {fcStart, "fcStart"},
      {fcImageSize, "fcImageSize"},     {fcDataRequest, "fcDataRequest"}, {fcData, "fcData"},
      {fcDone, "fcDone"},               {fcProbe, "fcProbe"},         {fcDeviceInfo, "fcDeviceInfo"}};
  // clang-format on
  const auto name = kNames.find(code);
  return name != kNames.end() ? name->second : "unnamed";
}

// What crossed each line as the emulated transmitters logged it, counted by
// "<tty> <direction> <code name> <checksum verdict>", and "<tty> < junk" for
// each run of noise.
std::map<std::string, int> LoggedCounts(const std::vector<Bench::Served>& served) {
  std::map<std::string, int> counts;
  for (const Bench::Served& device : served) {
    const std::string tty = Tty(device.transmitter) + ' ';
    for (const emulator::LogEntry& entry : device.log) {
      const std::string direction = entry.from_host ? "> " : "< ";
      if (entry.frame) {
        ++counts[tty + direction + CodeName(entry.Code()) + " ok"];
      } else if (entry.what == "junk") {
        ++counts[tty + direction + "junk"];
      } else if (entry.what.starts_with("garbled ")) {
        ++counts[tty + direction + CodeName(entry.bytes.at(3)) + " bad"];
      } else {
        ++counts[tty + direction + entry.what];
      }
    }
  }
  return counts;
}

// The same counted from a trace's lines
//   <microseconds> <port> <direction> <code name or junk> len=<n> [sum=ok|bad] <bytes>...
// where each port's times never go back and each port opened is closed.
std::map<std::string, int> TracedCounts(const std::string& trace) {
  std::map<std::string, int> counts;
  std::map<std::string, int64_t> last_time;
  std::map<std::string, int> open;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#")) continue;
    std::istringstream fields(line);
    int64_t micros = -1;
    std::string port, direction, what, length, sum;
    fields >> micros >> port >> direction >> what >> length >> sum;
    EXPECT_GE(micros, last_time[port]) << line;
    last_time[port] = micros;
    const std::string tty = fs::path(port).filename().string() + ' ';
    if (direction == ".") {
      if (line.ends_with(" open ok")) ++open[tty];
      if (line.find(" close ") != std::string::npos) --open[tty];
      continue;
    }
    EXPECT_TRUE(length.starts_with("len=")) << line;
    if (what == "junk") {
      ++counts[tty + direction + " junk"];
    } else if (what == "cut-off") {
      // The start of a frame the port closed on: never a frame the host had.
      EXPECT_EQ(direction, "<") << line;
    } else {
      EXPECT_TRUE(sum == "sum=ok" || sum == "sum=bad") << line;
      ++counts[tty + direction + ' ' + what + ' ' + sum.substr(4)];
    }
  }
  for (const auto& [tty, left_open] : open) EXPECT_EQ(left_open, 0) << tty << "opened and never closed";
  return counts;
}

// A transfer to stop in the middle: after two blocks the transmitter asks
// for nothing more until the run is stopped, however busy the machine.
EmulatorOptions& HeldAfterTwoBlocks(EmulatorOptions& options) {
  options.hold_after_blocks = 2;
  return options;
}

const Transmitter kHealthy0{"AAA0"};
const Transmitter kHealthy1{"BBB1"};
Transmitter Attached(Transmitter transmitter) {
  transmitter.attached = true;
  return transmitter;
}
Transmitter WithFaults(Transmitter transmitter, std::function<void(EmulatorOptions&)> faults) {
  transmitter.faults = std::move(faults);
  return transmitter;
}

const std::vector<std::string> kSinglePort = {"--json", "--port", "<port0>", "--image", "<image>"};

const Row kRows[] = {
    // --json with each exit status.
    {"PortFinished",
     {Attached(kHealthy0)},
     kSinglePort,
     {},
     0,
     {"result ttyACM0 1-2 AAA0 Finished 0 20000 <sha>"},
     {"Connected  (green lamp)\n", "Finished  (green lamp)\n"}},
    {"FoundOnUsbFinished",
     {Attached(kHealthy0)},
     {"--json", "--image", "<image>"},
     {},
     0,
     {"result ttyACM0 1-2 AAA0 Finished 0 20000 <sha>"}},
    {"QuietFinished",
     {Attached(kHealthy0)},
     {"--json", "-q", "--port", "<port0>", "--image", "<image>"},
     {},
     0,
     {"result ttyACM0 1-2 AAA0 Finished 0 20000 <sha>"}},
    {"SilentConnectionFail",
     {Attached(WithFaults(kHealthy0, [](EmulatorOptions& o) { o.silent = true; }))},
     kSinglePort,
     {},
     3,
     {"result ttyACM0 1-2 AAA0 Connection Fail 3 - -"},
     {"The transmitter did not answer on <dev>/ttyACM0"}},
    {"MissingImageFileError",
     {Attached(kHealthy0)},
     {"--json", "--port", "<port0>", "--image", "<missing>"},
     {},
     4,
     {"result ttyACM0 1-2 AAA0 File Error 4 - -"},
     {" not found."}},
    {"CutImageFileError",
     {Attached(kHealthy0)},
     {"--json", "--port", "<port0>", "--image", "<cut>"},
     {},
     4,
     {"result ttyACM0 1-2 AAA0 File Error 4 - -"}},
    {"StartIgnoredDeviceError",
     {Attached(WithFaults(kHealthy0, [](EmulatorOptions& o) { o.ignored_commands = {fcStart}; }))},
     kSinglePort,
     {},
     5,
     {"result ttyACM0 1-2 AAA0 Device Error 5 20000 <sha>"}},
    {"SizeIgnoredCommuFail",
     {Attached(WithFaults(kHealthy0, [](EmulatorOptions& o) { o.ignored_commands = {fcImageSize}; }))},
     kSinglePort,
     {},
     6,
     {"result ttyACM0 1-2 AAA0 Commu. Fail 6 20000 <sha>"}},
    {"DataUnacknowledgedProgrammingFail",
     {Attached(WithFaults(kHealthy0, [](EmulatorOptions& o) { o.acknowledge_blocks = 2; }))},
     kSinglePort,
     {},
     7,
     {"result ttyACM0 1-2 AAA0 Programming Fail 7 20000 <sha>"},
     {"stopped acknowledging the image: 2 of 10 blocks acknowledged (3 sent)"}},
    {"StoppedMidTransferInterrupted",
     {Attached(WithFaults(kHealthy0, [](EmulatorOptions& o) { HeldAfterTwoBlocks(o); }))},
     kSinglePort,
     {WaitFor("\"percent\":20"), Stop()},
     130,
     {"result ttyACM0 1-2 AAA0 interrupted 130 20000 <sha>"},
     {"Interrupted: the update was stopped and the port released."}},
    // --wait and --station end with a result or a summary whatever ends them.
    {"WaitWithoutUeventSocket",
     {},
     {"--json", "--wait"},
     {},
     1,
     {"result - - - - 1 - -"},
     {"Cannot wait for a transmitter"},
     Uevents::Refused},
    {"WaitInterrupted",
     {},
     {"--json", "--wait", "--image", "<image>"},
     {kWaiting, Stop()},
     130,
     {"result - - - interrupted 130 - -"},
     {"Interrupted while waiting for a transmitter.\n"}},
    {"WaitUeventSocketEnds",
     {},
     {"--json", "--wait", "--image", "<image>"},
     {kWaiting, Silence()},
     1,
     {"result - - - - 1 - -"},
     {"Stopped waiting for a transmitter: receiving the system's device announcements failed: "}},
    {"WaitException",
     {},
     {"--json", "--wait", "--image", "<image>"},
     {},
     1,
     {"result - - - - 1 - -"},
     {"osdflash-cli: no uevents in this test\n"},
     Uevents::Throws},
    {"WaitFlashesThePluggedIn",
     {kHealthy0},
     {"--json", "--wait", "--image", "<image>"},
     {kWaiting, Plug(0)},
     0,
     {"result ttyACM0 1-2 AAA0 Finished 0 20000 <sha>"},
     {"Transmitter plugged in on <dev>/ttyACM0."}},
    {"AllOneFailsOneFinishes",
     {Attached(WithFaults(kHealthy0, [](EmulatorOptions& o) { o.acknowledge_blocks = 2; })), Attached(kHealthy1)},
     {"--json", "--all", "--image", "<image>"},
     {},
     7,
     {"result ttyACM0 1-2 AAA0 Programming Fail 7 20000 <sha>", "result ttyACM1 1-3 BBB1 Finished 0 20000 <sha>",
      "summary updates=2 finished=1 Programming Fail=1 interrupted=0 exit=7"},
     {"1 of 2 transmitters finished."}},
    {"AllWithoutTransmitters", {}, {"--json", "--all"}, {}, 3, {"summary updates=0 finished=0 interrupted=0 exit=3"}},

    // The station.
    {"StationAddAddRemoveAddAgain",
     {kHealthy0, kHealthy1},
     {"--json", "--station", "--image", "<image>"},
     {kListening, Plug(0), WaitFor("\"status\":\"Connected\""), Plug(1), WaitForResults(2), Unplug(0), Announce(1),
      Plug(0), WaitForResults(3), Stop()},
     0,
     {"result ttyACM0 1-2 AAA0 Finished 0 20000 <sha>", "result ttyACM1 1-3 BBB1 Finished 0 20000 <sha>",
      "result ttyACM0 1-2 AAA0 Finished 0 20000 <sha>", "summary updates=3 finished=3 interrupted=0 exit=0"},
     {"Flashing every transmitter plugged in (Ctrl-C to stop).\n", "<dev>/ttyACM1 (USB 1-3, serial BBB1): Finished in ",
      "\nSummary of 3 updates:\n  Finished     3\n"}},
    // Announcements lost while the station listened: what sysfs shows is what
    // is plugged in, and the new transmitter is flashed all the same.
    {"StationAnnouncementLost",
     {kHealthy0},
     {"--json", "--station", "--image", "<image>"},
     {kListening, PlugUnheard(0), WaitForResults(1), Stop()},
     0,
     {"result ttyACM0 1-2 AAA0 Finished 0 20000 <sha>", "summary updates=1 finished=1 interrupted=0 exit=0"}},
    {"StationOneFailsAnotherFinishes",
     {Attached(WithFaults(kHealthy0, [](EmulatorOptions& o) { o.acknowledge_blocks = 2; })), Attached(kHealthy1)},
     {"--json", "--station", "--image", "<image>"},
     {WaitForResults(2), Stop()},
     7,
     {"result ttyACM0 1-2 AAA0 Programming Fail 7 20000 <sha>", "result ttyACM1 1-3 BBB1 Finished 0 20000 <sha>",
      "summary updates=2 finished=1 Programming Fail=1 interrupted=0 exit=7"},
     {"<dev>/ttyACM0 (USB 1-2, serial AAA0): Programming Fail after ",
      "  Finished          1\n  Programming Fail  1\n  Interrupted       0\n"}},
    {"StationTerminatedMidTransfer",
     {Attached(WithFaults(kHealthy0, [](EmulatorOptions& o) { HeldAfterTwoBlocks(o); })),
      Attached(WithFaults(kHealthy1, [](EmulatorOptions& o) { HeldAfterTwoBlocks(o); }))},
     {"--json", "--station", "--image", "<image>"},
     {WaitFor("\"percent\":20"), Terminate()},
     143,
     {"result ttyACM0 1-2 AAA0 interrupted 143 20000 <sha>", "result ttyACM1 1-3 BBB1 interrupted 143 20000 <sha>",
      "summary updates=2 finished=0 interrupted=2 exit=143"},
     {"<dev>/ttyACM1 (USB 1-3, serial BBB1): Interrupted: the update was stopped and the port released."}},
    {"StationNewOnly",
     {Attached(kHealthy0), kHealthy1},
     {"--json", "--station", "--new-only", "--image", "<image>"},
     {kListening, Plug(1), WaitForResults(1), Stop()},
     0,
     {"result ttyACM1 1-3 BBB1 Finished 0 20000 <sha>", "summary updates=1 finished=1 interrupted=0 exit=0"},
     {"Already attached, left alone: <dev>/ttyACM0 (plug it in again to flash it).\n"}},

    // --trace.
    {"TraceOfAFinishedRun",
     {Attached(WithFaults(kHealthy0,
                          [](EmulatorOptions& o) {
                            o.junk.all = true;
                            o.split.first = 4;
                          }))},
     kSinglePort,
     {},
     0,
     {"result ttyACM0 1-2 AAA0 Finished 0 20000 <sha>"},
     {},
     Uevents::Open,
     Trace::Ordered,
     {"# osdflash-cli 1.3 wire trace, started ",
      "\n# command line: osdflash-cli --json --port <dev>/ttyACM0 --image <image> --trace ", "\n# kernel: Linux ",
      "\n# image: <image>, ", " bytes, SHA-256 of the file ",
      "\n# transmitter: <dev>/ttyACM0, USB 1-2, serial AAA0 (--port)\n", " <dev>/ttyACM0 . open ok\n",
      " <dev>/ttyACM0 . transmitter answered: USB 1-2, serial AAA0\n", " <dev>/ttyACM0 . purge both ok\n",
      " <dev>/ttyACM0 . fcImageSize attempt 1 of 3\n", " <dev>/ttyACM0 > fcImageSize len=11 sum=ok 20 4e 00 00\n",
      " <dev>/ttyACM0 < fcDataRequest len=11 sum=ok 00 00 00 08\n",
      " <dev>/ttyACM0 > fcData len=2059 sum=ok 00 00 00 08 ", " <dev>/ttyACM0 < fcDone len=7 sum=ok\n",
      " <dev>/ttyACM0 . close ok\n",
      " <dev>/ttyACM0 . update ended: Finished, exit status 0\n# exit status 0, ended "}},
    // A stop while a data frame waits for its answer (the third block's
    // answer comes in two pieces ten minutes apart): the trace says which
    // signal, then the exchange stopped, then the port closed, and ends with
    // what the user was shown.
    {"TraceOfAStop",
     {Attached(WithFaults(kHealthy0,
                          [](EmulatorOptions& o) {
                            o.split.indices = {8};
                            o.split_pause_ms = 600000;
                          }))},
     kSinglePort,
     {WaitFor("\"percent\":30"), Terminate()},
     143,
     {"result ttyACM0 1-2 AAA0 interrupted 143 20000 <sha>"},
     {"Interrupted: the update was stopped and the port released."},
     Uevents::Open,
     Trace::Ordered,
     {" <dev>/ttyACM0 . stop requested by SIGTERM\n", " <dev>/ttyACM0 . fcData exchange ended: stopped\n",
      " <dev>/ttyACM0 . close ok\n", " <dev>/ttyACM0 . update ended: stopped, exit status 143\n",
      "# stop requested by SIGTERM\n", "# shown: Interrupted: the update was stopped and the port released.",
      "\n# exit status 143, ended "}},
    // The first data request spoiled: the transmitter waits for data that
    // never comes, until the watchdog trips and the update is given up.
    {"TraceOfAFailedRun",
     {Attached(WithFaults(kHealthy0,
                          [](EmulatorOptions& o) {
                            o.garbled.indices = {3};
                            o.junk.indices = {0, 3};
                          }))},
     kSinglePort,
     {},
     7,
     {"result ttyACM0 1-2 AAA0 Programming Fail 7 20000 <sha>"},
     {},
     Uevents::Open,
     Trace::Counted,
     {" <dev>/ttyACM0 < junk len=5 ", " <dev>/ttyACM0 < fcDataRequest len=11 sum=bad 00 00 00 08\n",
      " <dev>/ttyACM0 . watchdog tick: nothing acknowledged since the last\n", " <dev>/ttyACM0 . close ok\n"}},
    {"TraceOfAllSideBySide",
     {Attached(WithFaults(kHealthy0, [](EmulatorOptions& o) { o.acknowledge_blocks = 2; })),
      Attached(WithFaults(kHealthy1, [](EmulatorOptions& o) { o.junk.all = true; }))},
     {"--json", "--all", "--image", "<image>"},
     {},
     7,
     {"result ttyACM0 1-2 AAA0 Programming Fail 7 20000 <sha>", "result ttyACM1 1-3 BBB1 Finished 0 20000 <sha>",
      "summary updates=2 finished=1 Programming Fail=1 interrupted=0 exit=7"},
     {},
     Uevents::Open,
     Trace::Counted,
     {" <dev>/ttyACM0 . fcData attempt 3 of 3\n", " <dev>/ttyACM0 . fcData reply window of 500 ms ran out\n",
      " <dev>/ttyACM0 . fcData exchange ended: no answer\n", " <dev>/ttyACM1 < fcDone len=7 sum=ok\n"}},
    {"TraceUnwritableRefusedBeforeAnyPort",
     {Attached(kHealthy0)},
     {"--json", "--port", "<port0>", "--image", "<image>", "--trace", "<folder>"},
     {},
     2,
     {},
     {"osdflash-cli: cannot write the trace to ", "folder.bin: Is a directory\n"},
     Uevents::Open,
     Trace::Unwritable},

    {"StationWithoutUeventSocket",
     {},
     {"--json", "--station"},
     {},
     1,
     {"summary updates=0 finished=0 interrupted=0 exit=1"},
     {"Cannot listen for transmitters"},
     Uevents::Refused},
    {"StationException",
     {},
     {"--json", "--station"},
     {},
     1,
     {"summary updates=0 finished=0 interrupted=0 exit=1"},
     {"osdflash-cli: no uevents in this test\n"},
     Uevents::Throws},

    // --check.
    {"CheckGoodFile",
     {},
     {"--json", "--check", "<image>"},
     {},
     0,
     {"check accepted - 0 20000 <sha>"},
     {"SHA-256 of the data: <sha>\n", "Accepted: an update would flash it.\n"}},
    {"CheckCutFile",
     {},
     {"--json", "--check", "<cut>"},
     {},
     4,
     {"check refused cut_short 4 986 -"},
     {"the reader stopped at byte 1000: a data record cut short\n",
      "Refused (\"File Error\"): <folder>/cut.bin: it is not whole: the data record at byte 777 is cut short by the "
      "end of the file at byte 1000."}},
    {"CheckOversizeFile",
     {},
     {"--json", "--check", "<big>"},
     {},
     4,
     {"check refused too_large 4 100001 -"},
     {"big.bin: its data records carry more than 100000 bytes (the one at byte 101528 brings them to 100001)."}},
    {"CheckEmptyFile",
     {},
     {"--json", "--check", "<empty>"},
     {},
     4,
     {"check refused empty 4 0 -"},
     {"Refused (\"File Error\"): <folder>/empty.bin: it is empty (0 bytes): it holds no firmware.\n"}},
    {"CheckRecordsWithoutData",
     {},
     {"--json", "--check", "<nodata>"},
     {},
     4,
     {"check refused no_data 4 0 -"},
     {"  records: 2 data (F), 1 end (E)\n", "nodata.bin: its 3 records hold no data byte: it holds no firmware.\n"}},
    // Hundreds of skipped records of dozens of type bytes: one count.
    {"CheckTextFile",
     {},
     {"--json", "--check", "<text>"},
     {},
     4,
     {"check refused not_an_image 4 52 -"},
     {"  records: 1 data (F), 6 skipped (a type byte the format does not know)\n",
      "text.md: it is not an image file: 6 records with a type byte the format does not know, against 1 record of "
      "data (is it the right file?).\n"}},
    {"CheckWithoutEndRecord",
     {},
     {"--json", "--check", "<noend>"},
     {},
     0,
     {"check accepted - 0 20000 <sha>"},
     {"Warning: the file has no end record: its data run to the end of the file, so it may be cut short.\n",
      "Accepted: an update would flash it.\n"}},
    {"CheckFolder",
     {},
     {"--json", "--check", "<folder>"},
     {},
     4,
     {"check refused not_regular 4 0 -"},
     {"is not a regular file: it is a folder."}},
    // Named as the window's advice names it.
    {"CheckFifo",
     {},
     {"--json", "--check", "<fifo>"},
     {},
     4,
     {"check refused not_regular 4 0 -"},
     {"is not a regular file: it is a FIFO (named pipe)."}},
};

class CliRuns : public ::testing::TestWithParam<Row> {};

TEST_P(CliRuns, Run) {
  const Row& row = GetParam();
  const std::vector<uint8_t> image = SampleFirmware(kImageBytes);
  CliRig rig;
  Bench bench(row.transmitters, image, rig.environment.dev_dir);
  rig.environment.sysfs_root = bench.Sysfs().Root().string();
  rig.environment.clock = bench.Clock();
  rig.environment.open_uevents = [&](int& error) {
    if (row.uevents == Uevents::Throws) throw std::runtime_error("no uevents in this test");
    error = row.uevents == Uevents::Open ? 0 : EPERM;
    return row.uevents == Uevents::Open ? bench.UeventSource() : nullptr;
  };
  StopRequest stop;
  rig.environment.stop = &stop;
  const cli::StopSignals signals(stop);

  const std::vector<uint8_t> records = EncodeImageRecords(image);
  const std::map<std::string, std::string> files = {
      {"<image>", rig.WriteImage(image)},
      {"<cut>", rig.WriteImage({}, "cut.bin")},
      {"<big>", rig.WriteImage(SampleFirmware(100001), "big.bin")},
      {"<folder>", (rig.folder.Path() / "folder.bin").string()},
      {"<empty>", (rig.folder.Path() / "empty.bin").string()},
      {"<nodata>", (rig.folder.Path() / "nodata.bin").string()},
      {"<text>", (rig.folder.Path() / "text.md").string()},
      {"<noend>", (rig.folder.Path() / "noend.bin").string()},
      {"<missing>", (rig.folder.Path() / "missing.bin").string()},
      {"<fifo>", (rig.folder.Path() / "fifo.bin").string()},
      {"<port0>", rig.environment.dev_dir + "/ttyACM0"},
  };
  std::ofstream(files.at("<cut>"), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(records.data()), 1000);
  fs::create_directory(files.at("<folder>"));
  ASSERT_EQ(mkfifo(files.at("<fifo>").c_str(), 0600), 0);
  std::ofstream(files.at("<empty>"), std::ios::binary);
  std::ofstream(files.at("<nodata>"), std::ios::binary) << std::string(
      "F\0\xAA\xBB"
      "F\0\xAA\xBB"
      "E\0",
      10);
  std::ofstream(files.at("<text>")) << "# OsdFlash\n\nFirmware updater: plug the transmitter in and run it.\n";
  // The records without the end record the writer puts last.
  std::ofstream(files.at("<noend>"), std::ios::binary)
      .write(reinterpret_cast<const char*>(records.data()), static_cast<std::streamsize>(records.size() - 2));
  std::vector<std::string> args;
  for (const std::string& arg : row.args) args.push_back(Replaced(arg, files));
  const fs::path trace_file = rig.folder.Path() / "trace.txt";
  const bool traced = row.trace == Trace::Counted || row.trace == Trace::Ordered;
  if (traced) args.insert(args.end(), {"--trace", trace_file.string()});
  for (size_t i = 0; i < row.transmitters.size(); ++i) {
    if (row.transmitters[i].attached) bench.Plug(i, false);
  }

  std::atomic<bool> ended = false;
  std::thread hand([&] {
    // Whatever does not come, the run must end all the same.
    auto wait = [&](SharedOutput& stream, const Step& step) {
      if (stream.WaitFor(step.text, step.count, kPatience)) return true;
      ADD_FAILURE() << "no " << step.text << " x" << step.count << " in:\n" << stream.Text();
      stop.Request();
      return false;
    };
    for (const Step& step : row.steps) {
      switch (step.act) {
        case Act::Plug: bench.Plug(step.transmitter, true); break;
        case Act::PlugUnheard:
          bench.Plug(step.transmitter, false);
          bench.Overflow();
          break;
        case Act::Unplug: bench.Unplug(step.transmitter); break;
        case Act::Announce: bench.Announce(step.transmitter); break;
        case Act::WaitFor:
          if (!wait(rig.out, step)) return;
          break;
        case Act::Hear:
          if (!wait(rig.err, step)) return;
          break;
        case Act::Stop: stop.Request(); break;
        case Act::Terminate: kill(getpid(), SIGTERM); break;
        case Act::Silence: bench.Silence(); break;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (!ended) {
      ADD_FAILURE() << "the run did not end by itself";
      stop.Request();
    }
  });
  const CliRun run = rig.Run(args);
  ended = true;
  hand.join();
  const std::vector<Bench::Served> served = bench.Finish();

  EXPECT_EQ(run.status, row.status) << run.out << run.err;
  const std::map<std::string, std::string> values = {
      {"<sha>", Sha256Sum(image)},
      {"<dev>", rig.environment.dev_dir},
      {"<folder>", rig.folder.Path().string()},
      {"<image>", files.at("<image>")}};
  for (const std::string& text : row.says)
    EXPECT_NE(run.err.find(Replaced(text, values)), std::string::npos) << Replaced(text, values) << "\nnot in:\n"
                                                                       << run.err;

  // Standard output: JSON Lines, valid, and what the row expects.
  EXPECT_EQ(SchemaComplaints(run.out), "") << run.out;
  std::vector<std::string> events;
  struct Shown {
    std::string status = "";  // with its lamp
    int percent = -1;
  };
  std::map<std::string, Shown> last_shown;  // by port, for the update running on it
  std::map<std::string, int> finished_by_tty;
  std::istringstream lines(run.out);
  for (std::string text; std::getline(lines, text);) {
    const Json line = Json::parse(text, nullptr, false);
    ASSERT_FALSE(line.is_discarded()) << text;
    const std::string event = line.value("event", "");
    if (event == "status" || event == "progress") {
      const std::string port = Text(line.at("port"));
      auto& [shown, percent] = last_shown[port];
      if (event == "status") {
        const std::string now = Text(line.at("status")) + "/" + Text(line.at("lamp"));
        EXPECT_NE(now, shown) << "repeated: " << text;
        shown = now;
      } else {
        EXPECT_GT(line.at("percent").get<int>(), percent) << text;
        percent = line.at("percent");
      }
      continue;
    }
    if (event == "result") {
      // A run that ended before its update began closes with a result that shows nothing.
      const size_t showed = line.at("status").is_null() ? 0 : 1;
      EXPECT_EQ(last_shown.erase(Text(line.at("port"))), showed)
          << "a result for an update that showed nothing: " << text;
      if (line.at("exit_code") == 0) ++finished_by_tty[fs::path(Text(line.at("port"))).filename().string()];
    }
    events.push_back(Condensed(line));
  }
  EXPECT_TRUE(last_shown.empty()) << "an update without a result: " << last_shown.begin()->first;
  std::vector<std::string> expected;
  for (const std::string& event : row.events) expected.push_back(Replaced(event, values));
  std::ranges::sort(expected);
  std::ranges::sort(events);
  EXPECT_EQ(events, expected);
  if (run.out.find("\"event\":\"summary\"") != std::string::npos) {
    EXPECT_NE(run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1).find("\"event\":\"summary\""),
              std::string::npos)
        << "the summary closes the output";
  }

  // The transmitters: the whole image where the run says finished, a
  // well-behaved host everywhere, and every port released.
  std::map<std::string, int> succeeded_by_tty;
  for (const Bench::Served& device : served) {
    SCOPED_TRACE(Tty(device.transmitter));
    EXPECT_TRUE(device.verdict.HostBehaved()) << device.verdict.Summary();
    EXPECT_FALSE(device.port_left_open);
    if (device.verdict.Succeeded()) ++succeeded_by_tty[Tty(device.transmitter)];
  }
  EXPECT_EQ(succeeded_by_tty, finished_by_tty);

  if (traced) {
    std::ifstream file(trace_file);
    const std::string trace((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::map<std::string, int> counted = TracedCounts(trace);
    std::map<std::string, int> logged = LoggedCounts(served);
    // On a pseudo-terminal a write is done once its bytes are in the other
    // end's buffer, and the purge before the next command may discard an
    // fcHostAck from there: the transmitter can hear fewer than were written.
    for (size_t i = 0; i < row.transmitters.size(); ++i) {
      const std::string acks = Tty(i) + " > fcHostAck ok";
      EXPECT_GE(counted[acks], logged[acks]) << acks;
      counted.erase(acks);
      logged.erase(acks);
    }
    // The transmitter logs a frame as it starts on its way: a stop while its
    // answer is held up comes before the host has that answer whole, and
    // maybe the request queued behind it, or before the answer is made.
    if (IsStopped(static_cast<ExitStatus>(row.status))) {
      for (auto it = logged.begin(); it != logged.end();) {
        if (it->first.find(" < ") == std::string::npos) {
          ++it;
          continue;
        }
        EXPECT_LE(counted[it->first], it->second) << it->first;
        EXPECT_LE(it->second - counted[it->first], 1) << it->first;
        counted.erase(it->first);
        it = logged.erase(it);
      }
    }
    EXPECT_EQ(counted, logged) << trace;
    size_t after = 0;
    for (const std::string& text : row.traced) {
      const size_t at = trace.find(Replaced(text, values), row.trace == Trace::Ordered ? after : 0);
      EXPECT_NE(at, std::string::npos) << Replaced(text, values) << "\nnot in (or not in order):\n" << trace;
      if (at != std::string::npos) after = at;
    }
  }
  if (row.trace == Trace::Unwritable) {
    for (const Bench::Served& device : served) EXPECT_EQ(LoggedCounts({device}), (std::map<std::string, int>{}));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CliRuns, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.label); });

// What a terminal shows after text: its lines, with the two controls the
// board uses (CSI n F: up n lines, to the start; CSI 2 K: clear the line).
std::vector<std::string> ScreenOf(const std::string& text) {
  std::vector<std::string> screen(1);
  size_t row = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      if (++row == screen.size()) screen.emplace_back();
      continue;
    }
    if (text[i] != '\x1b') {
      screen[row] += text[i];
      continue;
    }
    size_t end = i + 2;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    const std::string number = text.substr(i + 2, end - i - 2);
    switch (text.at(end)) {
      case 'F': row -= std::stoul(number); break;
      case 'K': screen[row].clear(); break;
      default: ADD_FAILURE() << "unexpected escape " << text.substr(i, end - i + 1);
    }
    i = end;
  }
  while (!screen.empty() && screen.back().empty()) screen.pop_back();
  return screen;
}

// On a terminal, without --json: the running updates on a board redrawn in
// place, each finished one as a line that stays above it, and the summary;
// once the station stops no board line is left.
TEST(CliStationBoard, FinishedLinesStayAndTheBoardGoes) {
  const std::vector<uint8_t> image = SampleFirmware(kImageBytes);
  CliRig rig;
  rig.environment.terminal = true;
  rig.environment.columns = 70;
  std::vector<Transmitter> transmitters = {WithFaults(kHealthy0, [](EmulatorOptions& o) { HeldAfterTwoBlocks(o); }),
                                           WithFaults(kHealthy1, [](EmulatorOptions& o) { o.acknowledge_blocks = 2; })};
  Bench bench(transmitters, image, rig.environment.dev_dir);
  rig.environment.sysfs_root = bench.Sysfs().Root().string();
  rig.environment.clock = bench.Clock();
  rig.environment.open_uevents = [&](int& error) {
    error = 0;
    return bench.UeventSource();
  };
  StopRequest stop;
  rig.environment.stop = &stop;
  bench.Plug(0, false);
  std::thread hand([&] {
    // However the hand ends, the station is stopped: a failed wait must not
    // leave it running until the test times out.
    const ScopeExit stop_station([&] { stop.Request(); });
    ASSERT_TRUE(rig.out.WaitFor("Programming ", kPatience));
    bench.Plug(1, true);
    // Both on the board, the first held after two blocks: it goes on now and
    // finishes before the second has used up its attempts.
    ASSERT_TRUE(rig.out.WaitFor("\x1b[2F", kPatience));
    bench.Release(0);
    EXPECT_TRUE(rig.out.WaitFor(": Finished in ", kPatience));
    EXPECT_TRUE(rig.out.WaitFor(": Programming Fail after ", kPatience));
  });
  const CliRun run = rig.Run({"--station", "--image", rig.WriteImage(image)});
  hand.join();
  bench.Finish();

  EXPECT_EQ(run.status, 7) << run.err;
  EXPECT_NE(run.out.find("\x1b[2F"), std::string::npos) << "two updates side by side on the board";
  const std::string dev = rig.environment.dev_dir;
  const std::vector<std::string> screen = ScreenOf(run.out);
  ASSERT_EQ(screen.size(), 8u) << run.out;
  EXPECT_EQ(screen[0], "Flashing every transmitter plugged in (Ctrl-C to stop).");
  EXPECT_TRUE(screen[1].starts_with(dev + "/ttyACM0 (USB 1-2, serial AAA0): Finished in ")) << screen[1];
  EXPECT_TRUE(screen[2].starts_with(dev + "/ttyACM1 (USB 1-3, serial BBB1): Programming Fail after ")) << screen[2];
  EXPECT_EQ(screen[3], "");
  EXPECT_EQ(screen[4], "Summary of 2 updates:");
  EXPECT_EQ(screen[5], "  Finished          1");
  EXPECT_EQ(screen[6], "  Programming Fail  1");
  EXPECT_EQ(screen[7], "  Interrupted       0");
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace osdflash::testing
