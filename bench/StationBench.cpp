// Station benchmark: osdflash-cli --station with 1, 8, 16 and 32 emulated
// transmitters attached at once, each taking a 100000-byte image and 20 ms to
// program each block. For each count: the time from the station's start until
// every transmitter has finished, beside one transmitter's time in the same
// run, and the CPU the station spent meanwhile. The emulated transmitters run
// in a child process, so the CPU measured here is the station's alone.
//
// Twice: the updates as they run, with their fixed pauses (the press effect
// and two seconds before the start command, 2.1 s that cost no CPU), then
// with those pauses left out, which leaves the transfers side by side.
// Then osdflash-cli --all with 32 of them, pauses and all, from start to exit.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRig.h"
#include "cli/Cli.h"
#include "cli/CliEnvironment.h"
#include "headless/StopRequest.h"
#include "port/UniqueFd.h"
#include "tests/cli/FakeUevents.h"
#include "tests/port/SysfsFixture.h"
#include "tests/support/TempFolder.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/imagefile/ImageFileWriter.h"

namespace {

using namespace osdflash;
using namespace osdflash::bench;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kRuns = 3;
constexpr int kCounts[] = {1, 8, 16, 32};
constexpr int kAllCount = 32;
constexpr auto kPatience = std::chrono::seconds(120);

// The emulated transmitters' process, spoken to by lines on two pipes:
// "start N" answers with N pseudo-terminal paths, "verdicts" with how many
// received the image intact (and ends them), "quit" ends the process.
class EmulatorHost {
 public:
  // Forks: call before any thread is started.
  EmulatorHost() {
    int commands[2];
    int answers[2];
    if (pipe(commands) != 0 || pipe(answers) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      close(commands[1]);
      close(answers[0]);
      Serve(fdopen(commands[0], "r"), fdopen(answers[1], "w"));
      _exit(0);
    }
    close(commands[0]);
    close(answers[1]);
    to_ = fdopen(commands[1], "w");
    from_ = fdopen(answers[0], "r");
  }
  ~EmulatorHost() {
    std::fputs("quit\n", to_);
    std::fclose(to_);
    std::fclose(from_);
    waitpid(pid_, nullptr, 0);
  }

  std::vector<std::string> Start(int count) {
    std::fprintf(to_, "start %d\n", count);
    std::fflush(to_);
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) paths.push_back(ReadLine());
    return paths;
  }

  int Verdicts() {
    std::fputs("verdicts\n", to_);
    std::fflush(to_);
    return std::atoi(ReadLine().c_str());
  }

 private:
  static void Serve(FILE* in, FILE* out) {
    std::vector<std::unique_ptr<emulator::DeviceEmulator>> devices;
    const emulator::EmulatorOptions options = Device(true);
    char line[64];
    while (std::fgets(line, sizeof line, in)) {
      int count = 0;
      if (std::sscanf(line, "start %d", &count) == 1) {
        for (int i = 0; i < count; ++i) {
          devices.push_back(std::make_unique<emulator::DeviceEmulator>(options));
          std::fprintf(out, "%s\n", devices.back()->SlavePath().c_str());
        }
      } else if (std::strcmp(line, "verdicts\n") == 0) {
        int intact = 0;
        for (auto& device : devices) intact += device->Stop().Succeeded() ? 1 : 0;
        devices.clear();
        std::fprintf(out, "%d\n", intact);
      } else {
        break;
      }
      std::fflush(out);
    }
  }

  std::string ReadLine() {
    char line[256];
    if (!std::fgets(line, sizeof line, from_)) throw std::runtime_error("the emulator process ended");
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// The station's JSON lines: kept, and the results counted as they come, so
// that waiting for them costs next to nothing (it is measured with the station).
class ResultLines : private std::streambuf, public std::ostream {
 public:
  ResultLines() : std::ostream(static_cast<std::streambuf*>(this)) {}

  // False when timeout passes before count results.
  bool WaitFor(int count, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return counted_.wait_for(lock, timeout, [&] { return results_ >= count; });
  }
  std::vector<std::string> Lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  int overflow(int c) override {
    if (c == std::streambuf::traits_type::eof()) return std::streambuf::traits_type::not_eof(c);
    const char ch = std::streambuf::traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    bool result = false;
    {
      const std::lock_guard lock(mutex_);
      for (std::streamsize i = 0; i < n; ++i) {
        if (s[i] != '\n') {
          line_ += s[i];
          continue;
        }
        if (line_.find("\"event\":\"result\"") != std::string::npos) {
          ++results_;
          result = true;
        }
        lines_.push_back(std::move(line_));
        line_.clear();
      }
    }
    if (result) counted_.notify_all();
    return n;
  }

  std::mutex mutex_;
  std::condition_variable counted_;
  std::string line_;
  std::vector<std::string> lines_;
  int results_ = 0;
};

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Run {
  double all_finished_s;  // station start to the last result
  double cpu_s;           // station CPU meanwhile
};

// The emulated transmitters on ptys as the program finds them: each a USB
// device with an ACM tty in a sysfs tree, and that tty's node, a link to its
// pseudo-terminal, in a folder that stands for /dev.
struct AttachedTransmitters {
  explicit AttachedTransmitters(const std::vector<std::string>& ptys) {
    sysfs.MakeTtyClass();
    for (size_t i = 0; i < ptys.size(); ++i) {
      testing::SysfsFixture::UsbDevice usb;
      usb.port_path = "1-" + std::to_string(i + 1);
      usb.serial = "BENCH" + std::to_string(i);
      const std::string tty = "ttyACM" + std::to_string(i);
      sysfs.AddAcmTty(sysfs.AddUsbDevice(usb), 0, tty);
      std::filesystem::create_symlink(ptys[i], dev.Path() / tty);
    }
  }

  testing::SysfsFixture sysfs;
  testing::TempFolder dev;
};

// One station run with count transmitters attached at its start.
Run StationRun(EmulatorHost& host, int count, const std::string& image_file, bool pauses) {
  const std::vector<std::string> ptys = host.Start(count);
  const AttachedTransmitters attached(ptys);
  // Every transmitter is attached before the station starts: no announcements come.
  const testing::FakeUevents uevents;

  ResultLines out;
  std::ostringstream err;
  cli::CliEnvironment environment(out, err);
  environment.sysfs_root = attached.sysfs.Root().string();
  environment.dev_dir = attached.dev.Path().string();
  environment.open_uevents = [&](int& error) {
    error = 0;
    return uevents.Source();
  };
  if (!pauses) environment.pause = [](int) {};
  StopRequest stop;
  environment.stop = &stop;

  int status = -1;
  const double cpu_start = ProcessCpuSeconds();
  const auto start = Clock::now();
  std::thread station([&] {
    status = cli::RunCli({"--station", "--json", "--quiet", "--image", image_file}, environment);
  });
  const bool all = out.WaitFor(count, kPatience);
  const double wall = Seconds(Clock::now() - start).count();
  const double cpu = ProcessCpuSeconds() - cpu_start;
  stop.Request();
  station.join();

  if (!all) throw std::runtime_error("not every transmitter finished:\n" + err.str());
  for (const std::string& line : out.Lines()) {
    const auto event = nlohmann::json::parse(line);
    if (event.at("event") == "result" && event.at("exit_code") != 0) {
      throw std::runtime_error("an update did not finish: " + line);
    }
  }
  if (status != 0) throw std::runtime_error("the station exited " + std::to_string(status) + ":\n" + err.str());
  if (host.Verdicts() != count) throw std::runtime_error("a transmitter did not receive the image intact");
  return {wall, cpu};
}

// One osdflash-cli --all with count transmitters attached: the whole run,
// start to exit, and its CPU.
Run AllRun(EmulatorHost& host, int count, const std::string& image_file) {
  const std::vector<std::string> ptys = host.Start(count);
  const AttachedTransmitters attached(ptys);
  std::ostringstream out;
  std::ostringstream err;
  cli::CliEnvironment environment(out, err);
  environment.sysfs_root = attached.sysfs.Root().string();
  environment.dev_dir = attached.dev.Path().string();

  const double cpu_start = ProcessCpuSeconds();
  const auto start = Clock::now();
  const int status = cli::RunCli({"--all", "--quiet", "--image", image_file}, environment);
  const double wall = Seconds(Clock::now() - start).count();
  const double cpu = ProcessCpuSeconds() - cpu_start;
  if (status != 0) throw std::runtime_error("--all exited " + std::to_string(status) + ":\n" + err.str());
  if (host.Verdicts() != count) throw std::runtime_error("a transmitter did not receive the image intact");
  return {wall, cpu};
}

}  // namespace

int main() {
  try {
    EmulatorHost host;
    testing::TempFolder folder;
    const std::string image_file = (folder.Path() / "image.bin").string();
    if (!WriteImageFile(image_file, Image())) return 2;

    std::printf(
        "osdflash-cli --station, transmitters attached at once: %zu-byte image, %d ms to program a block "
        "(median of %d runs)\n",
        kImageBytes, kProgramMs, kRuns);
    for (const bool pauses : {true, false}) {
      std::printf(pauses ? "The updates as they run, with their fixed pauses:\n"
                         : "The fixed pauses left out, the transfers side by side:\n");
      std::printf("  %12s  %14s  %8s  %23s  %14s\n", "transmitters", "all finished", "vs one",
                  "station CPU of one core", "CPU per update");
      double one = 0;
      for (const int count : kCounts) {
        std::vector<double> wall;
        std::vector<double> share;
        std::vector<double> per_update;
        for (int i = 0; i < kRuns; ++i) {
          const Run run = StationRun(host, count, image_file, pauses);
          wall.push_back(run.all_finished_s);
          share.push_back(run.cpu_s / run.all_finished_s);
          per_update.push_back(run.cpu_s / count);
        }
        if (count == 1) one = Median(wall);
        std::printf("  %12d  %12.3f s  %7.3fx  %21.2f %%  %11.2f ms\n", count, Median(wall), Median(wall) / one,
                    Median(share) * 100, Median(per_update) * 1000);
      }
    }
    std::printf("Targets, for the updates as they run: 32 within 1.10x of one; station CPU under 5 %% of one core\n");
    std::vector<double> all_wall;
    std::vector<double> all_share;
    for (int i = 0; i < kRuns; ++i) {
      const Run run = AllRun(host, kAllCount, image_file);
      all_wall.push_back(run.all_finished_s);
      all_share.push_back(run.cpu_s / run.all_finished_s);
    }
    // A virtual machine that accounts no stolen time counts the host's other
    // guests as the station's CPU: the runs' spread shows how much.
    const Spread spread = SpreadOf(all_share);
    std::printf(
        "osdflash-cli --all with %d transmitters, start to exit (median of %d runs): %.3f s, CPU %.2f %% of one "
        "core (runs %.2f to %.2f; target <= 5 %%)\n",
        kAllCount, kRuns, Median(all_wall), Median(all_share) * 100, spread.least * 100, spread.most * 100);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "station_bench: %s\n", error.what());
    return 1;
  }
}
