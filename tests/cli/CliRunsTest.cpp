// osdflash-cli for programs and benches, one table of runs: --json with each
// exit status, on transmitters in a sysfs fixture, and --check on good and
// bad files.
//
// Every run is held to the same rules besides its own row: standard output
// is JSON Lines that docs/result.schema.json accepts; an update's status
// lines never repeat and its percents only rise; every update that showed
// anything is closed by a result; a transmitter called finished received
// the whole image; and when the run returns, no port is left open.

#include <gtest/gtest.h>

#include <algorithm>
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

#include "link/Frame.h"
#include "tests/cli/CliRig.h"
#include "tests/cli/FakeUevents.h"
#include "tests/cli/SchemaCheck.h"
#include "tests/port/SysfsFixture.h"
#include "tools/cli/StopRequest.h"
#include "tools/emulator/DeviceEmulator.h"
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
  WaitFor,    // until standard output holds text count times
  Stop,       // what Ctrl-C does
};

struct Step {
  Act act;
  size_t transmitter = 0;
  std::string text = "";
  size_t count = 1;
};

Step Plug(size_t transmitter) { return {Act::Plug, transmitter}; }
Step WaitFor(std::string text, size_t count = 1) { return {Act::WaitFor, 0, std::move(text), count}; }
Step Stop() { return {Act::Stop}; }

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
  bool uevents = true;  // the uevent socket opens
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
    const bool interrupted = line.at("exit_code") == 130;
    text << "result " << fs::path(Text(line.at("port"))).filename().string() << ' ' << Text(line.at("usb_path"))
         << ' ' << Text(line.at("serial")) << ' ' << (interrupted ? "interrupted" : Text(line.at("status"))) << ' '
         << line.at("exit_code") << ' ' << Text(line.at("image").at("data_bytes")) << ' '
         << Text(line.at("image").at("sha256"));
  } else if (event == "summary") {
    text << "summary updates=" << line.at("updates") << " finished=" << line.at("finished");
    for (const auto& [status, count] : line.at("failed").items()) text << ' ' << status << '=' << count;
    text << " interrupted=" << line.at("interrupted") << " exit=" << line.at("exit_code");
  } else if (event == "check") {
    text << "check " << Text(line.at("verdict")) << ' ' << Text(line.at("reason")) << ' ' << line.at("exit_code")
         << ' ' << Text(line.at("image").at("data_bytes")) << ' ' << Text(line.at("image").at("sha256"));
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
  UniqueFd TakeUeventSocket() { return std::move(uevents_.cli_end); }

  void Plug(size_t index, bool announce) {
    const std::lock_guard lock(mutex_);
    EmulatorOptions options;
    options.expected_image = image_;
    transmitters_.at(index).faults(options);
    Plugged plugged;
    plugged.transmitter = index;
    plugged.device = std::make_unique<emulator::DeviceEmulator>(options);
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

  void Announce(size_t index) { uevents_.Send(UeventMessage("add", TtyDevpath(index), "tty", Tty(index))); }

  struct Served {
    size_t transmitter;
    emulator::Verdict verdict;
    bool port_left_open;
  };

  // Every device that was plugged in: its verdict, and whether the host still
  // holds its port.
  std::vector<Served> Finish() {
    const std::lock_guard lock(mutex_);
    std::vector<Served> served;
    for (Plugged& plugged : plugged_) {
      const bool left_open = OpenDescriptors(plugged.device->SlavePath()) > plugged.own_descriptors;
      served.push_back({plugged.transmitter, plugged.device->Stop(), left_open});
    }
    return served;
  }

 private:
  struct Plugged {
    size_t transmitter = 0;
    std::unique_ptr<emulator::DeviceEmulator> device;
    int own_descriptors = 0;  // the emulator's own hold on its line
    fs::path usb;
  };

  std::vector<Transmitter> transmitters_;
  const std::vector<uint8_t> image_;
  const fs::path dev_;
  std::mutex mutex_;
  SysfsFixture sysfs_;
  FakeUevents uevents_;
  std::vector<Plugged> plugged_;
};

EmulatorOptions& Slow(EmulatorOptions& options) {
  options.program_ms = 30;  // a transfer long enough to stop in the middle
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
    {"PortFinished", {Attached(kHealthy0)}, kSinglePort, {}, 0,
     {"result ttyACM0 1-2 AAA0 Finished 0 20000 <sha>"},
     {"Connected  (green lamp)\n", "Finished  (green lamp)\n"}},
    {"FoundOnUsbFinished", {Attached(kHealthy0)}, {"--json", "--image", "<image>"}, {}, 0,
     {"result ttyACM0 1-2 AAA0 Finished 0 20000 <sha>"}},
    {"QuietFinished", {Attached(kHealthy0)}, {"--json", "-q", "--port", "<port0>", "--image", "<image>"}, {}, 0,
     {"result ttyACM0 1-2 AAA0 Finished 0 20000 <sha>"}},
    {"SilentConnectionFail", {Attached(WithFaults(kHealthy0, [](EmulatorOptions& o) { o.silent = true; }))},
     kSinglePort, {}, 3,
     {"result ttyACM0 1-2 AAA0 Connection Fail 3 - -"},
     {"The transmitter did not answer on <dev>/ttyACM0"}},
    {"MissingImageFileError", {Attached(kHealthy0)}, {"--json", "--port", "<port0>", "--image", "<missing>"}, {}, 4,
     {"result ttyACM0 1-2 AAA0 File Error 4 - -"},
     {" not found."}},
    {"CutImageFileError", {Attached(kHealthy0)}, {"--json", "--port", "<port0>", "--image", "<cut>"}, {}, 4,
     {"result ttyACM0 1-2 AAA0 File Error 4 - -"}},
    {"StartIgnoredDeviceError",
     {Attached(WithFaults(kHealthy0, [](EmulatorOptions& o) { o.ignored_commands = {fcStart}; }))}, kSinglePort, {},
     5, {"result ttyACM0 1-2 AAA0 Device Error 5 20000 <sha>"}},
    {"SizeIgnoredCommuFail",
     {Attached(WithFaults(kHealthy0, [](EmulatorOptions& o) { o.ignored_commands = {fcImageSize}; }))}, kSinglePort,
     {}, 6, {"result ttyACM0 1-2 AAA0 Commu. Fail 6 20000 <sha>"}},
    {"DataUnacknowledgedProgrammingFail",
     {Attached(WithFaults(kHealthy0, [](EmulatorOptions& o) { o.acknowledge_blocks = 2; }))}, kSinglePort, {}, 7,
     {"result ttyACM0 1-2 AAA0 Programming Fail 7 20000 <sha>"},
     {"stopped acknowledging the image after 3 of 10 blocks"}},
    {"StoppedMidTransferInterrupted",
     {Attached(WithFaults(kHealthy0, [](EmulatorOptions& o) { Slow(o); }))}, kSinglePort,
     {WaitFor("\"percent\":20"), Stop()}, 130,
     {"result ttyACM0 1-2 AAA0 interrupted 130 20000 <sha>"},
     {"Interrupted: the update was stopped and the port released."}},
    {"WaitWithoutUeventSocket", {}, {"--json", "--wait"}, {}, 1, {},
     {"Cannot wait for a transmitter"}, false},
    {"ListHasNoJson", {}, {"--json", "--list"}, {}, 2, {}, {"--list has no JSON form"}},
    {"WaitFlashesThePluggedIn", {kHealthy0}, {"--json", "--wait", "--image", "<image>"}, {Plug(0)}, 0,
     {"result ttyACM0 1-2 AAA0 Finished 0 20000 <sha>"},
     {"Transmitter plugged in on <dev>/ttyACM0."}},
    {"AllOneFailsOneFinishes",
     {Attached(WithFaults(kHealthy0, [](EmulatorOptions& o) { o.acknowledge_blocks = 2; })), Attached(kHealthy1)},
     {"--json", "--all", "--image", "<image>"}, {}, 7,
     {"result ttyACM0 1-2 AAA0 Programming Fail 7 20000 <sha>", "result ttyACM1 1-3 BBB1 Finished 0 20000 <sha>",
      "summary updates=2 finished=1 Programming Fail=1 interrupted=0 exit=7"},
     {"1 of 2 transmitters finished."}},
    {"AllWithoutTransmitters", {}, {"--json", "--all"}, {}, 3,
     {"summary updates=0 finished=0 interrupted=0 exit=3"}},

    // --check.
    {"CheckGoodFile", {}, {"--json", "--check", "<image>"}, {}, 0, {"check accepted - 0 20000 <sha>"},
     {"SHA-256 of the data: <sha>\n", "Accepted: an update would flash it.\n"}},
    {"CheckCutFile", {}, {"--json", "--check", "<cut>"}, {}, 4, {"check refused cut_short 4 986 -"},
     {"the reader stopped at byte 1000: a data record cut short\n",
      "Refused (\"File Error\"): The data record at byte 777 is cut short by the end of the file at byte 1000"}},
    {"CheckOversizeFile", {}, {"--json", "--check", "<big>"}, {}, 4, {"check refused too_large 4 100001 -"},
     {"The data records carry more than 100000 bytes"}},
    {"CheckFolder", {}, {"--json", "--check", "<folder>"}, {}, 4, {"check refused not_regular 4 0 -"},
     {"is not a regular file: it is a folder."}},
};

class CliRuns : public ::testing::TestWithParam<Row> {};

TEST_P(CliRuns, Run) {
  const Row& row = GetParam();
  const std::vector<uint8_t> image = SampleFirmware(kImageBytes);
  CliRig rig;
  Bench bench(row.transmitters, image, rig.environment.dev_dir);
  rig.environment.sysfs_root = bench.Sysfs().Root().string();
  rig.environment.open_uevents = [&](int& error) {
    error = row.uevents ? 0 : EPERM;
    return row.uevents ? bench.TakeUeventSocket() : UniqueFd();
  };
  cli::StopRequest stop;
  rig.environment.stop = &stop;

  const std::vector<uint8_t> records = EncodeImageRecords(image);
  const std::map<std::string, std::string> files = {
      {"<image>", rig.WriteImage(image)},
      {"<cut>", rig.WriteImage({}, "cut.bin")},
      {"<big>", rig.WriteImage(SampleFirmware(100001), "big.bin")},
      {"<folder>", (rig.folder.Path() / "folder.bin").string()},
      {"<missing>", (rig.folder.Path() / "missing.bin").string()},
      {"<port0>", rig.environment.dev_dir + "/ttyACM0"},
  };
  std::ofstream(files.at("<cut>"), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(records.data()), 1000);
  fs::create_directory(files.at("<folder>"));
  std::vector<std::string> args;
  for (const std::string& arg : row.args) args.push_back(Replaced(arg, files));
  for (size_t i = 0; i < row.transmitters.size(); ++i) {
    if (row.transmitters[i].attached) bench.Plug(i, false);
  }

  std::thread hand([&] {
    for (const Step& step : row.steps) {
      switch (step.act) {
        case Act::Plug: bench.Plug(step.transmitter, true); break;
        case Act::WaitFor:
          if (!rig.out.WaitFor(step.text, step.count, kPatience)) {
            ADD_FAILURE() << "no " << step.text << " x" << step.count << " in:\n" << rig.out.Text();
            stop.Request();  // the run must end all the same
            return;
          }
          break;
        case Act::Stop: stop.Request(); break;
      }
    }
  });
  const CliRun run = rig.Run(args);
  hand.join();
  const std::vector<Bench::Served> served = bench.Finish();

  EXPECT_EQ(run.status, row.status) << run.out << run.err;
  const std::map<std::string, std::string> values = {{"<sha>", Sha256Sum(image)}, {"<dev>", rig.environment.dev_dir}};
  for (const std::string& text : row.says) EXPECT_NE(run.err.find(Replaced(text, values)), std::string::npos)
      << Replaced(text, values) << "\nnot in:\n" << run.err;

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
      EXPECT_EQ(last_shown.erase(Text(line.at("port"))), 1u) << "a result for an update that showed nothing: " << text;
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
}

INSTANTIATE_TEST_SUITE_P(Table, CliRuns, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace osdflash::testing
