// The window as a screen reader meets it: run under dbus-run-session, the
// test starts an Xvfb of its own, runs the window on platform xcb with Qt's
// accessibility bridge on, against the emulated transmitter, and starts
// atspi-client.py, a real AT-SPI client in another process. The client
// finds the buttons, runs the update through Update's press action, follows
// the progress value and the announced statuses to "Finished", and closes
// the window through Close's press action. Here: the client's verdict, the
// window closed, and the transmitter's image intact.
//
// The test runs under the program's name, OsdFlash. The client hears the
// window named by its caption, "Velto OSD", while a taskbar labels it with
// the application's title, "Osdflash": its title as the X server holds it,
// read by xprop, another X client.

#include <QApplication>
#include <QProcess>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/ui/OwnXvfb.h"
#include "tests/ui/TransmitterWindow.h"
#include "tools/emulator/DeviceEmulator.h"

namespace {

constexpr int kTimeoutMs = 120000;

// The window's title properties as the X server holds them, as xprop prints them.
std::string TitleAsTheServerHoldsIt(WId window) {
  QProcess xprop;
  xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window), QStringLiteral("_NET_WM_NAME"),
                                        QStringLiteral("WM_NAME")});
  if (!xprop.waitForFinished(30000) || xprop.exitCode() != 0) throw std::runtime_error("xprop failed (x11-utils?)");
  return xprop.readAllStandardOutput().toStdString();
}

int Run() {
  osdflash::emulator::EmulatorOptions device;
  device.program_ms = 30;
  osdflash::testing::TransmitterWindow rig(device, 100000);
  // As the program does once its window is shown.
  rig.window.activateWindow();

  const std::string title = TitleAsTheServerHoldsIt(rig.window.winId());
  const std::string taskbar_label = "_NET_WM_NAME(UTF8_STRING) = \"Osdflash\"\nWM_NAME(STRING) = \"Osdflash\"\n";
  if (title != taskbar_label) throw std::runtime_error("the taskbar would show the window as\n" + title);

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
  // As the program is started, by the name its title comes from.
  std::vector<char*> arguments(argv, argv + argc);
  std::string program_name = "OsdFlash";
  arguments[0] = program_name.data();
  return osdflash::testing::RunOnOwnXvfb("screen_accessibility_test", argc, arguments.data(), [] {
    const int status = Run();
    std::printf("PASS\n");
    return status;
  });
}
