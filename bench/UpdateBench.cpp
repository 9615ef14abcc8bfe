// Update benchmark: the transfer of a full 100000-byte image against the
// emulated transmitter. Over a plain pseudo-terminal the headless update is
// set beside a bare-minimum host measured in the same run. Against a device
// that takes 20 ms to program each block and sends in USB-sized packets, the
// bare host, the headless update and the window (on platform xcb, on an Xvfb
// of the benchmark's own, painting for real) take turns, with the CPU each
// update spent meanwhile. Last, the system calls of one update through the
// window beside the bare host's, counted by strace.

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>
#include <QWindow>

#include "bench/BenchRig.h"
#include "link/Frame.h"
#include "port/MemoryRegistry.h"
#include "port/PortCount.h"
#include "port/SerialKit.h"
#include "tests/support/SyscallCount.h"
#include "tests/ui/XvfbServer.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/imagefile/ImageFileWriter.h"
#include "ui/ProgramR8W.h"
#include "ui/ProgressBarControl.h"

namespace {

using namespace osdflash;
using namespace osdflash::bench;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int kBlocks = 49;
constexpr int kPlainRuns = 7;
constexpr int kSlowRuns = 5;

double ThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// How long the host takes, on average, from the device's data request to its
// data frame, as the device's log stamps them.
double HostTurnaroundMs(const emulator::DeviceEmulator& device) {
  Clock::time_point request{};
  double total = 0;
  int frames = 0;
  for (const auto& entry : device.Log()) {
    if (!entry.frame) continue;
    if (!entry.from_host && entry.Code() == fcDataRequest) request = entry.at;
    if (entry.from_host && entry.Code() == fcData) {
      total += Ms(entry.at - request).count();
      ++frames;
    }
  }
  return frames > 0 ? total / frames : 0;
}

// The GUI thread's CPU over wall time from the first step of the progress bar
// to the last: the transfer, less its first block.
class CpuShare {
 public:
  void Step() {
    last_ = {ThreadCpuMs(), Clock::now()};
    if (!first_) first_ = last_;
  }
  double Share() const {
    if (!first_) return 0;
    const double wall_ms = Ms(last_->wall - first_->wall).count();
    return wall_ms > 0 ? (last_->cpu_ms - first_->cpu_ms) / wall_ms : 0;
  }

 private:
  struct Mark {
    double cpu_ms;
    Clock::time_point wall;
  };
  std::optional<Mark> first_;
  std::optional<Mark> last_;
};

struct Run {
  double transfer_ms;
  double cpu_share;  // host CPU over wall time while it transfers
  double turnaround_ms;
};

Run FlashWithOsdFlash(bool slow, const std::string& image_file) {
  emulator::DeviceEmulator device(Device(slow));
  SerialKit kit;
  MemoryRegistry registry;
  RegisterDevice(kit, registry, device);
  HeadlessUpdate update(kit, registry, image_file);
  HeadlessWindow& window = update.Window();
  CpuShare cpu;
  int position = 0;
  window.OnChange = [&] {
    if (window.ProgressPosition() == position) return;
    position = window.ProgressPosition();
    cpu.Step();
  };
  update.Run();
  if (!device.Stop().Succeeded()) throw std::runtime_error("OsdFlash did not flash the image");
  return {TransferMs(device), cpu.Share(), HostTurnaroundMs(device)};
}

// The same update through the window on the X server, pauses and all.
Run FlashWithWindow(const std::string& image_file) {
  emulator::DeviceEmulator device(Device(true));
  SerialKit kit;
  MemoryRegistry registry;
  RegisterDevice(kit, registry, device);
  TProgramR8W window(kit, registry);
  window.session().ImageFile = image_file;
  CpuShare cpu;
  QObject::connect(window.findChild<ProgressBarControl*>(QStringLiteral("ImgProgressBar")),
                   &ProgressBarControl::valueChanged, [&cpu] { cpu.Step(); });
  window.show();
  const auto shown = Clock::now();
  while (!window.windowHandle()->isExposed() && Clock::now() - shown < std::chrono::seconds(10)) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  window.StartCommuImageClick();
  if (!device.Stop().Succeeded()) throw std::runtime_error("the window did not flash the image");
  return {TransferMs(device), cpu.Share(), HostTurnaroundMs(device)};
}

// The system calls of one whole update through the window, from the click
// to its end, on a plain pseudo-terminal: the window program's own threads
// (the GUI thread and Qt's, which carry the X11 traffic), not the emulator's.
// The look for other programs on the port reads every process's open files;
// here it finds no process but this one, as the command-line program's count
// in a process namespace of its own does, so the figure does not follow what
// else runs on the machine.
testing::SyscallCounts WindowSyscalls(const std::string& image_file, const std::string& lone_proc_root) {
  const std::vector<int> window_threads = testing::ThreadsOfThisProcess();
  emulator::DeviceEmulator device(Device(false));
  SerialKit kit;
  kit.SetHolderSources({.proc_root = lone_proc_root, .lock_dirs = {}});
  MemoryRegistry registry;
  RegisterDevice(kit, registry, device);
  TProgramR8W window(kit, registry);
  window.session().ImageFile = image_file;
  window.show();
  const auto shown = Clock::now();
  while (!window.windowHandle()->isExposed() && Clock::now() - shown < std::chrono::seconds(10)) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  testing::AttachedCount count(window_threads);
  window.StartCommuImageClick();
  testing::SyscallCounts counts = count.Stop();
  if (!device.Stop().Succeeded()) throw std::runtime_error("the window did not flash the image");
  return counts;
}

// The bare host of bench/BareHost.cpp, a program of its own, on the same device.
testing::SyscallCounts BareHostSyscalls(const std::string& image_file) {
  emulator::DeviceEmulator device(Device(false));
  testing::SyscallCounts counts = testing::CountSyscalls({OSDFLASH_BARE_HOST_PROGRAM, device.SlavePath(), image_file});
  if (counts.exit_status != 0 || !device.Stop().Succeeded()) throw std::runtime_error("the bare host failed");
  return counts;
}

// Reads bytes until a whole frame is there; returns its code.
class BareReader {
 public:
  BareReader(SerialKit& kit, int port) : kit_(kit), port_(port) {}

  uint8_t NextFrame(std::vector<uint8_t>& frame) {
    for (;;) {
      const auto start = std::find(buffer_.begin(), buffer_.end(), kFrameStartByte);
      buffer_.erase(buffer_.begin(), start);
      if (buffer_.size() >= 3) {
        const size_t length = buffer_[1] | (buffer_[2] << 8);
        if (buffer_.size() >= length) {
          frame.assign(buffer_.begin(), buffer_.begin() + static_cast<long>(length));
          buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(length));
          return frame[3];
        }
      }
      uint8_t chunk[256];
      const PortCount got = kit_.sio_read(port_, chunk, sizeof chunk);
      if (got.count > 0) {
        buffer_.insert(buffer_.end(), chunk, chunk + got.count);
      } else {
        kit_.WaitForInput(port_, 1000);
      }
    }
  }

 private:
  SerialKit& kit_;
  int port_;
  std::vector<uint8_t> buffer_;
};

// The least a host can do: answer every request at once with the next image
// bytes, with no acknowledgements, purges, windows or retries.
double FlashWithBareHost(bool slow) {
  emulator::DeviceEmulator device(Device(slow));
  SerialKit kit;
  kit.MapPort(kPort, device.SlavePath());
  // The device's verdict at the end tells whether the line worked.
  (void)kit.sio_open(kPort);
  BareReader reader(kit, kPort);
  std::vector<uint8_t> out(4096);
  std::vector<uint8_t> frame;
  auto send = [&](uint8_t code, const std::vector<uint8_t>& payload) {
    const size_t length = BuildFrame(code, payload, out);
    (void)kit.sio_write(kPort, out.data(), static_cast<int>(length));
  };
  send(fcStart, {});
  reader.NextFrame(frame);
  const uint32_t size = kImageBytes;
  send(fcImageSize, {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16),
                     static_cast<uint8_t>(size >> 24)});
  size_t sent = 0;
  for (;;) {
    const uint8_t code = reader.NextFrame(frame);
    if (code == fcDone) {
      send(fcHostAck, {fcDone});
      break;
    }
    if (code != fcDataRequest) continue;
    const size_t count = frame[6] | (frame[7] << 8);
    std::vector<uint8_t> payload(frame.begin() + 4, frame.begin() + 8);
    for (size_t i = 0; i < count; ++i, ++sent) payload.push_back(sent < kImageBytes ? Image()[sent] : 0);
    send(fcData, payload);
  }
  if (!device.WaitForVerdict(std::chrono::seconds(5)).Succeeded()) throw std::runtime_error("bare host failed");
  (void)kit.sio_close(kPort);
  return TransferMs(device);
}

// One figure of every run.
std::vector<double> Figures(const std::vector<Run>& runs, double Run::*figure) {
  std::vector<double> values;
  for (const Run& run : runs) values.push_back(run.*figure);
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  // The window paints on an X server of the benchmark's own, as on a desktop.
  osdflash::testing::XvfbServer server;
  qputenv("DISPLAY", server.Display().c_str());
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication application(argc, argv);

  char folder[] = "/tmp/osdflash-bench-XXXXXX";
  if (!mkdtemp(folder)) return 2;
  const std::string image_file = std::string(folder) + "/image.bin";
  if (!WriteImageFile(image_file, Image())) return 2;

  std::vector<double> ours;
  std::vector<double> bare;
  for (int i = 0; i < kPlainRuns; ++i) {
    ours.push_back(FlashWithOsdFlash(false, image_file).transfer_ms);
    bare.push_back(FlashWithBareHost(false));
  }
  std::vector<double> slow_bare;
  std::vector<Run> slow_headless;
  std::vector<Run> slow_window;
  for (int i = 0; i < kSlowRuns; ++i) {
    slow_bare.push_back(FlashWithBareHost(true));
    slow_headless.push_back(FlashWithOsdFlash(true, image_file));
    slow_window.push_back(FlashWithWindow(image_file));
  }
  const std::string lone_proc_root = std::string(folder) + "/proc";
  if (mkdir(lone_proc_root.c_str(), 0700) != 0) return 2;
  const testing::SyscallCounts window_calls = WindowSyscalls(image_file, lone_proc_root);
  const testing::SyscallCounts bare_calls = BareHostSyscalls(image_file);
  std::remove(image_file.c_str());
  rmdir(lone_proc_root.c_str());
  rmdir(folder);

  const double programming_ms = kBlocks * kProgramMs;
  const double headless_ms = Median(Figures(slow_headless, &Run::transfer_ms));
  const double window_ms = Median(Figures(slow_window, &Run::transfer_ms));
  std::printf("Transfer of a %zu-byte image, first data request to fcDone (median of %d runs)\n", kImageBytes,
              kPlainRuns);
  std::printf("  plain pseudo-terminal:  OsdFlash %7.2f ms   bare host %7.2f ms   ratio %.2f  (target <= 1.5)\n",
              Median(ours), Median(bare), Median(ours) / Median(bare));
  std::printf("Device programming each block in %d ms, answering in USB packets (median of %d runs, taking turns)\n",
              kProgramMs, kSlowRuns);
  std::printf("  bare host          %7.1f ms\n", Median(slow_bare));
  std::printf("  OsdFlash headless  %7.1f ms   vs device programming %4.0f ms: ratio %.3f  (target <= 1.05)\n",
              headless_ms, programming_ms, headless_ms / programming_ms);
  std::printf("  OsdFlash window    %7.1f ms   vs headless: ratio %.3f  (target <= 1.02)\n", window_ms,
              window_ms / headless_ms);
  // A virtual machine that accounts no stolen time counts the host's other
  // guests as this thread's CPU: the runs' spread shows how much.
  const std::vector<double> headless_cpu = Figures(slow_headless, &Run::cpu_share);
  const std::vector<double> window_cpu = Figures(slow_window, &Run::cpu_share);
  const Spread headless_spread = SpreadOf(headless_cpu);
  const Spread window_spread = SpreadOf(window_cpu);
  std::printf(
      "  host CPU over wall time during the transfer: headless %.2f %% (runs %.2f to %.2f; target < 2 %%), "
      "window %.2f %% (runs %.2f to %.2f; target <= 1 %%)\n",
      Median(headless_cpu) * 100, headless_spread.least * 100, headless_spread.most * 100, Median(window_cpu) * 100,
      window_spread.least * 100, window_spread.most * 100);
  std::printf("  host turnaround, data request to data frame: headless %.3f ms, window %.3f ms per block\n",
              Median(Figures(slow_headless, &Run::turnaround_ms)), Median(Figures(slow_window, &Run::turnaround_ms)));
  std::printf("System calls of one update on a plain pseudo-terminal (strace -c)\n");
  std::printf("  window, click to end, its threads with the X11 traffic: %ld  (", window_calls.Total());
  const char* separator = "";
  for (const auto& [name, calls] : window_calls.by_name) {
    if (calls * 20 < window_calls.Total()) continue;  // the calls that make up most of it
    std::printf("%s%s %ld", separator, name.c_str(), calls);
    separator = ", ";
  }
  std::printf(")\n  bare host, the whole program: %ld\n  window vs bare host: %.2fx  (target <= 2.5)\n",
              bare_calls.Total(), static_cast<double>(window_calls.Total()) / static_cast<double>(bare_calls.Total()));
  return 0;
}
