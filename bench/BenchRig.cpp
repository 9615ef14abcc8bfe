/*
 * Builds the pieces the update benchmarks share: a sample image made once, emulator options
 * expecting it, a transfer time read from the emulator's own log, the port and registry entry an
 * update searches, and a windowless update. A benchmark registers the device, constructs and runs
 * a HeadlessUpdate, then asks TransferMs of the device.
 */
#include "bench/BenchRig.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "link/Frame.h"
#include "tools/imagefile/ImageFileWriter.h"
#include "update/UpdateSequence.h"

namespace osdflash::bench {

const std::vector<uint8_t>& Image() {
  // A function-local static, so SampleFirmware runs on the first call only.
  static const std::vector<uint8_t> image = SampleFirmware(kImageBytes);
  return image;
}

emulator::EmulatorOptions Device(bool slow) {
  emulator::EmulatorOptions options;
  options.expected_image = Image();
  if (slow) {
    options.program_ms = kProgramMs;
    options.usb_packets = true;
    options.ack_with_next_request = true;
  }
  return options;
}

double TransferMs(const emulator::DeviceEmulator& device) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point first{};
  Clock::time_point done{};
  for (const auto& entry : device.Log()) {
    if (entry.from_host || !entry.frame) continue;
    // A default time_point means not seen yet, so only the earliest device-sent data request sets
    // first, while done ends at the last fcDone.
    if (entry.Code() == fcDataRequest && first == Clock::time_point{}) first = entry.at;
    if (entry.Code() == fcDone) done = entry.at;
  }
  if (first == Clock::time_point{} || done == Clock::time_point{}) throw std::runtime_error("no whole transfer");
  return std::chrono::duration<double, std::milli>(done - first).count();
}

void RegisterDevice(SerialKit& kit, MemoryRegistry& registry, const emulator::DeviceEmulator& device) {
  kit.MapPort(kPort, device.SlavePath());
  registry.AddKey("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_B6F2&PID_0005\\BENCH\\Device Parameters")
      .SetValue("PortName", "COM7");
}

HeadlessUpdate::HeadlessUpdate(SerialKit& kit, MemoryRegistry& registry, const std::string& image_file)
    : session_(std::make_unique<Session>(kit, registry, window_, window_)) {
  session_->ImageFile = image_file;
  window_.Pause = [](int) {};
  // Each timer tick advances the session's update, which is how Run makes progress.
  window_.OnTimerTick = [this] { SystemTimerTimer(*session_); };
}

void HeadlessUpdate::Run() { StartCommuImageClick(*session_); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // For four sorted values, index 2 picks the upper middle; empty input is undefined.
  return values[values.size() / 2];
}

Spread SpreadOf(const std::vector<double>& values) {
  const auto [least, most] = std::minmax_element(values.begin(), values.end());
  return {*least, *most};
}

}  // namespace osdflash::bench
