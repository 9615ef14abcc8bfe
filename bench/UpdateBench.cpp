// Update benchmark: the transfer of a full 100000-byte image against the
// emulated transmitter. Over a plain pseudo-terminal it is set beside a
// bare-minimum host measured in the same run; against a device that takes
// 20 ms to program each block and sends in USB-sized packets, beside the
// device's own programming time, with the CPU the host spent meanwhile.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/Frame.h"
#include "port/MemoryRegistry.h"
#include "port/SerialKit.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/imagefile/ImageFileWriter.h"
#include "update/HeadlessWindow.h"
#include "update/Session.h"
#include "update/UpdateSequence.h"

namespace {

using namespace osdflash;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int kPort = 7;
constexpr size_t kImageBytes = 100000;
constexpr int kBlocks = 49;
constexpr int kProgramMs = 20;
constexpr int kPlainRuns = 7;
constexpr int kSlowRuns = 3;

const std::vector<uint8_t>& Image() {
  static const std::vector<uint8_t> image = SampleFirmware(kImageBytes);
  return image;
}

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

// First data request to fcDone, as the device's own log stamps them.
double TransferMs(const emulator::DeviceEmulator& device) {
  Clock::time_point first{};
  Clock::time_point done{};
  for (const auto& entry : device.Log()) {
    if (entry.from_host || !entry.frame) continue;
    if (entry.Code() == fcDataRequest && first == Clock::time_point{}) first = entry.at;
    if (entry.Code() == fcDone) done = entry.at;
  }
  if (first == Clock::time_point{} || done == Clock::time_point{}) throw std::runtime_error("no whole transfer");
  return Ms(done - first).count();
}

emulator::EmulatorOptions Device(bool slow) {
  emulator::EmulatorOptions options;
  options.expected_image = Image();
  if (slow) {
    // Programs each block, then acknowledges it and asks for the next one in
    // one USB packet.
    options.program_ms = kProgramMs;
    options.usb_packets = true;
    options.ack_with_next_request = true;
  }
  return options;
}

struct Run {
  double transfer_ms;
  double cpu_share;  // host CPU over wall time while it transfers
  double turnaround_ms;
};

Run FlashWithOsdFlash(bool slow, const std::string& image_file) {
  emulator::DeviceEmulator device(Device(slow));
  SerialKit kit;
  kit.MapPort(kPort, device.SlavePath());
  MemoryRegistry registry;
  registry.AddKey("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_B6F2&PID_0005\\BENCH\\Device Parameters")
      .SetValue("PortName", "COM7");
  HeadlessWindow window;
  auto session = std::make_unique<Session>(kit, registry, window, window);
  session->ImageFile = image_file;
  window.Pause = [](int) {};
  window.OnTimerTick = [&] { SystemTimerTimer(*session); };
  double cpu_start = 0;
  Clock::time_point wall_start{};
  window.OnPump = [&] {
    if (wall_start == Clock::time_point{} && window.IsVisible(Indicator::ImgProgressBar)) {
      cpu_start = ThreadCpuMs();
      wall_start = Clock::now();
    }
  };
  StartCommuImageClick(*session);
  const double cpu_ms = ThreadCpuMs() - cpu_start;
  const double wall_ms = Ms(Clock::now() - wall_start).count();
  if (!device.Stop().Succeeded()) throw std::runtime_error("OsdFlash did not flash the image");
  return {TransferMs(device), cpu_ms / wall_ms, HostTurnaroundMs(device)};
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
      const int got = kit_.sio_read(port_, chunk, sizeof chunk);
      if (got > 0) {
        buffer_.insert(buffer_.end(), chunk, chunk + got);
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
double FlashWithBareHost() {
  emulator::DeviceEmulator device(Device(false));
  SerialKit kit;
  kit.MapPort(kPort, device.SlavePath());
  kit.sio_open(kPort);
  BareReader reader(kit, kPort);
  std::vector<uint8_t> out(4096);
  std::vector<uint8_t> frame;
  auto send = [&](uint8_t code, const std::vector<uint8_t>& payload) {
    const size_t length = BuildFrame(code, payload, out);
    kit.sio_write(kPort, out.data(), static_cast<int>(length));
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
  kit.sio_close(kPort);
  return TransferMs(device);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  char folder[] = "/tmp/osdflash-bench-XXXXXX";
  if (!mkdtemp(folder)) return 2;
  const std::string image_file = std::string(folder) + "/image.bin";
  if (!WriteImageFile(image_file, Image())) return 2;

  std::vector<double> ours;
  std::vector<double> bare;
  for (int i = 0; i < kPlainRuns; ++i) {
    ours.push_back(FlashWithOsdFlash(false, image_file).transfer_ms);
    bare.push_back(FlashWithBareHost());
  }
  std::vector<double> slow;
  std::vector<double> cpu;
  std::vector<double> turnaround;
  for (int i = 0; i < kSlowRuns; ++i) {
    const Run run = FlashWithOsdFlash(true, image_file);
    slow.push_back(run.transfer_ms);
    cpu.push_back(run.cpu_share);
    turnaround.push_back(run.turnaround_ms);
  }
  std::remove(image_file.c_str());
  rmdir(folder);

  const double programming_ms = kBlocks * kProgramMs;
  std::printf("Transfer of a %zu-byte image, first data request to fcDone (median of %d runs)\n", kImageBytes,
              kPlainRuns);
  std::printf("  plain pseudo-terminal:  OsdFlash %7.2f ms   bare host %7.2f ms   ratio %.2f  (target <= 1.5)\n",
              Median(ours), Median(bare), Median(ours) / Median(bare));
  std::printf("Device programming each block in %d ms, answering in USB packets (median of %d runs)\n", kProgramMs,
              kSlowRuns);
  std::printf("  OsdFlash %7.1f ms   device programming %5.0f ms   ratio %.3f  (target <= 1.05)\n", Median(slow),
              programming_ms, Median(slow) / programming_ms);
  std::printf("  host CPU over wall time during the transfer: %.2f %%  (target < 2 %%)\n", Median(cpu) * 100);
  std::printf("  host turnaround, data request to data frame: %.3f ms per block\n", Median(turnaround));
  return 0;
}
