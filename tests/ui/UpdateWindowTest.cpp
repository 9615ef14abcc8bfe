// Whole updates through the Qt window against the emulated transmitter: the
// user clicks the Update picture, the core pumps the window's events while it
// runs, and the window shows what the core tells it.

#include <QTest>
#include <QTimer>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "link/Frame.h"
#include "port/MemoryRegistry.h"
#include "port/SerialKit.h"
#include "tests/support/NeverReadingPeer.h"
#include "tests/support/TempFolder.h"
#include "tests/ui/TransmitterWindow.h"
#include "tools/emulator/DeviceEmulator.h"
#include "ui/EnvironmentTrace.h"
#include "ui/ProgramR8W.h"
#include "ui/ProgressBarControl.h"

using osdflash::Indicator;
using osdflash::ProgressBarControl;
using osdflash::emulator::EmulatorOptions;

namespace {

// The port number the rig maps the emulated transmitter to, and the registry names it COM7, so
// kit.IsOpen(kPort) asks about the window's own port.
constexpr int kPort = osdflash::testing::TransmitterWindow::kPort;
// Bound for the waits on an update's ending picture and for the stuck timers that end an event
// loop with 1, so a hung update fails the test instead of hanging it.
constexpr int kUpdateTimeoutMs = 15000;

// The window on an emulated transmitter, with the bar's values as the
// window set them.
struct WindowRig : osdflash::testing::TransmitterWindow {
  // With the default 20000 bytes the image takes ten 2048-byte blocks (20000 / 2048, rounded up),
  // which is why the tests expect ten bar steps and ten data requests.
  explicit WindowRig(EmulatorOptions options, size_t image_size = 20000)
      : TransmitterWindow(std::move(options), image_size) {
    // Connected before any click, so bar_values holds, in order, each value the window gives the
    // bar during an update.
    QObject::connect(Bar(), &ProgressBarControl::valueChanged, [this](int value) { bar_values.push_back(value); });
  }

  // Looks a child up by object name and gives null when no child has that name, so these strings
  // must match the window's names.
  QWidget* Control(const char* name) { return window.findChild<QWidget*>(QLatin1String(name)); }
  ProgressBarControl* Bar() { return window.findChild<ProgressBarControl*>(QStringLiteral("ImgProgressBar")); }
  // isVisible is true only while both the window and the picture are shown.
  bool Shows(Indicator indicator) { return Control(osdflash::IndicatorName(indicator))->isVisible(); }
  void Click(const char* picture) { QTest::mouseClick(Control(picture), Qt::LeftButton); }

  // Filled only by the valueChanged connection in the constructor.
  std::vector<int> bar_values;
};

}  // namespace

// QTEST_MAIN runs these private slots in order, and each *_data slot feeds its rows to the slot of
// the same name.
class UpdateWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void updateRunsToFinished();
  void unansweredStartShowsDeviceError();
  void closeMidTransferStopsTheUpdate();
  void closeWhileTheTransmitterTakesNoBytes();
  void hangUpEndsTheUpdateAtOnce_data();
  void hangUpEndsTheUpdateAtOnce();
  void traceFromTheEnvironment_data();
  void traceFromTheEnvironment();
  void environmentTraceRecordsTheUpdate();
};

void UpdateWindowTest::updateRunsToFinished() {
  EmulatorOptions device;
  // 5 ms of programming per block keeps the whole ten-block update short.
  device.program_ms = 5;
  WindowRig rig(device);

  // QTRY_VERIFY pumps events between its checks until the picture shows or kUpdateTimeoutMs
  // passes.
  rig.Click("StartCommuImage");

  QTRY_VERIFY_WITH_TIMEOUT(rig.Shows(Indicator::FinishedImage), kUpdateTimeoutMs);
  QVERIFY(rig.Shows(Indicator::GreenLedImage));
  QVERIFY(!rig.Shows(Indicator::RedLedImage));
  QVERIFY(!rig.Shows(Indicator::ImgProgressBar));
  // The window's timer named SystemTimer must be stopped once the update has finished.
  QVERIFY(!rig.window.findChild<QTimer*>(QStringLiteral("SystemTimer"))->isActive());
  // The bar climbs in ten equal steps, 10 per block of the ten-block image, with no other value in
  // between or after 100.
  QCOMPARE(rig.bar_values, (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  // The port is let go after a success too.
  QVERIFY(!rig.kit.IsOpen(kPort));
  // Waits up to 5 s for the emulator's verdict on what it received, judged against the image it
  // expects.
  const auto verdict = rig.device.WaitForVerdict(std::chrono::seconds(5));
  QVERIFY2(verdict.Succeeded(), verdict.Summary().c_str());
}

void UpdateWindowTest::unansweredStartShowsDeviceError() {
  EmulatorOptions device;
  // The emulator never answers fcStart, so the window gives up on the start.
  device.ignored_commands = {osdflash::fcStart};
  WindowRig rig(device);

  rig.Click("StartCommuImage");

  QTRY_VERIFY_WITH_TIMEOUT(rig.Shows(Indicator::DeviceErrorImage), kUpdateTimeoutMs);
  QVERIFY(rig.Shows(Indicator::RedLedImage));
  QVERIFY(!rig.Shows(Indicator::GreenLedImage));
  QVERIFY(!rig.Shows(Indicator::ConnectedImage));
  // After Device Error the port stays open, unlike after a finished update or a hang-up.
  QVERIFY(rig.kit.IsOpen(kPort));
  // The window sent the start three times before giving up.
  QCOMPARE(rig.device.HostFrames(osdflash::fcStart).size(), size_t{3});
}

void UpdateWindowTest::closeMidTransferStopsTheUpdate() {
  EmulatorOptions device;
  device.program_ms = 30;
  // 30 ms per block with 100000 bytes (49 blocks of 2048) makes the transfer long enough for the
  // watch timer to click Close part-way.
  WindowRig rig(device, 100000);
  int blocks_at_close = 0;
  // The user's click lands in the event pump the transfer loop runs.
  QTimer watch;
  // Fires every 5 ms inside the event pump; it clicks Close once, when the bar has reached 20 and
  // no close was asked yet, and records BlocksSent at that moment.
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (rig.Bar()->value() < 20 || rig.window.session().CloseRequested) return;
    blocks_at_close = rig.window.session().BlocksSent;
    rig.Click("CloseImage");
  });
  watch.start(5);
  // Queued with a zero timeout so the start click runs inside exec() below, and the update runs
  // within that event loop.
  QTimer::singleShot(0, [&] { rig.Click("StartCommuImage"); });
  QTimer stuck;
  // If the loop still runs after kUpdateTimeoutMs, exec() returns 1 and the QCOMPARE below fails
  // instead of hanging.
  QObject::connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  stuck.start(kUpdateTimeoutMs);

  // 0 means the window's close ended the loop; 1 means the stuck timer did.
  QCOMPARE(QCoreApplication::exec(), 0);

  QVERIFY(!rig.window.isVisible());
  QCOMPARE(int(rig.window.session().CloseRequested), 1);
  QVERIFY(!rig.kit.IsOpen(kPort));
  // The window is hidden, so isVisible would be false for every child; isVisibleTo shows that the
  // Programming picture was left set.
  QVERIFY(rig.Control("ProgrammingImage")->isVisibleTo(&rig.window));
  // Stop ends the emulator and gives its verdict; done_sent false means no fcDone was sent, as the
  // update never completed.
  const auto verdict = rig.device.Stop();
  QVERIFY(!verdict.done_sent);
  // No request is served after the close; the data frame of the one being
  // served when it came may or may not have left.
  QVERIFY(blocks_at_close > 0);
  QCOMPARE(rig.window.session().BlocksSent, blocks_at_close);
  const auto data_frames = static_cast<int>(rig.device.HostFrames(osdflash::fcData).size());
  // For example, closed at 5 blocks sent: 5 data frames if the fifth had left, 4 if not.
  QVERIFY(data_frames == blocks_at_close || data_frames == blocks_at_close - 1);
}

// The transmitter takes no bytes, so the probe's write holds the window
// until its bound: a click on the close picture in that time is acted on
// once the write gives up, and the program ends.
void UpdateWindowTest::closeWhileTheTransmitterTakesNoBytes() {
  osdflash::testing::NeverReadingPeer peer(osdflash::testing::NeverReadingPeer::Kind::FullPipe);
  osdflash::SerialKit kit;
  // The kit opens the peer in place of a device, so port 7 from the registry leads to it.
  kit.SetDeviceOpener(peer.Opener());
  osdflash::MemoryRegistry registry;
  // The same key and COM7 value as TransmitterWindow sets, so the window finds port 7.
  registry.AddKey("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_B6F2&PID_0005\\OSD0001\\Device Parameters")
      .SetValue("PortName", "COM7");
  osdflash::TProgramR8W window(kit, registry);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));

  using Clock = std::chrono::steady_clock;
  // Set by the user thread, which is joined before this is read.
  Clock::time_point clicked{};
  // The user clicks while the window is frozen: the click waits in the
  // window system's queue, as here in Qt's, until the program pumps again.
  std::thread user([&] {
    // The half second lets the start click run and its write begin to block before the close click
    // is posted.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    clicked = Clock::now();
    QWidget* close_image = window.findChild<QWidget*>(QStringLiteral("CloseImage"));
    // QueuedConnection posts the click to the window's thread, so it is delivered only when that
    // thread pumps events again.
    QMetaObject::invokeMethod(
        &window, [close_image] { QTest::mouseClick(close_image, Qt::LeftButton); }, Qt::QueuedConnection);
  });
  // Queued so the start click runs inside exec() below.
  QTimer::singleShot(0, [&window] {
    QTest::mouseClick(window.findChild<QWidget*>(QStringLiteral("StartCommuImage")), Qt::LeftButton);
  });
  QTimer stuck;
  QObject::connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  stuck.start(kUpdateTimeoutMs);

  QCOMPARE(QCoreApplication::exec(), 0);
  const auto closed = Clock::now();
  user.join();

  QVERIFY(!window.isVisible());
  // The kit recorded that the write on port 7 got stuck, so the close came during the blocked
  // write.
  QVERIFY(kit.Report(kPort).write_stuck);
  QVERIFY(!kit.IsOpen(kPort));
  // The close must come within port 7's write bound plus 1500 ms from the click.
  QVERIFY2(closed - clicked < std::chrono::milliseconds(osdflash::SerialKit::WriteBoundMs(7) + 1500),
           "the close waited for more than the write's bound");
}

// CPU time this process has used.
std::chrono::nanoseconds ProcessCpuTime() {
  // CLOCK_PROCESS_CPUTIME_ID counts CPU time of all the process's threads, so time spent waiting
  // idle adds nothing.
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  // Seconds and nanoseconds are summed into one duration.
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void UpdateWindowTest::hangUpEndsTheUpdateAtOnce_data() {
  QTest::addColumn<int>("hang_up_at_frame");      // -1: not
  QTest::addColumn<int>("hang_up_after_blocks");  // -1: not
  QTest::addColumn<int>("picture");
  // Each row hangs up at one point only, by frame or by block count, with the other at -1; the
  // picture is the Indicator as an int.
  QTest::newRow("before the start is acknowledged") << 1 << -1 << int(Indicator::DeviceErrorImage);
  QTest::newRow("right after the image size") << -1 << 0 << int(Indicator::ProgramFailImage);
  QTest::newRow("in the middle of the transfer") << -1 << 3 << int(Indicator::ProgramFailImage);
}

// The transmitter leaves USB: the failure picture within a second, the bar
// and the timer gone, the port let go, the window idle from then on, and a
// tooltip that says what happened.
void UpdateWindowTest::hangUpEndsTheUpdateAtOnce() {
  QFETCH(int, hang_up_at_frame);
  QFETCH(int, hang_up_after_blocks);
  QFETCH(int, picture);
  EmulatorOptions device;
  device.hang_up_at_frame = hang_up_at_frame;
  device.hang_up_after_blocks = hang_up_after_blocks;
  WindowRig rig(device);
  const auto shown = static_cast<Indicator>(picture);

  rig.Click("StartCommuImage");
  QTRY_VERIFY_WITH_TIMEOUT(rig.Shows(shown), kUpdateTimeoutMs);
  const auto seen = std::chrono::steady_clock::now();
  // Bounded at a second, as the emulator has hung up already by the time the picture shows.
  const auto verdict = rig.device.WaitForVerdict(std::chrono::seconds(1));
  QVERIFY(verdict.ending == osdflash::emulator::Ending::HungUp);
  // The picture appeared less than a second after the emulator's own hang-up time stamp.
  QVERIFY(seen - verdict.hung_up_at < std::chrono::seconds(1));
  QVERIFY(rig.Shows(Indicator::RedLedImage));
  QVERIFY(!rig.Shows(Indicator::GreenLedImage));
  QVERIFY(!rig.Shows(Indicator::ImgProgressBar));
  QVERIFY(!rig.window.findChild<QTimer*>(QStringLiteral("SystemTimer"))->isActive());
  QVERIFY(!rig.kit.IsOpen(kPort));
  const QString advice = rig.Control(osdflash::IndicatorName(shown))->toolTip();
  // The shown picture's tooltip must open with the hang-up advice.
  QVERIFY2(advice.startsWith(QStringLiteral("The transmitter left USB")), qPrintable(advice));

  // Nothing left polling the dead port: the window sits idle.
  const auto cpu_before = ProcessCpuTime();
  QTest::qWait(500);
  // Under 50 ms of CPU in 500 ms of waiting is at most a tenth of one core for the whole process,
  // test included.
  QVERIFY(ProcessCpuTime() - cpu_before < std::chrono::milliseconds(50));
}

void UpdateWindowTest::traceFromTheEnvironment_data() {
  QTest::addColumn<bool>("set");
  QTest::addColumn<QString>("value");
  // The ending the trace's error message must have, or empty when no error is expected.
  QTest::addColumn<QString>("error");
  QTest::newRow("unset") << false << QString() << QString();
  QTest::newRow("empty") << true << QString() << QString();
  // A folder cannot be opened as the trace file, and a file in a missing subfolder cannot be
  // created.
  QTest::newRow("a folder") << true << QStringLiteral("<folder>") << QStringLiteral(": Is a directory");
  QTest::newRow("in no folder") << true << QStringLiteral("<folder>/none/trace.txt")
                                << QStringLiteral(": No such file or directory");
}

void UpdateWindowTest::traceFromTheEnvironment() {
  QFETCH(bool, set);
  QFETCH(QString, value);
  QFETCH(QString, error);
  const osdflash::testing::TempFolder folder;
  // <folder> becomes a fresh temp folder, so rows never touch a fixed path.
  value.replace(QStringLiteral("<folder>"), QString::fromStdString(folder.Path().string()));
  if (set) {
    qputenv(osdflash::EnvironmentTrace::kVariable, value.toLocal8Bit());
  } else {
    qunsetenv(osdflash::EnvironmentTrace::kVariable);
  }
  // The trace reads the variable when it is built, so the variable is set just before and unset
  // right after, leaving later tests untouched.
  const osdflash::EnvironmentTrace trace;
  qunsetenv(osdflash::EnvironmentTrace::kVariable);

  const QString told = QString::fromStdString(trace.Error());
  // No error expected means none reported; otherwise the message ends with the system's reason
  // after a colon.
  QVERIFY2(error.isEmpty() ? told.isEmpty() : told.endsWith(error), qPrintable(told));
  // The message names the variable, so the user learns where the bad path came from.
  if (!error.isEmpty()) QVERIFY2(told.contains(QStringLiteral("OSDFLASH_TRACE")), qPrintable(told));
}

// OSDFLASH_TRACE=FILE: the window's update, frame by frame, in the file.
void UpdateWindowTest::environmentTraceRecordsTheUpdate() {
  const osdflash::testing::TempFolder folder;
  const std::string path = (folder.Path() / "trace.txt").string();
  qputenv(osdflash::EnvironmentTrace::kVariable, QByteArray::fromStdString(path));
  osdflash::EnvironmentTrace trace;
  qunsetenv(osdflash::EnvironmentTrace::kVariable);
  // The trace file opened without error before the update begins.
  QVERIFY2(trace.Error().empty(), trace.Error().c_str());

  EmulatorOptions device;
  device.program_ms = 250;  // the transfer outlasts one tick of the watchdog
  size_t data_frames_heard = 0;
  {
    // The rig lives in its own scope, so window, kit and emulator are gone before the trace is
    // flushed and read.
    WindowRig rig(device);
    // Attached before the click, so the update is recorded from its first open.
    trace.Attach(rig.kit, rig.window.session());
    rig.Click("StartCommuImage");
    QTRY_VERIFY_WITH_TIMEOUT(rig.Shows(Indicator::FinishedImage), kUpdateTimeoutMs);
    const auto verdict = rig.device.WaitForVerdict(std::chrono::seconds(5));
    QVERIFY2(verdict.Succeeded(), verdict.Summary().c_str());
    // Counted at the emulator, to compare the trace's data lines with what arrived.
    data_frames_heard = rig.device.HostFrames(osdflash::fcData).size();
  }
  // Only after the flush is the file read.
  QVERIFY(trace.Flush());

  std::ifstream file(path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Each search restarts one past the last match, so overlapping occurrences are counted too.
  auto count = [&text](const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
  };
  QVERIFY2(text.starts_with("# OsdFlash "), text.c_str());
  // The header opens the file, and the kernel and image lines appear once each.
  QVERIFY2(count("\n# kernel: Linux ") == 1 && count("\n# image: ") == 1, text.c_str());
  // Lines with '>' are frames the host sent; 2059 is 2048 data bytes plus 11, the same 11 as a
  // bare data request.
  QCOMPARE(count(" > fcData len=2059 sum=ok "), data_frames_heard);
  // Lines with '<' come from the transmitter: ten requests, one per block of the 20000-byte image.
  QCOMPARE(count(" < fcDataRequest len=11 sum=ok "), size_t{10});
  QCOMPARE(count(" < fcDone len=7 sum=ok\n"), size_t{1});
  // At 250 ms per block, at least one watchdog tick falls inside the transfer and finds progress.
  QVERIFY2(count(" . watchdog tick: a block was acknowledged since the last\n") >= 1, text.c_str());
  // Each open in the trace is matched by a close.
  QCOMPARE(count(" . open ok\n"), count(" . close ok\n"));
}

QTEST_MAIN(UpdateWindowTest)
#include "UpdateWindowTest.moc"
