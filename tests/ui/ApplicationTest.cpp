/*
 * Checks the application layer: how the window title is derived from the program path, that error
 * texts end in a full stop, the icon sizes, and that exceptions thrown inside event handlers end
 * in a critical message box while the event loop keeps running. main renames argv[0] to "OsdFlash"
 * before it builds TApplication, so every box title the tests expect is "Osdflash".
 * DismissNextMessageBox polls on timers so that it can see boxes that run their own modal loop.
 */
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <stdexcept>
#include <string>
#include <vector>

#include "port/MemoryRegistry.h"
#include "port/PortNames.h"
#include "port/SerialKit.h"
#include "ui/Application.h"
#include "ui/ApplicationTitle.h"
#include "ui/ExceptionDisplay.h"
#include "ui/ProgramR8W.h"

namespace {

// Filled in by DismissNextMessageBox; seen stays false until a box was found, so tests can wait on
// it or check it afterwards.
struct ShownBox {
  bool seen = false;
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Waits for the next message box, notes what it shows and dismisses it, as
// the user would.
void DismissNextMessageBox(ShownBox& box, int tries_left = 500) {
  // Each attempt looks once after 10 ms and, if no message box is the active modal widget,
  // schedules the next attempt. With the default 500 tries it gives up after about 5 s and leaves
  // box.seen false. The lambda holds box by reference, so box must outlive the wait.
  QTimer::singleShot(10, [&box, tries_left] {
    auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!shown) {
      if (tries_left > 0) DismissNextMessageBox(box, tries_left - 1);
      return;
    }
    box = {true, shown->windowTitle(), shown->text(), shown->icon()};
    // Accepting the box ends its modal loop, so the code that showed it returns and carries on.
    shown->accept();
  });
}

// An object whose event handler fails.
class FailingReceiver : public QObject {
 public:
  bool event(QEvent* event) override {
    // Only QEvent::User throws. Every other event goes to QObject::event, so the object otherwise
    // behaves normally.
    if (event->type() == QEvent::User) throw std::runtime_error("the handler failed");
    return QObject::event(event);
  }
};

}  // namespace

class ApplicationTest : public QObject {
  Q_OBJECT

 private slots:
  void titleIsTheProgramNameInLowerCase_data();
  void titleIsTheProgramNameInLowerCase();
  void messageEndsInAFullStop_data();
  void messageEndsInAFullStop();
  void programIconHasThreeSizes();
  void conversionErrorInTheUpdateIsShownAndTheProgramRunsOn();
  void exceptionFromAnyEventHandlerIsShown();
};

void ApplicationTest::titleIsTheProgramNameInLowerCase_data() {
  QTest::addColumn<QString>("program");
  QTest::addColumn<QString>("title");
  // The folder and the last extension are dropped, and everything after the first letter is
  // lowered: "/opt/Osd.Flash.bin" loses ".bin" and becomes "Osd.flash", while "osdflash" keeps its
  // lower-case first letter.
  QTest::newRow("installed program") << "/usr/local/bin/OsdFlash"
                                     << "Osdflash";
  QTest::newRow("started from its folder") << "./OsdFlash"
                                           << "Osdflash";
  QTest::newRow("extension dropped") << "OSDFLASH.EXE"
                                     << "Osdflash";
  QTest::newRow("only the last extension") << "/opt/Osd.Flash.bin"
                                           << "Osd.flash";
  QTest::newRow("first letter kept as it is") << "osdflash"
                                              << "osdflash";
}

void ApplicationTest::titleIsTheProgramNameInLowerCase() {
  QFETCH(QString, program);
  QFETCH(QString, title);
  QCOMPARE(osdflash::ApplicationTitle(program), title);
}

void ApplicationTest::messageEndsInAFullStop_data() {
  QTest::addColumn<QString>("message");
  QTest::addColumn<QString>("shown");
  QTest::newRow("without one") << "'' is not a valid integer value"
                               << "'' is not a valid integer value.";
  QTest::newRow("already with one") << "Port busy."
                                    << "Port busy.";
  QTest::newRow("empty") << ""
                         << ".";
}

void ApplicationTest::messageEndsInAFullStop() {
  QFETCH(QString, message);
  QFETCH(QString, shown);
  // ExceptionText takes a C string, so the QString is converted to UTF-8 first.
  QCOMPARE(osdflash::ExceptionText(message.toUtf8().constData()), shown);
}

void ApplicationTest::programIconHasThreeSizes() {
  // The icon belongs to the TApplication that main builds before the tests run.
  const QList<QSize> sizes = QApplication::windowIcon().availableSizes();
  for (const int side : {16, 32, 48}) QVERIFY(sizes.contains(QSize(side, side)));
}

// A "PortName" that names no number fails the conversion inside the update's
// click handler: the user sees the error, and the window goes on working.
void ApplicationTest::conversionErrorInTheUpdateIsShownAndTheProgramRunsOn() {
  osdflash::SerialKit kit;
  osdflash::MemoryRegistry registry;
  // "COM" has nothing after the prefix, so the port number conversion gets the empty text '' and
  // fails.
  registry.AddKey(std::string(osdflash::kUsbEnumPath) + "\\" + osdflash::kDeviceKeyName + "\\1\\Device Parameters")
      .SetValue("PortName", "COM");
  osdflash::TProgramR8W window(kit, registry);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));

  ShownBox box;
  // The dismisser is armed before the click because the box is shown modally inside the click
  // handler, and only timers running in that box's loop can find it.
  DismissNextMessageBox(box);
  // The click is deferred with a zero timer so that it runs inside the exec() started below rather
  // than before the loop exists.
  QTimer::singleShot(0, [&window] {
    QTest::mouseClick(window.findChild<QWidget*>(QStringLiteral("StartCommuImage")), Qt::LeftButton);
  });
  QTimer::singleShot(0, [&window, &box] {
    // Once the box is gone, the close picture still works.
    QTimer* close_after_box = new QTimer(&window);
    // Polls every 10 ms and clicks the close picture only after the box was seen, which shows the
    // window still answers after the error.
    QObject::connect(close_after_box, &QTimer::timeout, [&window, &box, close_after_box] {
      if (!box.seen) return;
      close_after_box->stop();
      QTest::mouseClick(window.findChild<QWidget*>(QStringLiteral("CloseImage")), Qt::LeftButton);
    });
    close_after_box->start(10);
  });
  // If the window never closes, this guard makes exec() return 1 after 10 s, so the comparison
  // fails instead of the test hanging.
  QTimer stuck;
  QObject::connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  stuck.start(10000);
  QCOMPARE(QCoreApplication::exec(), 0);

  QVERIFY(box.seen);
  QCOMPARE(box.title, QStringLiteral("Osdflash"));
  QCOMPARE(box.text, QStringLiteral("'' is not a valid integer value."));
  QCOMPARE(box.icon, QMessageBox::Critical);
  // CloseRequested being set shows that the loop ended through the window's own close path.
  QCOMPARE(int(window.session().CloseRequested), 1);
}

void ApplicationTest::exceptionFromAnyEventHandlerIsShown() {
  FailingReceiver receiver;
  ShownBox box;
  DismissNextMessageBox(box);
  // The event is only queued; it is delivered inside the event loop that QTRY_VERIFY spins.
  QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
  bool ran_on = false;
  // ran_on becomes true only if the loop goes on dispatching after the handler has thrown.
  QTimer::singleShot(0, [&ran_on] { ran_on = true; });
  QTRY_VERIFY(ran_on && box.seen);
  QCOMPARE(box.title, QStringLiteral("Osdflash"));
  QCOMPARE(box.text, QStringLiteral("the handler failed."));
  QCOMPARE(box.icon, QMessageBox::Critical);
}

// Runs as the program does, under the program's own name, which the message
// boxes take their title from.
int main(int argc, char** argv) {
  // argv is copied so that argv[0] can point to another name without writing into the original
  // array. program_name, count and arguments must live until main returns, because the application
  // object keeps referring to them.
  std::vector<char*> arguments(argv, argv + argc);
  std::string program_name = "OsdFlash";
  arguments[0] = program_name.data();
  int count = argc;
  osdflash::TApplication application(count, arguments.data());
  ApplicationTest test;
  // qExec gets the same list, so the usual test options are still parsed.
  return QTest::qExec(&test, count, arguments.data());
}

#include "ApplicationTest.moc"
