#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "headless/HeadlessWindow.h"
#include "port/MemoryRegistry.h"
#include "port/SerialKit.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WriteRecorder.h"
#include "tools/emulator/DeviceEmulator.h"
#include "update/FailureAdvice.h"
#include "update/Session.h"

namespace osdflash::testing {

// The headless window, with every position the bar was given and the moment
// the first failure picture showed.
class RecordingWindow : public HeadlessWindow {
 public:
  void SetProgressPosition(int position) override {
    progress.push_back(position);
    HeadlessWindow::SetProgressPosition(position);
  }
  void SetVisible(Indicator indicator, bool visible) override {
    if (visible && IsFailurePicture(indicator) && !failure_shown_at) {
      failure_shown_at = std::chrono::steady_clock::now();
      pumps_at_failure = PumpCount();
    }
    HeadlessWindow::SetVisible(indicator, visible);
  }
  std::vector<int> progress;
  std::optional<std::chrono::steady_clock::time_point> failure_shown_at;
  int pumps_at_failure = 0;
};

// One whole update, run headless through the real sequence against the
// emulated transmitter on a pseudo-terminal: the device registered as COM7,
// the image in a temporary working file, the pauses skipped, and the window's
// clock keeping pace with the device (PacedClock).
//
// Whether the host acknowledged fcDone is judged on what it wrote: its close
// right afterwards may discard the acknowledgement from a pseudo-terminal
// before the device has read it (a pseudo-terminal reports no output queue to
// wait for). The device waits for it as long as the rig runs.
class UpdateRig {
 public:
  static constexpr int kPort = 7;

  UpdateRig(std::vector<uint8_t> image, emulator::EmulatorOptions options);

  // Clicks Update and returns once the sequence has ended; then stops the
  // device and returns its verdict.
  emulator::Verdict Run();

  // What the user does: close the window (CloseRequested, then the port).
  void Close();

  // The frames the host wrote to the device's port, in order, also those that
  // a purge then took back before the device could read them.
  std::vector<std::vector<uint8_t>> HostFramesWritten() const;

  // The update flashed the device: the whole image arrived, the device
  // reported completion, the host acknowledged that and behaved throughout.
  bool Flashed(const emulator::Verdict& verdict) const;

  // The user closes a window that shows "Programming Fail" with the watchdog
  // stopped, as nothing more will happen there (a device gone silent; the
  // transfer loop would listen until the window closes). Cases that expect
  // the transfer to go on after the watchdog turn this off.
  bool close_when_failed = true;
  // Runs at every pump of the sequence, after the rig's own checks.
  std::function<void()> on_pump;

  std::vector<uint8_t> image;
  testing::TempFolder folder;
  emulator::DeviceEmulator device;
  SerialKit kit;
  MemoryRegistry registry;
  RecordingWindow window;
  WriteRecording host_writes{kit, device.SlavePath()};
  std::unique_ptr<Session> session;
  std::vector<int> pauses;  // every blocking pause, in ms

 private:
  std::chrono::steady_clock::time_point deadline_{};
};

// Whether every request the host served was answered with its host
// acknowledgement and then its data frame, and nothing else acknowledged: ""
// when so, else what broke the order first. frames as HostFramesWritten
// gives them; a data frame sent again follows its first copy.
std::string AckThenDataFault(const std::vector<std::vector<uint8_t>>& frames);

}  // namespace osdflash::testing
