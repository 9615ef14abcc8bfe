// The window as a screen reader meets it: run under dbus-run-session, the
// test starts an Xvfb of its own, runs the window on platform xcb with Qt's
// accessibility bridge on, against the emulated transmitter, and starts
// atspi-client.py, a real AT-SPI client in another process. The client
// finds the buttons, runs the update through Update's press action, follows
// the progress value and the announced statuses to "Finished", and closes
// the window through Close's press action. Here: the client's verdict, the
// window closed, and the transmitter's image intact.

#include <QApplication>
#include <QProcess>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "tests/ui/OwnXvfb.h"
#include "tests/ui/TransmitterWindow.h"
#include "tools/emulator/DeviceEmulator.h"

namespace {

constexpr int kTimeoutMs = 120000;

int Run() {
  osdflash::emulator::EmulatorOptions device;
  device.program_ms = 30;
  osdflash::testing::TransmitterWindow rig(device, 100000);
  // As the program does once its window is shown.
  rig.window.activateWindow();

  QProcess client;
  client.setProcessChannelMode(QProcess::ForwardedChannels);
  QObject::connect(&client, &QProcess::finished, [] { QCoreApplication::exit(0); });
  client.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral(OSDFLASH_ATSPI_CLIENT), QCoreApplication::applicationName()});
  if (!client.waitForStarted(10000)) throw std::runtime_error("the AT-SPI client does not start (python3-pyatspi?)");
  QTimer stuck;
  QObject::connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  stuck.start(kTimeoutMs);
  if (QCoreApplication::exec() != 0) {
    client.kill();
    client.waitForFinished();
    throw std::runtime_error("the client did not finish in time");
  }
  // The window's close may end the event loop before the client has exited.
  if (!client.waitForFinished(30000)) throw std::runtime_error("the client did not finish after the window closed");
  if (client.exitStatus() != QProcess::NormalExit || client.exitCode() != 0) {
    throw std::runtime_error("the AT-SPI client failed");
  }
  // Close's press action went through the event loop the client's exit ended.
  QCoreApplication::processEvents();
  if (rig.window.isVisible() || rig.window.session().CloseRequested != 1) {
    throw std::runtime_error("Close's press action did not close the window");
  }
  const auto verdict = rig.device.WaitForVerdict(std::chrono::seconds(5));
  if (!verdict.Succeeded()) throw std::runtime_error("the transmitter says: " + verdict.Summary());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
    std::fprintf(stderr, "screen_accessibility_test: no D-Bus session: run it under dbus-run-session\n");
    return 1;
  }
  qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  return osdflash::testing::RunOnOwnXvfb("screen_accessibility_test", argc, argv, [] {
    const int status = Run();
    std::printf("PASS\n");
    return status;
  });
}
