// Command-line benchmark: how long osdflash-cli takes to reach each of its
// endings against the emulated transmitter, in real time with its real
// pauses, reply windows, watchdog and give-up time, set beside a plain sleep
// through the waits the protocol itself prescribes for that ending (the
// press effect, the port's closes, the start pause, reply windows, watchdog
// periods), measured in the same run. A ratio near 1 means the program adds
// next to nothing of its own; every ending comes by itself.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/Cli.h"
#include "cli/CliEnvironment.h"
#include "link/Frame.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/imagefile/ImageFileWriter.h"

namespace {

using namespace osdflash;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr size_t kImageBytes = 20000;  // 10 blocks
// The waits the protocol prescribes, in ms.
constexpr int kPressEffect = 100;
// A close samples the output queue twice, 100 ms apart; a port left open is
// closed so at the end.
constexpr int kClose = 100;
constexpr int kStartPause = 2000;
constexpr int kProbeWindow = 50;
constexpr int kThreeWindows = 3 * 500;
constexpr int kWatchdogTrip = 2 * 2000;  // the first tick finds the last block acknowledged
constexpr int kGiveUp = 10000;

struct Ending {
  const char* name;
  std::function<void(emulator::EmulatorOptions&)> device;
  int prescribed_ms;
  int status;
};

const Ending kEndings[] = {
    {"Finished", [](emulator::EmulatorOptions&) {}, kPressEffect + kClose + kStartPause + kClose, 0},
    {"Connection Fail (silent)", [](emulator::EmulatorOptions& o) { o.silent = true; },
     kPressEffect + kProbeWindow + kClose, 3},
    {"Device Error (start unanswered)", [](emulator::EmulatorOptions& o) { o.ignored_commands = {fcStart}; },
     kPressEffect + kClose + kStartPause + kThreeWindows + kClose, 5},
    {"Commu. Fail (size unanswered)", [](emulator::EmulatorOptions& o) { o.ignored_commands = {fcImageSize}; },
     kPressEffect + kClose + kStartPause + kThreeWindows + kClose, 6},
    {"Programming Fail (block 3 unanswered)", [](emulator::EmulatorOptions& o) { o.acknowledge_blocks = 2; },
     kPressEffect + kClose + kStartPause + kThreeWindows + kClose, 7},
    {"Programming Fail (stalled, given up)",
     [](emulator::EmulatorOptions& o) {
       o.stall_after_blocks = 2;
       o.stall_ms = 60000;
     },
     kPressEffect + kClose + kStartPause + kWatchdogTrip + kGiveUp + kClose, 7},
};

double SleepMs(int ms) {
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return Ms(Clock::now() - start).count();
}

}  // namespace

int main() {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "osdflash-cli-bench";
  std::filesystem::create_directories(folder);
  const std::string image_file = (folder / "image.bin").string();
  const std::vector<uint8_t> image = SampleFirmware(kImageBytes);
  if (!WriteImageFile(image_file, image)) {
    std::fprintf(stderr, "cli_bench: cannot write %s\n", image_file.c_str());
    return 1;
  }

  std::printf("osdflash-cli against the emulated transmitter, %zu-byte image, real time:\n", kImageBytes);
  std::printf("%-40s %10s %12s %8s\n", "ending", "took", "plain wait", "ratio");
  int wrong = 0;
  for (const Ending& ending : kEndings) {
    emulator::EmulatorOptions options;
    options.expected_image = image;
    ending.device(options);
    emulator::DeviceEmulator device(options);
    std::ostringstream out;
    std::ostringstream err;
    cli::CliEnvironment environment(out, err);
    cli::UseMachineDefaults(environment);

    const auto start = Clock::now();
    const int status = cli::RunCli({"--quiet", "--port", device.SlavePath(), "--image", image_file}, environment);
    const double took = Ms(Clock::now() - start).count();
    const double plain = SleepMs(ending.prescribed_ms);
    if (status != ending.status) {
      ++wrong;
      std::printf("%-40s ended with status %d, not %d: %s", ending.name, status, ending.status, err.str().c_str());
      continue;
    }
    std::printf("%-40s %8.0f ms %9.0f ms %7.3fx\n", ending.name, took, plain, took / plain);
  }
  std::filesystem::remove_all(folder);
  return wrong == 0 ? 0 : 1;
}
