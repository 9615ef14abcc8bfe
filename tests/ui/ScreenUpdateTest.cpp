// Whole updates through the window on a real X server, judged as a user sees
// them. The window runs here on platform xcb, on an Xvfb of the test's own,
// against the emulated transmitter. screen-recorder, a process of its own,
// clicks the Update picture and grabs the screen every few milliseconds;
// every grab is then read by its pixels alone and set against the moments
// the transmitter saw the host's frames.

#include <QDir>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "link/Frame.h"
#include "tests/support/TempFolder.h"
#include "tests/ui/OwnXvfb.h"
#include "tests/ui/ScreenLook.h"
#include "tests/ui/TransmitterWindow.h"
#include "tools/emulator/DeviceEmulator.h"
#include "ui/ProgramR8W.h"

using osdflash::Indicator;
using osdflash::emulator::EmulatorOptions;
using osdflash::testing::ScreenFrame;
using osdflash::testing::SeenWindow;
using osdflash::testing::WindowLook;
using SeenLamp = SeenWindow::SeenLamp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(EmulatorOptions)
Q_DECLARE_METATYPE(Indicator)
Q_DECLARE_METATYPE(SeenLamp)

namespace {

constexpr size_t kImageBytes = 100000;
constexpr int kGrabPeriodMs = 25;
constexpr int kUpdateTimeoutMs = 60000;
// How long the end of an update stays on screen before the recording stops.
constexpr int kFinalLookMs = 700;
// The X server takes in what a pump has sent a moment later; on a loaded
// machine, a while later.
constexpr auto kServerLag = 100ms;
// The press effect lasts 100 ms and must be gone soon after.
constexpr auto kPressEffectGone = 300ms;
constexpr auto kStartPause = 1000ms;

// The moments of the dialogue, as the emulated transmitter logged them.
struct Dialogue {
  std::optional<Clock::time_point> start;          // fcStart first read
  std::optional<Clock::time_point> first_request;  // first fcDataRequest sent
  std::optional<Clock::time_point> transfer_end;   // fcDone sent, or else the last data frame acknowledged
};

Dialogue ReadDialogue(const std::vector<osdflash::emulator::LogEntry>& log) {
  Dialogue dialogue;
  for (const auto& entry : log) {
    if (!entry.frame) continue;
    const uint8_t code = entry.Code();
    if (entry.from_host) {
      if (code == osdflash::fcStart && !dialogue.start) dialogue.start = entry.at;
      continue;
    }
    if (code == osdflash::fcDataRequest && !dialogue.first_request) dialogue.first_request = entry.at;
    if (code == osdflash::fcDone ||
        (code == osdflash::fcDeviceAck && entry.bytes.size() > 4 && entry.bytes[4] == osdflash::fcData)) {
      dialogue.transfer_end = entry.at;
    }
  }
  return dialogue;
}

double MsSince(Clock::time_point origin, Clock::time_point at) {
  return std::chrono::duration<double, std::milli>(at - origin).count();
}

// The window on an emulated transmitter expecting a 100000-byte image, in its
// image file unless told otherwise.
struct ScreenRig : osdflash::testing::TransmitterWindow {
  ScreenRig(EmulatorOptions options, bool image_file)
      : TransmitterWindow(std::move(options), kImageBytes, image_file) {}
};

// What the recorder saw, each grab read.
struct Seen {
  const ScreenFrame* frame;
  SeenWindow window;
};

// Keeps a grab that a check refused, for a look by eye, and says what it
// shows and where it is.
QByteArray Refused(const char* check, const Seen& seen, Clock::time_point click) {
  const QString file = QDir::temp().filePath(QStringLiteral("osdflash-screen-%1-%2ms.png")
                                                 .arg(QLatin1String(QTest::currentDataTag()))
                                                 .arg(qRound(MsSince(click, seen.frame->before))));
  seen.frame->image.save(file);
  return QStringLiteral("%1: the grab %2 ms after the click shows %3 (kept as %4)")
      .arg(QLatin1String(check))
      .arg(MsSince(click, seen.frame->before), 0, 'f', 0)
      .arg(osdflash::testing::Describe(seen.window), file)
      .toUtf8();
}

}  // namespace

class ScreenUpdateTest : public QObject {
  Q_OBJECT

 private slots:
  void updateAsSeenOnScreen_data();
  void updateAsSeenOnScreen();
};

void ScreenUpdateTest::updateAsSeenOnScreen_data() {
  QTest::addColumn<EmulatorOptions>("device");
  QTest::addColumn<bool>("image_file");
  QTest::addColumn<bool>("connects");
  QTest::addColumn<bool>("transfers");
  QTest::addColumn<Indicator>("final_status");
  QTest::addColumn<SeenLamp>("final_lamp");

  EmulatorOptions healthy;
  healthy.program_ms = 20;
  EmulatorOptions silent;
  silent.silent = true;
  EmulatorOptions start_unanswered;
  start_unanswered.ignored_commands = {osdflash::fcStart};
  EmulatorOptions stops_acknowledging = healthy;
  stops_acknowledging.acknowledge_blocks = 20;

  // "Finished" covers the lamp.
  QTest::newRow("Finished") << healthy << true << true << true << Indicator::FinishedImage << SeenLamp::None;
  QTest::newRow("Connection Fail") << silent << true << false << false << Indicator::ConnectionFailImage
                                   << SeenLamp::Red;
  QTest::newRow("File Error") << healthy << false << false << false << Indicator::FileErrorImage << SeenLamp::Red;
  QTest::newRow("Device Error") << start_unanswered << true << true << false << Indicator::DeviceErrorImage
                                << SeenLamp::Red;
  QTest::newRow("Programming Fail") << stops_acknowledging << true << true << true << Indicator::ProgramFailImage
                                    << SeenLamp::Red;
}

void ScreenUpdateTest::updateAsSeenOnScreen() {
  QFETCH(EmulatorOptions, device);
  QFETCH(bool, image_file);
  QFETCH(bool, connects);
  QFETCH(bool, transfers);
  QFETCH(Indicator, final_status);
  QFETCH(SeenLamp, final_lamp);
  ScreenRig rig(device, image_file);
  osdflash::testing::TempFolder recording;
  const QString file = QString::fromStdString((recording.Path() / "screen").string());

  // The recorder grabs the window's lower part: status line, bar and Update picture.
  const QPoint origin = rig.window.mapToGlobal(QPoint(0, 0));
  const QPoint update = rig.window.mapToGlobal(QPoint(520, 277));
  QProcess recorder;
  recorder.start(QStringLiteral(OSDFLASH_SCREEN_RECORDER),
                 {QStringLiteral("--click"), QStringLiteral("%1,%2").arg(update.x()).arg(update.y()),
                  QStringLiteral("--period"), QString::number(kGrabPeriodMs),
                  QStringLiteral("%1,%2,%3,%4")
                      .arg(origin.x())
                      .arg(origin.y() + WindowLook::kGrabTop)
                      .arg(rig.window.width())
                      .arg(WindowLook::kGrabHeight),
                  file});
  QVERIFY2(recorder.waitForStarted(10000), "screen-recorder does not start");

  // The update runs nested in this wait, from the click to its end: the flag
  // is looked at only once the handler has returned.
  QTRY_VERIFY_WITH_TIMEOUT(rig.window.session().UpdateEnabled == 0, kUpdateTimeoutMs);
  const Clock::time_point handler_done = Clock::now();
  QTest::qWait(kFinalLookMs);
  recorder.closeWriteChannel();
  QVERIFY(recorder.waitForFinished(30000));
  QVERIFY2(recorder.exitCode() == 0, recorder.readAllStandardError().constData());
  long long click_ns = 0;
  QVERIFY(std::sscanf(recorder.readAllStandardOutput().constData(), "click %lld", &click_ns) == 1);
  const Clock::time_point click{std::chrono::nanoseconds(click_ns)};
  rig.device.Stop();
  const Dialogue dialogue = ReadDialogue(rig.device.Log());

  const std::vector<ScreenFrame> frames = osdflash::testing::ReadScreenFrames(file);
  const WindowLook look;
  std::vector<Seen> seen;
  for (const ScreenFrame& frame : frames) seen.push_back({&frame, look.Read(frame.image)});
  // What was on screen when, for the reader of a failure.
  QString shown;
  for (const Seen& one : seen) {
    const QString now = osdflash::testing::Describe(one.window);
    if (now != shown) qInfo("%6.0f ms  %s", MsSince(click, one.frame->before), qPrintable(now));
    shown = now;
  }
  qInfo("%6.0f ms  the handler has returned", MsSince(click, handler_done));
  auto grabs_between = [&seen](Clock::time_point from, Clock::time_point until) {
    std::vector<const Seen*> within;
    for (const Seen& one : seen) {
      if (one.frame->before >= from && one.frame->after <= until) within.push_back(&one);
    }
    return within;
  };

  // The press effect is over within 0.3 s of the click, for good.
  const auto after_press = grabs_between(click + kPressEffectGone, Clock::time_point::max());
  QVERIFY(!after_press.empty());
  for (const Seen* one : after_press) {
    if (one->window.update != SeenWindow::Face::Drawn) QFAIL(Refused("press effect gone", *one, click));
  }

  // "Connected" with the green lamp from the pump after the first pause
  // until the start command: the second pause, about a second.
  if (connects) {
    QVERIFY(dialogue.start);
    const auto pausing = grabs_between(*dialogue.start - kStartPause + kServerLag, *dialogue.start);
    QVERIFY2(pausing.size() >= 5, QByteArray::number(qulonglong(pausing.size())) + " grabs in the pause");
    for (const Seen* one : pausing) {
      if (!one->window.Shows(Indicator::ConnectedImage, SeenLamp::Green)) QFAIL(Refused("connected", *one, click));
    }
  }

  // "Programming ....." with the green lamp while the transmitter asks for
  // the image, and the bar moving on.
  if (transfers) {
    QVERIFY(dialogue.first_request && dialogue.transfer_end);
    const auto transferring = grabs_between(*dialogue.first_request + 100ms, *dialogue.transfer_end);
    QVERIFY2(transferring.size() >= 5, QByteArray::number(qulonglong(transferring.size())) + " grabs in the transfer");
    std::set<int> fills;
    int previous_fill = 0;
    for (const Seen* one : transferring) {
      if (!one->window.Shows(Indicator::ProgrammingImage, SeenLamp::Green) || !one->window.bar_shown) {
        QFAIL(Refused("programming", *one, click));
      }
      if (one->window.bar_filled < previous_fill) QFAIL(Refused("bar moving on", *one, click));
      previous_fill = one->window.bar_filled;
      fills.insert(one->window.bar_filled);
    }
    QVERIFY2(fills.size() >= 3, QByteArray::number(qulonglong(fills.size())) + " bar positions seen");
  }

  // The end of the update stays on screen: its picture and lamp, no bar.
  const auto ended = grabs_between(handler_done + 200ms, Clock::time_point::max());
  QVERIFY2(ended.size() >= 3, QByteArray::number(qulonglong(ended.size())) + " grabs after the update");
  for (const Seen* one : ended) {
    if (!one->window.Shows(final_status, final_lamp) || one->window.bar_shown ||
        one->window.update != SeenWindow::Face::Drawn) {
      QFAIL(Refused("final picture", *one, click));
    }
  }
  if (final_status == Indicator::FinishedImage) {
    QVERIFY2(rig.device.CurrentVerdict().Succeeded(), rig.device.CurrentVerdict().Summary().c_str());
  }
}

// The window is judged on platform xcb, on an X server of this test's own,
// whatever the environment says, and at scale 1.
int main(int argc, char** argv) {
  return osdflash::testing::RunOnOwnXvfb("screen_update_test", argc, argv, [&] {
    ScreenUpdateTest test;
    return QTest::qExec(&test, argc, argv);
  });
}

#include "ScreenUpdateTest.moc"
