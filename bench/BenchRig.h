#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "headless/HeadlessWindow.h"
#include "port/MemoryRegistry.h"
#include "port/SerialKit.h"
#include "tools/emulator/DeviceEmulator.h"
#include "update/Session.h"

// What the update benchmarks share: the image they send, the emulated
// transmitter they send it to, how they time it and how they sum up runs.
namespace osdflash::bench {

constexpr int kPort = 7;
constexpr size_t kImageBytes = 100000;
// How long the slow transmitter takes to program each block.
constexpr int kProgramMs = 20;

// kImageBytes of sample firmware, made once.
const std::vector<uint8_t>& Image();

// A transmitter that expects Image(). A slow one programs each block in
// kProgramMs, then acknowledges it and asks for the next one in one USB
// packet; otherwise it answers at once, over a plain pseudo-terminal.
emulator::EmulatorOptions Device(bool slow);

// First data request to fcDone, as the device's own log stamps them. Throws
// std::runtime_error when the log holds no whole transfer.
double TransferMs(const emulator::DeviceEmulator& device);

// Puts device where an update looks for the transmitter: its port on kPort
// of kit, and the USB entry naming that port in registry.
void RegisterDevice(SerialKit& kit, MemoryRegistry& registry, const emulator::DeviceEmulator& device);

// One update of image_file without a window, its pauses left out.
class HeadlessUpdate {
 public:
  HeadlessUpdate(SerialKit& kit, MemoryRegistry& registry, const std::string& image_file);

  // For a benchmark that watches the update as it goes.
  HeadlessWindow& Window() { return window_; }
  // For a benchmark that hands the update a trace.
  Session& UpdateSession() { return *session_; }
  // Clicks Update; returns once the update has ended.
  void Run();

 private:
  HeadlessWindow window_;
  std::unique_ptr<Session> session_;
};

// The middle of values (the upper one of an even count).
double Median(std::vector<double> values);

// The least and the most of values, which must not be empty.
struct Spread {
  double least;
  double most;
};
Spread SpreadOf(const std::vector<double>& values);

}  // namespace osdflash::bench
