#include "tests/update/UpdateRig.h"

#include <gtest/gtest.h>

#include "tools/emulator/PacedClock.h"
#include "tools/imagefile/ImageFileWriter.h"
#include "update/UpdateSequence.h"

namespace osdflash::testing {
namespace {

// Far beyond any case's own time: a run still going then has hung.
constexpr auto kRunLimit = std::chrono::seconds(30);

emulator::EmulatorOptions Expecting(emulator::EmulatorOptions options, const std::vector<uint8_t>& image) {
  options.expected_image = image;
  return options;
}

}  // namespace

UpdateRig::UpdateRig(std::vector<uint8_t> image_bytes, emulator::EmulatorOptions options)
    : image(std::move(image_bytes)), device(Expecting(std::move(options), image)) {
  kit.MapPort(kPort, device.SlavePath());
  registry.AddKey("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_B6F2&PID_0005\\OSD0001\\Device Parameters")
      .SetValue("PortName", "COM7");
  session = std::make_unique<Session>(kit, registry, window, window);
  session->ImageFile = (folder.Path() / "OSDControllerImageFile_V1.3.bin").string();
  EXPECT_TRUE(WriteImageFile(session->ImageFile, image));

  window.Pause = [this](int ms) { pauses.push_back(ms); };
  window.Clock = emulator::PacedClock::For({&device});
  window.OnTimerTick = [this] { SystemTimerTimer(*session); };
  window.OnPump = [this] {
    if (session->CloseRequested) return;
    if (std::chrono::steady_clock::now() > deadline_) {
      ADD_FAILURE() << "the update ran past " << kRunLimit.count() << " s";
      Close();
      return;
    }
    if (close_when_failed && window.IsVisible(Indicator::ProgramFailImage) && !window.TimerEnabled()) {
      Close();
      return;
    }
    if (on_pump) on_pump();
  };
}

void UpdateRig::Close() { CloseUpdate(*session); }

emulator::Verdict UpdateRig::Run() {
  deadline_ = std::chrono::steady_clock::now() + kRunLimit;
  StartCommuImageClick(*session);
  return device.Stop();
}

}  // namespace osdflash::testing
