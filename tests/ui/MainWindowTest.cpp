/*
 * Tests the main window TProgramR8W: the position and stacking of its named controls, its window
 * flags, fonts and start state, how status pictures cover the lamps, how the progress bar clamps
 * and paces its repaints, closing with or without an open port or during an update, the single-use
 * Update click, the watchdog timer and minimizing. Each test builds a Fixture, a shown window over
 * a SerialKit and an empty MemoryRegistry. ProbeAnsweringDevice plays the transmitter on a
 * pseudo-terminal, PaintRecorder counts repaints, and MessageBoxes dismisses dialogs. Tests that
 * end the program run the event loop through RunUntilClosed, which has a 10 s guard.
 */
#include <unistd.h>
#include <QAccessible>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPaintEvent>
#include <QScreen>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <functional>
#include <span>
#include <stdexcept>
#include <vector>

#include "link/Frame.h"
#include "link/FrameAssembler.h"
#include "port/MemoryRegistry.h"
#include "port/PortNames.h"
#include "port/PortResult.h"
#include "port/SerialKit.h"
#include "tests/support/TempFolder.h"
#include "tools/emulator/PseudoTerminal.h"
#include "ui/ApplicationTitle.h"
#include "ui/PictureControl.h"
#include "ui/ProgramR8W.h"
#include "ui/ProgressBarControl.h"

using osdflash::Indicator;
using osdflash::Lamp;
using osdflash::PictureControl;
using osdflash::ProgressBarControl;
using osdflash::TProgramR8W;

// What the user does with the Update picture after its first click.
enum class UpdateAction { Click, ReturnKey, ScreenReaderPress };

// Registering the enums as metatypes lets QTest use them as data columns and QFETCH read them
// back.
Q_DECLARE_METATYPE(Indicator)
Q_DECLARE_METATYPE(Lamp)
Q_DECLARE_METATYPE(UpdateAction)

namespace {

// clang-format off
constexpr Indicator kStatusPictures[] = {
    Indicator::ConnectionFailImage, Indicator::COMOverImage,   Indicator::FileErrorImage,
    Indicator::DeviceErrorImage,    Indicator::CommuFailImage, Indicator::ProgramFailImage,
    Indicator::Over200Image,        Indicator::ProgrammingImage, Indicator::ConnectedImage,
    Indicator::FinishedImage,
};
// clang-format on

// One window with its kit and an empty device registry.
struct Fixture {
  // kit and registry are declared before window, so they are built first and outlive it; the
  // window's constructor takes both by reference.
  osdflash::SerialKit kit;
  osdflash::MemoryRegistry registry;
  TProgramR8W window{kit, registry};

  Fixture() {
    window.show();
    // A constructor cannot fail a test through QVERIFY, so it throws; this way no test goes on
    // with a window that was never exposed.
    if (!QTest::qWaitForWindowExposed(&window)) throw std::runtime_error("window not exposed");
  }

  QWidget* Control(const char* name) { return window.findChild<QWidget*>(QLatin1String(name)); }
  // Maps an indicator to its object name through IndicatorName and looks it up like any other
  // control.
  QWidget* Control(Indicator indicator) { return Control(osdflash::IndicatorName(indicator)); }
  bool Shows(Indicator indicator) { return Control(indicator)->isVisible(); }

  void Click(const char* picture) { QTest::mouseClick(Control(picture), Qt::LeftButton); }

  // Runs the event loop until the window ends it; 1 when it does not within
  // the time a test may take.
  int RunUntilClosed() {
    // Single-shot: after 10 s exit(1) makes exec() return 1. If the window closes first, exec()
    // returns the window's own exit code.
    QTimer stuck;
    stuck.setSingleShot(true);
    QObject::connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    stuck.start(10000);
    return QCoreApplication::exec();
  }
};

// Plays the device on a pseudo-terminal, inside the event loop the update
// pumps: acknowledges each probe, and counts the other frames it gets.
class ProbeAnsweringDevice {
 public:
  explicit ProbeAnsweringDevice(std::function<void()> on_probe) : on_probe_(std::move(on_probe)) {
    // The notifier fires whenever the master side has bytes, and Read takes all of them at once.
    QObject::connect(&readable_, &QSocketNotifier::activated, [this] { Read(); });
  }
  const std::string& Path() const { return terminal_.SlavePath(); }
  // Frames other than probes that the host has sent so far.
  int OtherFrames() {
    Read();
    return other_frames_;
  }

 private:
  void Read() {
    uint8_t bytes[256];
    ssize_t count;
    // Keeps reading until read yields no more bytes, so several frames that arrive together are
    // all passed on.
    while ((count = ::read(terminal_.Master(), bytes, sizeof bytes)) > 0)
      Feed(std::span(bytes, static_cast<size_t>(count)));
  }

  void Feed(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      // The assembler may consume only part of the bytes per call; the loop goes on with the rest,
      // so every frame in one read is handled in turn.
      const auto [outcome, consumed] = assembler_.Feed(bytes);
      bytes = bytes.subspan(consumed);
      if (outcome != osdflash::FrameAssembler::Outcome::ValidFrame) continue;
      if (assembler_.Code() != osdflash::fcProbe) {
        ++other_frames_;
        continue;
      }
      // The answer is a DeviceAck frame that carries the probe code. BuildFrame writes into the
      // 16-byte buffer and returns the length it used, which resize then keeps.
      const uint8_t acknowledged[] = {osdflash::fcProbe};
      std::vector<uint8_t> frame(16);
      frame.resize(osdflash::BuildFrame(osdflash::fcDeviceAck, acknowledged, frame));
      terminal_.Write(frame);
      // The callback runs after the acknowledgement is written, so the host has its answer before
      // whatever the callback schedules.
      on_probe_();
    }
  }

  osdflash::emulator::PseudoTerminal terminal_;
  // Declared after terminal_ so that Master() already has a descriptor when the notifier is built.
  QSocketNotifier readable_{terminal_.Master(), QSocketNotifier::Read};
  osdflash::FrameAssembler assembler_;
  std::function<void()> on_probe_;
  int other_frames_ = 0;
};

// Counts a widget's paints and the area they covered.
class PaintRecorder : public QObject {
 public:
  explicit PaintRecorder(QWidget* widget) { widget->installEventFilter(this); }
  int paints = 0;
  QRegion painted;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      ++paints;
      painted += static_cast<QPaintEvent*>(event)->region();
    }
    // Returning false lets the paint event go on to the bar, so recording does not change what is
    // drawn.
    return false;
  }
};

// Dismisses every message box as soon as it shows, as the user would, and
// keeps the text of each.
class MessageBoxes {
 public:
  MessageBoxes() {
    // Polls every 5 ms for as long as the object lives, so a box shown at any time is recorded and
    // accepted, and its modal loop ends.
    QObject::connect(&look_, &QTimer::timeout, [this] {
      auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!shown) return;
      texts.push_back(shown->text());
      shown->accept();
    });
    look_.start(5);
  }
  QStringList texts;

 private:
  QTimer look_;
};

// Whether the pixels of box are the same in both pictures.
bool SamePixels(const QImage& a, const QImage& b, const QRect& box) { return a.copy(box) == b.copy(box); }

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void controlsFollowTheLayout();
  void windowIsBorderlessOnTopAndCentred();
  void startsWithNothingOfTheStatusLine();
  void hideAllStatusImagesLeavesLampsBarAndTimer();
  void statusPictureCoversTheLamp_data();
  void statusPictureCoversTheLamp();
  void progressBarTakesPositionsPastItsRange_data();
  void progressBarTakesPositionsPastItsRange();
  void progressBarPacesItsPaintsAndShowsTheLastStep();
  void closeEndsTheProgram_data();
  void closeEndsTheProgram();
  void closeDuringAnUpdateEndsItAndTheProgram();
  void updateClickRunsTheUpdateOnce();
  void noSecondErrorBoxAfterAConversionError_data();
  void noSecondErrorBoxAfterAConversionError();
  void systemTimerTickRunsTheWatchdog();
  void minimizePictureMinimizes();
};

void MainWindowTest::controlsFollowTheLayout() {
  struct Control {
    const char* name;
    const char* kind;
    const char* parent;
    QRect box;
  };
  // Bottom of the stacking order first.
  const Control controls[] = {
      {"MainPageImage", "osdflash::PictureControl", "ProgramR8W", {0, 0, 624, 324}},
      {"CloseImage", "osdflash::PictureControl", "ProgramR8W", {585, 4, 27, 27}},
      {"RedLedImage", "osdflash::PictureControl", "ProgramR8W", {23, 288, 16, 16}},
      {"GreenLedImage", "osdflash::PictureControl", "ProgramR8W", {23, 288, 16, 16}},
      {"MinimizeImage", "osdflash::PictureControl", "ProgramR8W", {556, 4, 27, 27}},
      {"ConnectionFailImage", "osdflash::PictureControl", "ProgramR8W", {39, 286, 122, 20}},
      {"COMOverImage", "osdflash::PictureControl", "ProgramR8W", {23, 286, 131, 20}},
      {"FileErrorImage", "osdflash::PictureControl", "ProgramR8W", {39, 286, 72, 20}},
      {"DeviceErrorImage", "osdflash::PictureControl", "ProgramR8W", {39, 286, 98, 20}},
      {"CommuFailImage", "osdflash::PictureControl", "ProgramR8W", {39, 286, 98, 20}},
      {"ProgramFailImage", "osdflash::PictureControl", "ProgramR8W", {39, 286, 124, 22}},
      {"Over200Image", "osdflash::PictureControl", "ProgramR8W", {39, 267, 79, 20}},
      {"ProgrammingImage", "osdflash::PictureControl", "ProgramR8W", {39, 286, 124, 21}},
      {"ConnectedImage", "osdflash::PictureControl", "ProgramR8W", {55, 286, 92, 20}},
      {"FinishedImage", "osdflash::PictureControl", "ProgramR8W", {23, 286, 72, 20}},
      {"Label1", "QLabel", "ProgramR8W", {248, 192, 107, 24}},
      {"ImgProgressBar", "osdflash::ProgressBarControl", "ProgramR8W", {137, 228, 345, 9}},
      {"UpdatePanel", "QFrame", "ProgramR8W", {455, 262, 131, 31}},
      {"StartCommuImage", "osdflash::PictureControl", "UpdatePanel", {1, 1, 129, 29}},
  };
  Fixture f;
  QCOMPARE(f.window.objectName(), QStringLiteral("ProgramR8W"));
  // Starts at -1 so that the first control on the window always passes the stacking check.
  qsizetype previous_place = -1;
  for (const Control& control : controls) {
    const QByteArray where = QByteArray("control ") + control.name;
    QWidget* widget = f.Control(control.name);
    QVERIFY2(widget, where);
    QVERIFY2(widget->inherits(control.kind), where);
    QCOMPARE(widget->parentWidget()->objectName(), QLatin1String(control.parent));
    QCOMPARE(widget->geometry(), control.box);
    // Every picture control must have loaded its artwork; a missing image would leave it blank but
    // otherwise correct.
    if (auto* picture = qobject_cast<PictureControl*>(widget)) QVERIFY2(picture->HasArtwork(), where);
    // Among siblings, children() lists the bottom of the stacking order first, since raise and
    // lower reorder that list. Rising indexes therefore mean each control stacks above the one
    // before. StartCommuImage sits on UpdatePanel and is left out of this check.
    if (widget->parentWidget() == &f.window) {
      const qsizetype place = f.window.children().indexOf(widget);
      QVERIFY2(place > previous_place, where + " stacks above the one before");
      previous_place = place;
    }
  }
}

void MainWindowTest::windowIsBorderlessOnTopAndCentred() {
  Fixture f;
  // A screen reader hears the caption; the taskbar shows the application's title.
  QCOMPARE(f.window.accessibleName(), QStringLiteral("Velto OSD"));
  QCOMPARE(f.window.windowTitle(), osdflash::ApplicationTitle());
  QVERIFY(f.window.windowFlags().testFlag(Qt::FramelessWindowHint));
  QVERIFY(f.window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  QCOMPARE(f.window.size(), QSize(624, 324));
  // An equal minimum and maximum size means the user cannot resize the window.
  QCOMPARE(f.window.minimumSize(), f.window.maximumSize());
  // The window's centre equals its screen's centre.
  QCOMPARE(f.window.geometry().center(), f.window.screen()->geometry().center());

  // The fonts the artwork and the controls are drawn in must be installed:
  // without them every letter comes out as an empty box.
  QCOMPARE(QFontInfo(f.window.font()).family(), QStringLiteral("Liberation Sans"));
  QCOMPARE(QFontInfo(f.window.font()).pixelSize(), 11);
  auto* label = qobject_cast<QLabel*>(f.Control("Label1"));
  QCOMPARE(label->text(), QStringLiteral("Version 1.3"));
  QCOMPARE(QFontInfo(label->font()).pixelSize(), 19);
  QVERIFY(label->font().bold());
  QCOMPARE(label->palette().color(QPalette::WindowText), QColor(Qt::yellow));
  QCOMPARE(label->palette().color(QPalette::Window), QColor(Qt::black));
  QVERIFY(label->autoFillBackground());

  const QList<QSize> icon_sizes = f.window.windowIcon().availableSizes();
  for (const int side : {16, 32, 48}) QVERIFY(icon_sizes.contains(QSize(side, side)));
}

void MainWindowTest::startsWithNothingOfTheStatusLine() {
  Fixture f;
  for (Indicator picture : kStatusPictures) QVERIFY2(!f.Shows(picture), osdflash::IndicatorName(picture));
  QVERIFY(!f.Shows(Indicator::RedLedImage));
  QVERIFY(!f.Shows(Indicator::GreenLedImage));
  QVERIFY(!f.Shows(Indicator::ImgProgressBar));
  for (const char* shown :
       {"MainPageImage", "CloseImage", "MinimizeImage", "Label1", "UpdatePanel", "StartCommuImage"}) {
    QVERIFY2(f.Control(shown)->isVisible(), shown);
  }

  auto* bar = qobject_cast<ProgressBarControl*>(f.Control(Indicator::ImgProgressBar));
  QCOMPARE(bar->minimum(), 0);
  QCOMPARE(bar->maximum(), 100);
  QCOMPARE(bar->value(), 0);
  auto* timer = f.window.findChild<QTimer*>(QStringLiteral("SystemTimer"));
  QVERIFY(timer);
  QVERIFY(!timer->isActive());
  // The watchdog's 2000 ms tick is set up in advance but does not run until something enables it.
  QCOMPARE(timer->interval(), 2000);

  const osdflash::Session& session = f.window.session();
  QCOMPARE(int(session.UpdateEnabled), 1);
  QCOMPARE(int(session.CloseRequested), 0);
  QCOMPARE(int(session.TransferFailed), 0);
  QCOMPARE(int(session.WatchdogKicked), 0);
  QCOMPARE(int(session.DeviceConnected), 0);
  QCOMPARE(int(session.ComPortOverflow), 0);
  QCOMPARE(int(session.ComPortNo), 0);
}

void MainWindowTest::hideAllStatusImagesLeavesLampsBarAndTimer() {
  Fixture f;
  // Every status picture, the green lamp, the bar at 40 and the timer are all turned on, so it is
  // clear afterwards what HideAllStatusImages leaves alone.
  for (Indicator picture : kStatusPictures) f.window.SetVisible(picture, true);
  f.window.SetLamp(Lamp::Green);
  f.window.SetVisible(Indicator::ImgProgressBar, true);
  f.window.SetProgressPosition(40);
  f.window.SetTimerEnabled(true);

  f.window.HideAllStatusImages();

  for (Indicator picture : kStatusPictures) QVERIFY2(!f.Shows(picture), osdflash::IndicatorName(picture));
  QVERIFY(f.Shows(Indicator::GreenLedImage));
  QVERIFY(!f.Shows(Indicator::RedLedImage));
  QVERIFY(f.Shows(Indicator::ImgProgressBar));
  QCOMPARE(qobject_cast<ProgressBarControl*>(f.Control(Indicator::ImgProgressBar))->value(), 40);
  QVERIFY(f.window.findChild<QTimer*>(QStringLiteral("SystemTimer"))->isActive());
}

void MainWindowTest::statusPictureCoversTheLamp_data() {
  QTest::addColumn<Indicator>("picture");
  QTest::addColumn<Lamp>("lamp");
  QTest::newRow("COMOverImage over the red lamp") << Indicator::COMOverImage << Lamp::Red;
  QTest::newRow("FinishedImage over the green lamp") << Indicator::FinishedImage << Lamp::Green;
}

void MainWindowTest::statusPictureCoversTheLamp() {
  QFETCH(Indicator, picture);
  QFETCH(Lamp, lamp);
  Fixture f;
  // The status picture is shown first and the lamp afterwards; the two grabs differ only in
  // whether the lamp is on.
  f.window.ShowStatus(picture);
  const QImage without_lamp = f.window.grab().toImage();
  f.window.SetLamp(lamp);
  const QImage with_lamp = f.window.grab().toImage();

  QWidget* lamp_picture = f.Control(lamp == Lamp::Red ? Indicator::RedLedImage : Indicator::GreenLedImage);
  QVERIFY(lamp_picture->isVisible());
  // Both lamps are at {23, 288, 16, 16}. COMOverImage at {23, 286, 131, 20} and FinishedImage at
  // {23, 286, 72, 20} each enclose that box.
  QVERIFY(f.Control(picture)->geometry().contains(lamp_picture->geometry()));
  // Identical pixels in the lamp's box mean the picture stacks above the lamp and hides it
  // completely.
  QVERIFY(SamePixels(without_lamp, with_lamp, lamp_picture->geometry()));

  // The lamp does show once the picture is gone.
  f.window.HideAllStatusImages();
  // Once the picture is gone the lamp's box changes, which proves the lamp really is drawn and the
  // earlier match was not due to a blank lamp.
  QVERIFY(!SamePixels(with_lamp, f.window.grab().toImage(), lamp_picture->geometry()));
}

void MainWindowTest::progressBarTakesPositionsPastItsRange_data() {
  QTest::addColumn<int>("position");
  QTest::addColumn<int>("shown");
  QTest::newRow("start") << 0 << 0;
  QTest::newRow("a third") << 33 << 33;
  QTest::newRow("full") << 100 << 100;
  // Positions above the maximum of 100 show as 100, so 101 and 4900 both give a full bar.
  QTest::newRow("one past") << 101 << 100;
  QTest::newRow("49 small pieces per block") << 4900 << 100;
}

void MainWindowTest::progressBarTakesPositionsPastItsRange() {
  QFETCH(int, position);
  QFETCH(int, shown);
  Fixture f;
  f.window.SetVisible(Indicator::ImgProgressBar, true);
  f.window.SetProgressPosition(position);
  QCOMPARE(qobject_cast<ProgressBarControl*>(f.Control(Indicator::ImgProgressBar))->value(), shown);
}

void MainWindowTest::progressBarPacesItsPaintsAndShowsTheLastStep() {
  Fixture f;
  f.window.SetVisible(Indicator::ImgProgressBar, true);
  auto* bar = qobject_cast<ProgressBarControl*>(f.Control(Indicator::ImgProgressBar));
  PaintRecorder recorder(bar);
  // Waits for the first paint and flushes any pending update requests, so the counts below start
  // from a bar with no paints still to come.
  QTRY_VERIFY(recorder.paints > 0);  // the bar's first paint, whole
  QCoreApplication::sendPostedEvents();
  recorder.paints = 0;
  recorder.painted = {};
  // The last column the fill covers at value, in the groove 1 px inside the box.
  const auto column = [bar](int value) { return QPoint((bar->width() - 2) * value / 100, bar->height() / 2); };

  // Steps as a fast transmitter's blocks come: the first is painted at once,
  // the rest at most one a kStepInterval.
  QElapsedTimer took;
  took.start();
  // 49 calls, with values 2, 4, …, 98, made as fast as the loop runs.
  for (int value = 2; value <= 98; value += 2) bar->setValue(value);
  const qint64 ms = took.elapsed();
  QVERIFY(recorder.painted.contains(column(2)));
  // The bound allows the immediate first paint, one paint per kStepInterval that has passed, and
  // one more as slack for timing.
  QVERIFY2(recorder.paints <= 2 + ms / ProgressBarControl::kStepInterval,
           qPrintable(QStringLiteral("%1 paints in %2 ms").arg(recorder.paints).arg(ms)));
  // If the whole loop took less than one interval, the last step must still be held back and not
  // yet painted.
  if (ms < ProgressBarControl::kStepInterval) QVERIFY(!recorder.painted.contains(column(98)));
  // The step held back is painted once no other follows.
  QTRY_VERIFY(recorder.painted.contains(column(98)));

  // The range's ends are painted at once: "Finished" never stands beside a bar short of its end.
  const int paints = recorder.paints;
  bar->setValue(100);
  // Setting 100 or 0 raises the paint count by exactly one during the call itself, with no
  // waiting, so the ends of the range are never delayed.
  QCOMPARE(recorder.paints, paints + 1);
  QVERIFY(recorder.painted.contains(column(100)));
  bar->setValue(0);
  QCOMPARE(recorder.paints, paints + 2);
}

void MainWindowTest::closeEndsTheProgram_data() {
  QTest::addColumn<bool>("port_open");
  QTest::addColumn<bool>("by_picture");
  QTest::newRow("before any port was opened") << false << true;
  QTest::newRow("with the device's port left open") << true << true;
  QTest::newRow("by the window system") << true << false;
}

void MainWindowTest::closeEndsTheProgram() {
  QFETCH(bool, port_open);
  QFETCH(bool, by_picture);
  // The pseudo-terminal plays the device. Mapping port 7 to it and opening it leaves a real open
  // port that closing must shut, and ComPortNo tells the window which port is in use.
  osdflash::emulator::PseudoTerminal device;
  Fixture f;
  if (port_open) {
    f.kit.MapPort(7, device.SlavePath());
    QCOMPARE(f.kit.sio_open(7), osdflash::PortResult::Ok);
    f.window.session().ComPortNo = 7;
  }

  // Deferred so that the close happens inside the loop RunUntilClosed starts.
  QTimer::singleShot(0, [&f, by_picture] {
    if (by_picture) {
      f.Click("CloseImage");
    } else {
      // close() goes through the window's close event, the same way a close from the window system
      // would, not through the picture.
      f.window.close();
    }
  });
  QCOMPARE(f.RunUntilClosed(), 0);

  QCOMPARE(int(f.window.session().CloseRequested), 1);
  QVERIFY(!f.window.isVisible());
  // Whichever way the window was closed, the port must end up closed.
  QVERIFY(!f.kit.IsOpen(7));
}

void MainWindowTest::closeDuringAnUpdateEndsItAndTheProgram() {
  osdflash::testing::TempFolder folder;
  Fixture f;
  // An image file of one data byte: enough for the device to count as connected.
  const std::string image = (folder.Path() / "image.bin").string();
  // The length is given as 7 because the text holds a zero byte that would otherwise end it. The
  // literal is split so that the "E" is not read as part of the "\xBB" hex escape.
  std::ofstream(image, std::ios::binary) << std::string("F\x01\x5A\xAA\xBB" "E\x00", 7);
  f.window.session().ImageFile = image;
  // The close picture is clicked as soon as the device has answered; the
  // update is then still running, in its pause before the start command.
  ProbeAnsweringDevice device([&f] { QTimer::singleShot(0, [&f] { f.Click("CloseImage"); }); });
  f.kit.MapPort(5, device.Path());
  // PortName "COM5" under the device key, together with port 5 mapped to the pseudo-terminal, is
  // how discovery finds this device.
  f.registry.AddKey(std::string(osdflash::kUsbEnumPath) + "\\" + osdflash::kDeviceKeyName + "\\1\\Device Parameters")
      .SetValue("PortName", "COM5");

  QTimer::singleShot(0, [&f] { f.Click("StartCommuImage"); });
  QCOMPARE(f.RunUntilClosed(), 0);

  QCOMPARE(int(f.window.session().CloseRequested), 1);
  QVERIFY(!f.window.isVisible());
  QVERIFY(!f.kit.IsOpen(5));
  // Zero frames other than probes means the close stopped the update before it sent its start
  // command.
  QCOMPARE(device.OtherFrames(), 0);
  // The hidden window makes every child report isVisible() as false, so isVisibleTo checks that
  // "Connected" was still set when the window closed.
  QVERIFY(f.Control(Indicator::ConnectedImage)->isVisibleTo(&f.window));
}

void MainWindowTest::updateClickRunsTheUpdateOnce() {
  Fixture f;  // no device in the registry
  auto* panel = qobject_cast<QFrame*>(f.Control("UpdatePanel"));
  f.Click("StartCommuImage");
  // With no device in the registry, discovery fails and the result is "Connection Fail" with the
  // red lamp.
  QTRY_VERIFY(f.Shows(Indicator::ConnectionFailImage));
  QVERIFY(f.Shows(Indicator::RedLedImage));
  QVERIFY(!f.Shows(Indicator::GreenLedImage));
  QCOMPARE(panel->palette().color(QPalette::Window), QColor(Qt::black));
  QVERIFY(f.Control("StartCommuImage")->isVisible());
  // The first click clears UpdateEnabled; the second click below must then do nothing.
  QCOMPARE(int(f.window.session().UpdateEnabled), 0);

  f.window.HideAllStatusImages();
  f.Click("StartCommuImage");
  // After 50 ms, a second update would have brought "Connection Fail" back; its absence shows the
  // click did nothing.
  QTest::qWait(50);
  QVERIFY(!f.Shows(Indicator::ConnectionFailImage));
}

void MainWindowTest::noSecondErrorBoxAfterAConversionError_data() {
  QTest::addColumn<UpdateAction>("action");
  QTest::newRow("a second click") << UpdateAction::Click;
  QTest::newRow("Return") << UpdateAction::ReturnKey;
  QTest::newRow("a screen reader's press") << UpdateAction::ScreenReaderPress;
}

// A port text that is no number ends the first click with the error box; the
// Update picture has then taken its one click, and nothing that acts as a
// click brings the box back or changes the window.
void MainWindowTest::noSecondErrorBoxAfterAConversionError() {
  QFETCH(UpdateAction, action);
  Fixture f;
  f.registry.AddKey(std::string(osdflash::kUsbEnumPath) + "\\" + osdflash::kDeviceKeyName + "\\1\\Device Parameters")
      .SetValue("PortName", "COM");
  MessageBoxes boxes;
  f.Click("StartCommuImage");
  // QTRY_COMPARE waits until the list holds exactly that one text, with the full stop added.
  QTRY_COMPARE(boxes.texts, QStringList{QStringLiteral("'' is not a valid integer value.")});
  QCOMPARE(int(f.window.session().UpdateEnabled), 0);

  QWidget* update = f.Control("StartCommuImage");
  // Each row reaches the Update picture by a different route: a mouse click, the Return key, or an
  // accessibility press action.
  switch (action) {
    case UpdateAction::Click: f.Click("StartCommuImage"); break;
    case UpdateAction::ReturnKey: QTest::keyClick(update, Qt::Key_Return); break;
    case UpdateAction::ScreenReaderPress:
      QAccessible::queryAccessibleInterface(update)->actionInterface()->doAction(
          QAccessibleActionInterface::pressAction());
      break;
  }
  // Long enough for the handler the action queued to run and show a box.
  QTest::qWait(300);
  // Still one box: none of the routes ran the handler a second time.
  QCOMPARE(boxes.texts.size(), 1);
  for (Indicator picture : kStatusPictures) QVERIFY2(!f.Shows(picture), osdflash::IndicatorName(picture));
  QVERIFY(!f.Shows(Indicator::RedLedImage));
  QVERIFY(!f.Shows(Indicator::GreenLedImage));
  QVERIFY(update->isVisible());
}

void MainWindowTest::systemTimerTickRunsTheWatchdog() {
  Fixture f;
  f.window.ShowStatus(Indicator::ProgrammingImage);
  f.window.SetLamp(Lamp::Green);
  f.window.SetVisible(Indicator::ImgProgressBar, true);
  auto* timer = f.window.findChild<QTimer*>(QStringLiteral("SystemTimer"));
  // A 1 ms interval lets the test avoid waiting 2 s for the first tick.
  timer->setInterval(1);  // no data frame acknowledged: the first tick trips the watchdog
  f.window.SetTimerEnabled(true);

  // After the watchdog trips: "Program Fail" and the red lamp are shown, the bar is hidden and the
  // timer is stopped.
  QTRY_VERIFY(f.Shows(Indicator::ProgramFailImage));
  QVERIFY(f.Shows(Indicator::RedLedImage));
  QVERIFY(!f.Shows(Indicator::ImgProgressBar));
  QVERIFY(!timer->isActive());
}

void MainWindowTest::minimizePictureMinimizes() {
  Fixture f;
  f.Click("MinimizeImage");
  // QTRY_VERIFY because the window system may apply the minimize later rather than during the
  // click.
  QTRY_VERIFY(f.window.isMinimized());
}

// QTEST_MAIN builds the application object and runs every private slot of MainWindowTest in order.
QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
