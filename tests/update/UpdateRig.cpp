/*
 * Runs one whole update headless against an emulated device and judges what the host wrote. The
 * constructor maps the port to the emulator's pseudo-terminal, registers the device under COM7,
 * writes the image to a temporary file and hooks the window's pause, clock, timer and pump to the
 * session. Run sets a deadline and clicks Update. On every pump, the pump hook checks that
 * deadline and closes the session once it passes, or once a failure picture shows with the timer
 * stopped. HostFramesWritten rebuilds the host's frames from its raw writes, and Flashed and
 * AckThenDataFault judge those frames.
 */
#include "tests/update/UpdateRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "link/Frame.h"

#include "tools/emulator/PacedClock.h"
#include "tools/imagefile/ImageFileWriter.h"
#include "update/UpdateSequence.h"

namespace osdflash::testing {
namespace {

// Far beyond any case's own time: a run still going then has hung.
constexpr auto kRunLimit = std::chrono::seconds(30);

// Gives the emulator the image it must end up holding, and makes it wait for the done
// acknowledgement as long as the run limit allows, 30000 ms.
emulator::EmulatorOptions Expecting(emulator::EmulatorOptions options, const std::vector<uint8_t>& image) {
  options.expected_image = image;
  options.done_ack_wait_ms = static_cast<int>(std::chrono::milliseconds(kRunLimit).count());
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
  // A failed write is only an expectation failure, so the run still goes on and fails later.
  EXPECT_TRUE(WriteImageFile(session->ImageFile, image));

  // Pauses are recorded, not waited out, so the sequence runs at full speed and tests can check
  // each length.
  window.Pause = [this](int ms) { pauses.push_back(ms); };
  // Also runs once host and device have both been quiet for a second: a frame
  // the host never saw whole then leaves only its watchdog to end the wait.
  window.Clock = emulator::PacedClock::For({&device}, [this] { return host_writes.LastWrite(); });
  // That clock moves only as it is read: the window reads it at every pump.
  window.LongestPumpIntervalMs = Host::kShortPumpIntervalMs;
  // Every timer tick runs the session's watchdog handler, as the real timer would.
  window.OnTimerTick = [this] { SystemTimerTimer(*session); };
  window.OnPump = [this] {
    // Once a close is under way, the rig's checks and the case's hook stop running.
    if (session->CloseRequested) return;
    if (std::chrono::steady_clock::now() > deadline_) {
      ADD_FAILURE() << "the update ran past " << kRunLimit.count() << " s";
      Close();
      return;
    }
    // The picture alone is not enough: the timer must also be stopped, since a running watchdog
    // can still recover the transfer.
    if (close_when_failed && window.IsVisible(Indicator::ProgramFailImage) && !window.TimerEnabled()) {
      Close();
      return;
    }
    if (on_pump) on_pump();
  };
}

void UpdateRig::Close() { CloseUpdate(*session); }

// All writes are joined first, so a frame split over several writes comes out whole. Each frame's
// length is read little-endian from bytes 1 and 2 and counts the whole frame; for example, bytes 1
// and 2 of 8 and 0 give an 8-byte frame. A length of 0 is taken as 1 so the loop always advances.
// A last frame cut short is kept as far as it goes, and a tail of fewer than 3 bytes is dropped.
std::vector<std::vector<uint8_t>> UpdateRig::HostFramesWritten() const {
  std::vector<uint8_t> stream;
  for (const auto& write : host_writes.Writes()) stream.insert(stream.end(), write.begin(), write.end());
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at + 3 <= stream.size();) {
    const size_t length = std::max<size_t>(stream[at + 1] | (stream[at + 2] << 8), 1);
    frames.emplace_back(stream.begin() + static_cast<ptrdiff_t>(at),
                        stream.begin() + static_cast<ptrdiff_t>(std::min(at + length, stream.size())));
    at += length;
  }
  return frames;
}

bool UpdateRig::Flashed(const emulator::Verdict& verdict) const {
  const auto frames = HostFramesWritten();
  // The last frame written must be exactly this eight-byte acknowledgement of fcDone; any frame
  // after it fails the check.
  const std::vector<uint8_t> done_ack = {kFrameStartByte, 8, 0, fcHostAck, fcDone, 0x25, 0x0D, 0x0A};
  return verdict.image_intact && verdict.done_sent && verdict.HostBehaved() && !frames.empty() &&
         frames.back() == done_ack;
}

std::string AckThenDataFault(const std::vector<std::vector<uint8_t>>& frames) {
  // The code sits in byte 3; frames of three bytes or fewer count as code 0.
  auto code = [&](size_t i) { return frames[i].size() > 3 ? frames[i][3] : 0; };
  auto request_ack = [&](size_t i) {
    return code(i) == fcHostAck && frames[i].size() > 4 && frames[i][4] == fcDataRequest;
  };
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::string where = "host frame #" + std::to_string(i);
    if (request_ack(i) && (i + 1 == frames.size() || code(i + 1) != fcData)) {
      return where + ", an acknowledgement of a request, is not followed by a data frame";
    }
    // A data frame is accepted after an acknowledgement of a request, or when it is byte-for-byte
    // the frame before it, as a resend is.
    if (code(i) == fcData && (i == 0 || (!request_ack(i - 1) && frames[i - 1] != frames[i]))) {
      return where + ", a data frame, follows neither an acknowledgement of a request nor its own first copy";
    }
  }
  return "";
}

emulator::Verdict UpdateRig::Run() {
  // The deadline must be set before the click, because the pump hook compares against it from the
  // first pump on.
  deadline_ = std::chrono::steady_clock::now() + kRunLimit;
  // Returns only when the sequence has ended, so the device is stopped after the host has finished
  // with it.
  StartCommuImageClick(*session);
  return device.Stop();
}

}  // namespace osdflash::testing
