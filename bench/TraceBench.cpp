// Wire trace benchmark: the same headless update of a 100000-byte image
// against the emulated transmitter, with and without --trace's writer, taking
// turns in one run. Against a transmitter that programs each block in 20 ms
// and answers in USB packets (the transfer a user waits for), and over a plain
// pseudo-terminal, where the trace's share of the work is largest.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchRig.h"
#include "port/MemoryRegistry.h"
#include "port/SerialKit.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/imagefile/ImageFileWriter.h"
#include "trace/AttachWireTrace.h"
#include "trace/TraceFile.h"
#include "trace/WireLog.h"
#include "update/Session.h"

namespace {

using namespace osdflash;
using namespace osdflash::bench;

constexpr int kSlowRuns = 5;
constexpr int kPlainRuns = 15;

// One whole headless update; traced into trace_path when it is not empty.
double Flash(bool slow, const std::string& image_file, const std::string& trace_path) {
  emulator::DeviceEmulator device(Device(slow));
  std::unique_ptr<TraceFile> file;
  std::optional<WireLog> wire_log;
  SerialKit kit;
  if (!trace_path.empty()) {
    std::string error;
    file = TraceFile::Create(trace_path, "trace_bench", error);
    if (!file) throw std::runtime_error("cannot write the trace: " + error);
    wire_log.emplace(*file, kit);
  }
  MemoryRegistry registry;
  RegisterDevice(kit, registry, device);
  HeadlessUpdate update(kit, registry, image_file);
  if (wire_log) AttachWireTrace(kit, update.UpdateSession(), *wire_log);
  update.Run();
  if (!device.Stop().Succeeded()) throw std::runtime_error("the update did not flash the image");
  return TransferMs(device);
}

struct Pair {
  double plain_ms;
  double traced_ms;
};

// Takes turns, so that the machine's load falls on both alike.
Pair Measure(bool slow, int runs, const std::string& image_file, const std::string& trace_path) {
  std::vector<double> plain;
  std::vector<double> traced;
  for (int i = 0; i < runs; ++i) {
    plain.push_back(Flash(slow, image_file, ""));
    traced.push_back(Flash(slow, image_file, trace_path));
  }
  return {Median(plain), Median(traced)};
}

}  // namespace

int main() {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("osdflash-trace-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string image_file = (folder / "image.bin").string();
  const std::string trace_path = (folder / "trace.txt").string();
  if (!WriteImageFile(image_file, Image())) throw std::runtime_error("cannot write the image file");

  const Pair slow = Measure(true, kSlowRuns, image_file, trace_path);
  const auto trace_lines = [&] {
    FILE* file = std::fopen(trace_path.c_str(), "r");
    int lines = 0;
    for (int c; file && (c = std::fgetc(file)) != EOF;) lines += c == '\n';
    if (file) std::fclose(file);
    return lines;
  }();
  const Pair plain = Measure(false, kPlainRuns, image_file, trace_path);
  std::filesystem::remove_all(folder);

  std::printf("Transfer of a %zu-byte image, first data request to fcDone, without and with the wire trace\n",
              kImageBytes);
  std::printf("  device programming each block in %d ms, USB packets (median of %d runs each, taking turns):\n",
              kProgramMs, kSlowRuns);
  std::printf("    untraced %7.1f ms   traced %7.1f ms   ratio %.4f  (target <= 1.01; %d trace lines a run)\n",
              slow.plain_ms, slow.traced_ms, slow.traced_ms / slow.plain_ms, trace_lines);
  std::printf("  plain pseudo-terminal (median of %d runs each, taking turns):\n", kPlainRuns);
  std::printf("    untraced %7.2f ms   traced %7.2f ms   ratio %.3f\n", plain.plain_ms, plain.traced_ms,
              plain.traced_ms / plain.plain_ms);
  return 0;
}
