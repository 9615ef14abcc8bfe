/*
 * Drives the connect stage, ConnectDevice, against an in-memory registry tree and emulated
 * transmitters mapped onto chosen ports of a SerialKit. Each test then checks the session's port
 * number and flags, the status pictures and lamps, that every registry key and port is closed
 * again, and how many probe frames each emulator received. The fixture first maps every port to a
 * path that does not exist, so only ports given an emulator by Attach can answer. A table of cases
 * runs as one parameterized test. Separate tests cover the order of display calls, a missing image
 * file, a second search after success, a port name that is not a number, and the number conversion
 * itself.
 */
#include "update/ConnectStage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "link/Frame.h"
#include "port/MemoryRegistry.h"
#include "port/SerialKit.h"
#include "port/StrToInt.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestHost.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/imagefile/ImageFileWriter.h"
#include "update/Session.h"
#include "update/UpdateSequence.h"

namespace osdflash::testing {
namespace {

// The cases hang their instance keys under kDevice, which is this root with one device key below
// it. A few cases build other keys from kUsb instead, to show which key names the search accepts
// and which it passes over.
constexpr const char* kUsb = "SYSTEM\\CurrentControlSet\\Enum\\USB\\";
constexpr const char* kDevice = "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_B6F2&PID_0005\\";

// A clock running ten times slower than real time: a probe's 50 ms window
// lasts half a real second, so an answering device cannot miss it on a busy
// machine.
class SlowClockHost : public TestHost {
 public:
  // Reads a steady clock, so the value never goes backwards, and divides by ten: 500 real
  // milliseconds read as 50.
  int64_t Milliseconds() override {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() / 10;
  }
};

// A Silent device still receives probes, as the expected probe counts of 1 show, but no case ever
// connects through it.
enum class Device { Answers, Silent };

// One row of the table: the registry tree to build, which ports get an emulator, and what
// ConnectDevice must return and leave behind in the session, the display and the emulators.
struct Case {
  const char* label;
  std::function<void(MemoryRegistry&)> tree;
  std::map<int, Device> devices;  // every other port leads nowhere
  // 1 when the stage connected, 0 otherwise; it also decides which lamp must show and whether
  // ImageLength must equal the 3000-byte sample image.
  uint8_t result;
  // ComPortNo afterwards, which may name a port even when the result is 0: 201 in
  // Port201Overflows, or 4 in PortNameEndsItsBranchEvenUnanswered.
  int32_t port_no;
  bool connected;
  bool overflow;
  std::set<Indicator> pictures;
  std::map<int, size_t> probes;  // probes each device received
  bool probe_ran;                // a probe's exchange ran, whether or not the kit could send it
  int close_in_probe_of = -1;    // the window closes while this port's probe awaits its answer
};

// Lets gtest name a failing case by its label rather than printing the struct's bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

void PortAt(MemoryRegistry& registry, const std::string& key, const char* port) {
  registry.AddKey(key).SetValue("PortName", port);
}

const std::set<Indicator> kConnected{Indicator::ConnectedImage};
const std::set<Indicator> kConnectionFail{Indicator::ConnectionFailImage};
// A port above 200 is expected to show both of these pictures together.
const std::set<Indicator> kOverflow{Indicator::COMOverImage, Indicator::Over200Image};

// clang-format off
const Case kCases[] = {
    {"PortNameTwoLevelsDown",
     [](MemoryRegistry& r) { PortAt(r, std::string(kDevice) + "5&1A2B\\Device Parameters", "COM7"); },
     {{7, Device::Answers}}, 1, 7, true, false, kConnected, {{7, 1}}, true},
    {"KeyAndValueNamesInOtherLetterCase",
     [](MemoryRegistry& r) {
       // The key and value names differ from the others only in letter case; the case expects the
       // search to find them all the same.
       r.AddKey(std::string(kUsb) + "vid_b6f2&pid_0005\\x\\Device Parameters").SetValue("portname", "COM7");
     },
     {{7, Device::Answers}}, 1, 7, true, false, kConnected, {{7, 1}}, true},
    {"InterfaceSuffixIsAnotherKey",
     [](MemoryRegistry& r) { PortAt(r, std::string(kUsb) + "VID_B6F2&PID_0005&MI_00\\x", "COM7"); },
     {{7, Device::Answers}}, 0, 0, false, false, kConnectionFail, {{7, 0}}, false},
    {"NoUsbKeyAtAll", [](MemoryRegistry&) {}, {}, 0, 0, false, false, kConnectionFail, {}, false},
    {"Port200IsProbed", [](MemoryRegistry& r) { PortAt(r, std::string(kDevice) + "x", "COM200"); },
     {{200, Device::Answers}}, 1, 200, true, false, kConnected, {{200, 1}}, true},
    {"Port201Overflows", [](MemoryRegistry& r) { PortAt(r, std::string(kDevice) + "x", "COM201"); },
     {{201, Device::Answers}}, 0, 201, false, true, kOverflow, {{201, 0}}, false},
    {"FirstInstanceSilentSecondAnswers",
     [](MemoryRegistry& r) {
       // Instance a is seen before b, so the silent device on port 4 gets its one probe first; the
       // search then goes on to port 9.
       PortAt(r, std::string(kDevice) + "a\\Device Parameters", "COM4");
       PortAt(r, std::string(kDevice) + "b\\Device Parameters", "COM9");
     },
     {{4, Device::Silent}, {9, Device::Answers}}, 1, 9, true, false, kConnected, {{4, 1}, {9, 1}}, true},
    {"OverflowBeforeAnAnsweringInstance",
     [](MemoryRegistry& r) {
       // COM250 comes first and is above 200. Overflow is set, yet the search goes on: port 9
       // connects, but the result stays 0 and the overflow pictures show.
       PortAt(r, std::string(kDevice) + "a", "COM250");
       PortAt(r, std::string(kDevice) + "b", "COM9");
     },
     {{9, Device::Answers}}, 0, 9, true, true, kOverflow, {{9, 1}}, true},
    {"OverflowAfterAnAnsweringInstanceIsNeverSeen",
     [](MemoryRegistry& r) {
       // Port 9 answers first and the search stops there, so COM250 is never read and no overflow
       // is recorded.
       PortAt(r, std::string(kDevice) + "a", "COM9");
       PortAt(r, std::string(kDevice) + "b", "COM250");
     },
     {{9, Device::Answers}}, 1, 9, true, false, kConnected, {{9, 1}}, true},
    {"PortNameEndsItsBranchEvenUnanswered",
     [](MemoryRegistry& r) {
       // Key a holds a PortName and also has a child holding another one. The name found on a ends
       // that branch, so port 9 below it gets no probe even though port 4 stays silent.
       PortAt(r, std::string(kDevice) + "a", "COM4");
       PortAt(r, std::string(kDevice) + "a\\Device Parameters", "COM9");
     },
     {{4, Device::Silent}, {9, Device::Answers}}, 0, 4, false, false, kConnectionFail, {{4, 1}, {9, 0}}, true},
    {"DataLongerThanTheBufferIsPassedOver",
     [](MemoryRegistry& r) {
       // A 257-byte value that starts with COM. The case expects it to be skipped, not cut short,
       // so that key b's COM9 connects.
       std::vector<uint8_t> long_text(257, '7');
       long_text[0] = 'C', long_text[1] = 'O', long_text[2] = 'M';
       r.AddKey(std::string(kDevice) + "a").SetValue("PortName", long_text);
       PortAt(r, std::string(kDevice) + "b", "COM9");
     },
     {{9, Device::Answers}}, 1, 9, true, false, kConnected, {{9, 1}}, true},
    {"FirstThreeCharactersAreNeverLookedAt", [](MemoryRegistry& r) { PortAt(r, std::string(kDevice) + "a", "LPT3"); },
     {{3, Device::Answers}}, 1, 3, true, false, kConnected, {{3, 1}}, true},
    {"PortZeroIsProbed", [](MemoryRegistry& r) { PortAt(r, std::string(kDevice) + "x", "COM0"); },
     {{0, Device::Answers}}, 1, 0, true, false, kConnected, {{0, 1}}, true},
    // The kit knows no port -1, so nothing can go out; the stage probes it all the same.
    {"PortMinusOneIsProbed", [](MemoryRegistry& r) { PortAt(r, std::string(kDevice) + "x", "COM-1"); }, {}, 0, -1,
     false, false, kConnectionFail, {}, true},
    // The window closes while the first port's probe awaits its answer: no
    // later port gets a probe, and nothing counts as connected.
    {"CloseDuringTheProbe",
     [](MemoryRegistry& r) {
       PortAt(r, std::string(kDevice) + "a\\Device Parameters", "COM4");
       PortAt(r, std::string(kDevice) + "b\\Device Parameters", "COM9");
     },
     {{4, Device::Silent}, {9, Device::Answers}}, 0, 9, false, false, kConnectionFail, {{4, 1}, {9, 0}}, true, 4},
};
// clang-format on

class ConnectStage : public ::testing::Test {
 protected:
  // session_ is declared after the members it refers to, so they are built before it and destroyed
  // after it. Mapping every port to a dead path makes a port without an emulator fail to open
  // rather than reach a real device.
  ConnectStage() : session_(std::make_unique<Session>(kit_, registry_, display_, host_)) {
    for (int port = 0; port < SerialKit::kPortCount; ++port) {
      kit_.MapPort(port, "/nonexistent/port" + std::to_string(port));
    }
    session_->ImageFile = (folder_.Path() / "image.bin").string();
    WriteImageFile(session_->ImageFile, SampleFirmware(3000));
  }

  // Replaces each given port's dead path with the emulator's slave path. The emulators stay in
  // devices_ until the fixture ends, so their received probes can be counted after the stage has
  // run.
  void Attach(const std::map<int, Device>& devices) {
    for (const auto& [port, kind] : devices) {
      emulator::EmulatorOptions options;
      options.silent = kind == Device::Silent;
      devices_[port] = std::make_unique<emulator::DeviceEmulator>(options);
      kit_.MapPort(port, devices_[port]->SlavePath());
    }
  }

  // Only indicators below kStatusImageCount are collected. The lamps are checked on their own and
  // never appear in the expected sets, so they lie outside this range.
  std::set<Indicator> Pictures() const {
    std::set<Indicator> shown;
    for (int i = 0; i < kStatusImageCount; ++i) {
      if (display_.IsVisible(static_cast<Indicator>(i))) shown.insert(static_cast<Indicator>(i));
    }
    return shown;
  }

  testing::TempFolder folder_;
  SerialKit kit_;
  MemoryRegistry registry_;
  RecordingDisplay display_;
  SlowClockHost host_;
  std::unique_ptr<Session> session_;
  std::map<int, std::unique_ptr<emulator::DeviceEmulator>> devices_;
};

class ConnectStageCase : public ConnectStage, public ::testing::WithParamInterface<Case> {};

TEST_P(ConnectStageCase, FindsProbesAndShowsTheOutcome) {
  const Case& c = GetParam();
  c.tree(registry_);
  Attach(c.devices);
  // Counts pumps only while the session's port equals the case's close_in_probe_of. The second
  // such pump closes the update while that probe awaits its answer.
  int pumps_in_probe = 0;
  host_.on_pump = [&] {
    // The first pump of a probe comes before its frame goes out, the second while it awaits the answer.
    if (session_->ComPortNo == c.close_in_probe_of && ++pumps_in_probe == 2) CloseUpdate(*session_);
  };

  EXPECT_EQ(ConnectDevice(*session_), c.result);

  EXPECT_EQ(session_->ComPortNo, c.port_no);
  EXPECT_EQ(session_->DeviceConnected, c.connected);
  EXPECT_EQ(session_->ComPortOverflow, c.overflow);
  EXPECT_EQ(Pictures(), c.pictures);
  EXPECT_EQ(display_.IsVisible(Indicator::GreenLedImage), c.result == 1);
  EXPECT_EQ(display_.IsVisible(Indicator::RedLedImage), c.result == 0);
  // Every key the search opened must be closed again, whatever the outcome.
  EXPECT_EQ(registry_.OpenKeyCount(), 0u);
  // No probe may leave a port open, including ports whose open failed.
  for (int port = 0; port < SerialKit::kPortCount; ++port) EXPECT_FALSE(kit_.IsOpen(port)) << port;
  for (const auto& [port, count] : c.probes) {
    EXPECT_EQ(devices_.at(port)->HostFrames(fcProbe).size(), count) << "port " << port;
  }
  // Only a connected stage reads the image: 3000 bytes, as written by the fixture.
  EXPECT_EQ(session_->ImageLength, c.result == 1 ? 3000 : 0);
  // PortMinusOneIsProbed shows pumps without any frame sent, so the pump count tells a probe that
  // ran apart from one that reached a device.
  EXPECT_EQ(host_.pumps > 0, c.probe_ran) << "the probe's exchange pumps the window";
}

// Each case's label becomes its test name, so a failure names the tree it ran on.
INSTANTIATE_TEST_SUITE_P(Trees, ConnectStageCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The outcome display begins with hiding every status picture, then shows
// exactly what the outcome names, then the lamps, the one shown first.
TEST_F(ConnectStage, OutcomePicturesComeInTheirOrder) {
  // The same tree as OverflowBeforeAnAnsweringInstance, chosen because its outcome shows two
  // pictures and the red lamp.
  PortAt(registry_, std::string(kDevice) + "a", "COM250");
  PortAt(registry_, std::string(kDevice) + "b", "COM9");
  Attach({{9, Device::Answers}});
  ConnectDevice(*session_);

  // Every status picture is hidden first, in index order; only then are the outcome's pictures
  // shown, then the red lamp, then the green one hidden.
  std::vector<std::string> expected;
  for (int i = 0; i < kStatusImageCount; ++i) {
    expected.push_back(std::string("hide ") + IndicatorName(static_cast<Indicator>(i)));
  }
  expected.push_back("show COMOverImage");
  expected.push_back("show Over200Image");
  expected.push_back("show RedLedImage");
  expected.push_back("hide GreenLedImage");
  EXPECT_EQ(display_.calls, expected);
}

// The port answers, but the absent image alone turns the result into 0 with FileErrorImage as the
// only picture.
TEST_F(ConnectStage, AMissingImageFileShowsFileError) {
  PortAt(registry_, std::string(kDevice) + "a", "COM9");
  Attach({{9, Device::Answers}});
  session_->ImageFile = (folder_.Path() / "absent.bin").string();

  EXPECT_EQ(ConnectDevice(*session_), 0);
  EXPECT_EQ(Pictures(), std::set<Indicator>{Indicator::FileErrorImage});
  EXPECT_TRUE(display_.IsVisible(Indicator::RedLedImage));
  EXPECT_FALSE(display_.IsVisible(Indicator::GreenLedImage));
}

TEST_F(ConnectStage, AConnectedStageReturnsAtOnceOnTheNextSearch) {
  PortAt(registry_, std::string(kDevice) + "a", "COM9");
  Attach({{9, Device::Answers}});
  ASSERT_EQ(ConnectDevice(*session_), 1);
  // A snapshot of the keys opened so far, so the second search can be shown to open none.
  const size_t opened = registry_.OpenLog().size();

  // Called directly on a session that is already connected: it must open no key and send no second
  // probe.
  SearchPortName(*session_, Registry::kLocalMachine, "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_B6F2&PID_0005");

  EXPECT_EQ(registry_.OpenLog().size(), opened);
  EXPECT_EQ(devices_.at(9)->HostFrames(fcProbe).size(), 1u);
}

// A port text that is not a number stops the stage where it stands: the
// error reaches the user, every key is closed, nothing else changes.
TEST_F(ConnectStage, APortNameThatIsNotANumberEndsTheStageWithTheConversionError) {
  struct Text {
    const char* port_name;
    const char* message;
  };
  // The text after the first three characters is what gets converted: "COM" and "CO" leave an
  // empty string, while "COM1A" leaves "1A".
  for (const Text& t :
       {Text{"COM", "'' is not a valid integer value"}, Text{"COM1A", "'1A' is not a valid integer value"},
        Text{"CO", "'' is not a valid integer value"}}) {
    SCOPED_TRACE(t.port_name);
    MemoryRegistry registry;
    registry.AddKey(std::string(kDevice) + "a\\Device Parameters").SetValue("PortName", t.port_name);
    PortAt(registry, std::string(kDevice) + "b", "COM9");
    // A fresh session for each text, so ConvertFailure starts empty; ComPortNo is set to 42 to
    // show that the error leaves it untouched.
    auto session = std::make_unique<Session>(kit_, registry, display_, host_);
    session->ComPortNo = 42;
    display_.calls.clear();
    // Attach replaces port 9's emulator on each pass, so its probe count starts from zero every
    // time.
    Attach({{9, Device::Answers}});

    EXPECT_EQ(ConnectDevice(*session), 0);
    EXPECT_EQ(session->ConvertFailure, t.message);
    EXPECT_EQ(session->ComPortNo, 42);
    EXPECT_TRUE(display_.calls.empty());
    EXPECT_EQ(registry.OpenKeyCount(), 0u);
    EXPECT_EQ(devices_.at(9)->HostFrames(fcProbe).size(), 0u) << "the search ends at the error";
  }
}

// 2147483647 is the largest int32_t and converts; one more fails rather than wrapping. Spaces, a
// lone sign, two signs and a hex prefix all fail too.
TEST(PortNumberText, ConvertsDecimalWithAnOptionalSignOnly) {
  struct Case {
    const char* text;
    bool converts;
    int32_t value;
  };
  for (const Case& c : {Case{"12", true, 12}, Case{"+7", true, 7}, Case{"-3", true, -3}, Case{"0", true, 0},
                        Case{"2147483647", true, 2147483647}, Case{"2147483648", false, 0}, Case{"", false, 0},
                        Case{"+", false, 0}, Case{"+-1", false, 0}, Case{"1A", false, 0}, Case{" 1", false, 0},
                        Case{"1 ", false, 0}, Case{"0x10", false, 0}}) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    // value is an optional that is empty on failure, and error carries the message the connect
    // stage hands on as ConvertFailure.
    const IntConversion number = StrToInt(c.text);
    if (c.converts) {
      EXPECT_EQ(number.value, c.value);
      EXPECT_EQ(number.error, "");
    } else {
      EXPECT_EQ(number.value, std::nullopt);
      EXPECT_EQ(number.error, std::string("'") + c.text + "' is not a valid integer value");
    }
  }
}

}  // namespace
}  // namespace osdflash::testing
