// A failure picture of the window carries, as its tooltip, what the user can
// do about the failure; nothing else about the window changes.

#include <QTest>
#include <QTimer>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "port/MemoryRegistry.h"
#include "port/SerialKit.h"
#include "port/SysfsRegistry.h"
#include "tests/port/SysfsFixture.h"
#include "tests/support/TempFolder.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/emulator/PacedClock.h"
#include "tools/imagefile/ImageFileWriter.h"
#include "ui/ProgramR8W.h"

using osdflash::Indicator;

namespace {

constexpr int kUpdateTimeoutMs = 10000;
constexpr const char* kWatchdogAdvice = "No answer for 2 s. The update goes on if it answers again. Keep the cable in.";

QWidget* Control(QWidget& window, Indicator indicator) {
  return window.findChild<QWidget*>(QLatin1String(osdflash::IndicatorName(indicator)));
}

void ClickUpdate(QWidget& window) {
  QTest::mouseClick(window.findChild<QWidget*>(QStringLiteral("StartCommuImage")), Qt::LeftButton);
}

}  // namespace

class FailureTooltipTest : public QObject {
  Q_OBJECT

 private slots:
  void noTransmitterOnUsb();
  void portThatIsGone();
  void tooltipFollowsTheWatchdog_data();
  void tooltipFollowsTheWatchdog();
};

// Discovery on a machine whose USB bus holds only another vendor's device.
void FailureTooltipTest::noTransmitterOnUsb() {
  osdflash::testing::SysfsFixture sysfs;
  osdflash::testing::SysfsFixture::UsbDevice other;
  other.vendor = "2e8a";
  other.product = "000a";
  sysfs.AddAcmTty(sysfs.AddUsbDevice(other), 0, "ttyACM0");
  osdflash::SerialKit kit;
  osdflash::SysfsRegistry registry(sysfs.Root().string());
  osdflash::TProgramR8W window(kit, registry);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));

  ClickUpdate(window);

  QWidget* picture = Control(window, Indicator::ConnectionFailImage);
  QTRY_VERIFY_WITH_TIMEOUT(picture->isVisible(), kUpdateTimeoutMs);
  QTRY_VERIFY_WITH_TIMEOUT(!picture->toolTip().isEmpty(), kUpdateTimeoutMs);
  QVERIFY2(picture->toolTip().startsWith(QStringLiteral("No transmitter on USB (no device B6F2:0005 is plugged in): "
                                                        "check the cable")),
           qPrintable(picture->toolTip()));
  // Update's tooltip names the image file instead (see window_file_test).
  for (int i = 0; i < osdflash::kIndicatorCount; ++i) {
    if (i != static_cast<int>(Indicator::ConnectionFailImage) && i != static_cast<int>(Indicator::StartCommuImage)) {
      QVERIFY2(Control(window, static_cast<Indicator>(i))->toolTip().isEmpty(),
               osdflash::IndicatorName(static_cast<Indicator>(i)));
    }
  }
  QVERIFY(Control(window, Indicator::RedLedImage)->isVisible());
}

// The registry names a port whose device node has gone.
void FailureTooltipTest::portThatIsGone() {
  const std::string gone = (std::filesystem::temp_directory_path() / "osdflash-no-such-port").string();
  osdflash::SerialKit kit;
  kit.MapPort(7, gone);
  osdflash::MemoryRegistry registry;
  registry.AddKey("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_B6F2&PID_0005\\OSD0001\\Device Parameters")
      .SetValue("PortName", "COM7");
  osdflash::TProgramR8W window(kit, registry);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));

  ClickUpdate(window);

  QWidget* picture = Control(window, Indicator::ConnectionFailImage);
  QTRY_COMPARE_WITH_TIMEOUT(picture->toolTip(),
                            QString::fromStdString(gone + " does not exist (any more): check the cable and plug the "
                                                          "transmitter in again. A new attempt needs OsdFlash started "
                                                          "again: Update takes one click per run."),
                            kUpdateTimeoutMs);
  QVERIFY(picture->isVisible());
}

void FailureTooltipTest::tooltipFollowsTheWatchdog_data() {
  QTest::addColumn<int>("acknowledged_blocks");  // -1: every one
  QTest::addColumn<int>("final_picture");
  QTest::addColumn<QString>("final_advice");  // the start of the final tooltip; empty for none
  QTest::newRow("the transfer goes on to Finished") << -1 << int(Indicator::FinishedImage) << QString();
  QTest::newRow("a data frame then goes unacknowledged")
      << 2 << int(Indicator::ProgramFailImage) << QStringLiteral("The transmitter on %1 stopped acknowledging");
}

// The transmitter stalls after its first block, for as long as it takes the
// watchdog to trip (two ticks of SystemTimer, fired by the test, as the
// window's timer fires them), then goes on: while "Programming Fail" shows for
// the stall, its tooltip says to wait; what the update ends in decides what
// is left.
void FailureTooltipTest::tooltipFollowsTheWatchdog() {
  QFETCH(int, acknowledged_blocks);
  QFETCH(int, final_picture);
  QFETCH(QString, final_advice);
  const std::vector<uint8_t> image = osdflash::SampleFirmware(5000);
  osdflash::emulator::EmulatorOptions options;
  options.expected_image = image;
  options.hold_after_blocks = 1;
  options.acknowledge_blocks = acknowledged_blocks;
  osdflash::emulator::DeviceEmulator device(options);
  osdflash::testing::TempFolder folder;
  osdflash::SerialKit kit;
  kit.MapPort(7, device.SlavePath());
  osdflash::MemoryRegistry registry;
  registry.AddKey("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_B6F2&PID_0005\\OSD0001\\Device Parameters")
      .SetValue("PortName", "COM7");
  osdflash::TProgramR8W window(kit, registry);
  window.host().SetClock(osdflash::emulator::PacedClock::For({&device}));
  window.session().ImageFile = (folder.Path() / "OSDControllerImageFile_V1.3.bin").string();
  QVERIFY(osdflash::WriteImageFile(window.session().ImageFile, image));
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));

  // The update runs inside the click's handler: look in from the pumps it runs.
  QWidget* program_fail = Control(window, Indicator::ProgramFailImage);
  QString during_stall;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (!during_stall.isEmpty() || !device.WaitUntilHolding(std::chrono::milliseconds(0))) return;
    window.SystemTimerTimer();
    window.SystemTimerTimer();
    if (program_fail->isVisible()) during_stall = program_fail->toolTip();
    device.Release();
  });
  watch.start(5);
  ClickUpdate(window);

  // The condition is looked at once the click's handler has returned.
  QWidget* last = Control(window, static_cast<Indicator>(final_picture));
  QTRY_VERIFY_WITH_TIMEOUT(last->isVisible(), 2 * kUpdateTimeoutMs);
  QCOMPARE(during_stall, QString::fromLatin1(kWatchdogAdvice));
  QCOMPARE(last->toolTip().isEmpty(), final_advice.isEmpty());
  if (!final_advice.isEmpty()) {
    QVERIFY2(last->toolTip().startsWith(final_advice.arg(QString::fromStdString(device.SlavePath()))),
             qPrintable(last->toolTip()));
  }
  for (int i = 0; i < osdflash::kIndicatorCount; ++i) {
    if (i == final_picture || i == static_cast<int>(Indicator::StartCommuImage)) continue;
    QVERIFY2(Control(window, static_cast<Indicator>(i))->toolTip().isEmpty(),
             osdflash::IndicatorName(static_cast<Indicator>(i)));
  }
}

QTEST_MAIN(FailureTooltipTest)
#include "FailureTooltipTest.moc"
