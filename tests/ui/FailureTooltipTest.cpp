// A failure picture of the window carries, as its tooltip, what the user can
// do about the failure; nothing else about the window changes.

#include <QTest>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "port/MemoryRegistry.h"
#include "port/SerialKit.h"
#include "port/SysfsRegistry.h"
#include "tests/port/SysfsFixture.h"
#include "ui/ProgramR8W.h"

using osdflash::Indicator;

namespace {

constexpr int kUpdateTimeoutMs = 10000;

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
  for (int i = 0; i < osdflash::kIndicatorCount; ++i) {
    if (i != static_cast<int>(Indicator::ConnectionFailImage)) {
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
                                                          "transmitter in again."),
                            kUpdateTimeoutMs);
  QVERIFY(picture->isVisible());
}

QTEST_MAIN(FailureTooltipTest)
#include "FailureTooltipTest.moc"
