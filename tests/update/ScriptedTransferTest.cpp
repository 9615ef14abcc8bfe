// Whole updates against a line scripted read by read: what each of the
// host's reads meets, and what its purges take, is exactly what the row
// says, however busy the machine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "headless/HeadlessWindow.h"
#include "link/Frame.h"
#include "port/MemoryRegistry.h"
#include "tests/fuzz/ScriptedLine.h"
#include "tests/fuzz/ScriptedPorts.h"
#include "tests/support/TempFolder.h"
#include "tools/imagefile/ImageFileWriter.h"
#include "update/Session.h"
#include "update/UpdateSequence.h"

namespace osdflash::testing {
namespace {

using fuzz::LineEvent;
using Bytes = std::vector<uint8_t>;

Bytes FrameOf(uint8_t code, const Bytes& payload) {
  Bytes frame(payload.size() + kFrameOverhead);
  BuildFrame(code, payload, frame);
  return frame;
}

LineEvent Arrive(Bytes bytes) { return {LineEvent::Kind::Bytes, std::move(bytes)}; }

Bytes Joined(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

const Bytes kRequest = FrameOf(fcDataRequest, {0x00, 0x00, 0x00, 0x08});

struct Row {
  const char* label;
  std::vector<LineEvent> device;  // after the answers to the probe, fcStart and fcImageSize
  Indicator shown;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.label; }

class ScriptedTransfer : public ::testing::TestWithParam<Row> {};

TEST_P(ScriptedTransfer, EndsAsTheLineHasIt) {
  fuzz::ScriptedLine line;
  std::vector<LineEvent> script = {Arrive(FrameOf(fcDeviceAck, {fcProbe})), Arrive(FrameOf(fcDeviceAck, {fcStart})),
                                   Arrive(FrameOf(fcDeviceAck, {fcImageSize}))};
  script.insert(script.end(), GetParam().device.begin(), GetParam().device.end());
  line.Start(script);

  fuzz::ScriptedPorts ports(line);
  MemoryRegistry registry;
  registry.AddKey("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_B6F2&PID_0005\\OSD0001\\Device Parameters")
      .SetValue("PortName", "COM7");
  HeadlessWindow window;
  Session session(ports, registry, window, window);
  TempFolder folder;
  session.ImageFile = (folder.Path() / "image.bin").string();
  ASSERT_TRUE(WriteImageFile(session.ImageFile, SampleFirmware(2048)));
  window.Pause = [](int) {};
  window.Clock = [&] { return line.NowMs(); };
  window.OnTimerTick = [&] { SystemTimerTimer(session); };
  // The script has said all it has: the user closes the window.
  window.OnPump = [&] {
    if (line.Exhausted() && !session.CloseRequested) CloseUpdate(session);
  };
  StartCommuImageClick(session);

  EXPECT_EQ(window.ShownStatus(), static_cast<int>(GetParam().shown));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Lines, ScriptedTransfer,
    ::testing::Values(
        Row{"Healthy", {Arrive(kRequest), Arrive(FrameOf(fcDeviceAck, {fcData})), Arrive(FrameOf(fcDone, {}))},
            Indicator::FinishedImage},
        // The read that brings the request also brings the head of a frame
        // whose rest the data frame's purge takes: fcDone after it must not
        // go to complete that head.
        Row{"AFrameThePurgeCutDoesNotSwallowFcDone",
            {Arrive(Joined(kRequest, {kFrameStartByte, 0x08, 0x00})), Arrive(FrameOf(fcDeviceAck, {fcData})),
             Arrive(FrameOf(fcDone, {}))},
            Indicator::FinishedImage}),
    [](const auto& info) { return std::string(info.param.label); });
// clang-format on

}  // namespace
}  // namespace osdflash::testing
