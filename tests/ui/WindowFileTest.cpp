// The user's own image file in the window: dropped on it, named in the
// Update picture's tooltip, and named with the way to give one in the
// "File Error" advice; and the words after any failure that a new attempt
// needs a new start. On the offscreen platform, against the emulated
// transmitter.

#include <QAccessible>
#include <QMimeData>
#include <QTest>
#include <QUrl>

#include <chrono>
#include <filesystem>
#include <string>

#include "link/Frame.h"
#include "tests/support/TempFolder.h"
#include "tests/ui/TransmitterWindow.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/imagefile/ImageFileWriter.h"
#include "ui/ImageFileArgument.h"
#include "ui/PlatformChoice.h"
#include "ui/ProgramR8W.h"

using osdflash::Indicator;
using osdflash::emulator::EmulatorOptions;

namespace {

// Same bound as in the update tests, for the waits on an ending picture.
constexpr int kUpdateTimeoutMs = 15000;
// Every ending failure's tooltip ends with this sentence, leading space included, so it follows
// the rest of the advice directly.
constexpr const char* kStartAgain = " A new attempt needs OsdFlash started again: Update takes one click per run.";

QWidget* Control(QWidget& window, const char* name) { return window.findChild<QWidget*>(QLatin1String(name)); }
// Finds an indicator by the object name IndicatorName gives it.
QWidget* Control(QWidget& window, Indicator indicator) { return Control(window, osdflash::IndicatorName(indicator)); }

// Drags urls onto the window and lets go, as a file manager's drop arrives;
// whether the window took it.
bool Drop(QWidget& window, const QList<QUrl>& urls) {
  // Both events point at this mime data; sendEvent delivers them at once, so it outlives them.
  QMimeData data;
  data.setUrls(urls);
  const QPoint at(300, 150);
  // The enter event comes first, as in a real drag; a window that refuses it never gets the drop.
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window, &enter);
  if (!enter.isAccepted()) return false;
  // The drop goes to the same point the enter named.
  QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window, &drop);
  // Accepted means the window's drop handler took the file.
  return drop.isAccepted();
}

QString AccessibleDescription(QWidget* widget) {
  // The Description text is what a screen reader reads for the widget.
  return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Description);
}

}  // namespace

class WindowFileTest : public QObject {
  Q_OBJECT

 private slots:
  void droppedFileIsFlashed();
  void dropIsRefused_data();
  void dropIsRefused();
  void fileErrorNamesThePathAndHowToGiveAFile();
  void everyEndingFailureSaysToStartAgain_data();
  void everyEndingFailureSaysToStartAgain();
  void fileArgument_data();
  void fileArgument();
  void platformChoice_data();
  void platformChoice();
};

// The transmitter expects the user's file, not the default one in the
// working folder: after the drop, the tooltip names it and Update flashes it.
void WindowFileTest::droppedFileIsFlashed() {
  EmulatorOptions device;
  device.program_ms = 5;
  // The rig's image is the one expected: it goes in the user's file, and
  // another image in the default one.
  osdflash::testing::TransmitterWindow rig(device, 5000, false);
  // The default file gets a different 20000-byte sample, so flashing it would fail the verdict;
  // only the dropped file holds rig.image.
  QVERIFY(osdflash::WriteImageFile(rig.window.session().ImageFile, osdflash::SampleFirmware(20000, 9)));
  const osdflash::testing::TempFolder downloads;
  // The name has a space, and the tooltip must still show it whole.
  const std::string file = (downloads.Path() / "vtx v2.bin").string();
  QVERIFY(osdflash::WriteImageFile(file, rig.image));

  QVERIFY(Drop(rig.window, {QUrl::fromLocalFile(QString::fromStdString(file))}));

  QCOMPARE(rig.window.session().ImageFile, file);
  // 5000 bytes in 2048-byte blocks is 3 blocks (2048 + 2048 + 904); the tooltip gives the file
  // name, then its folder.
  QCOMPARE(Control(rig.window, "StartCommuImage")->toolTip(),
           QStringLiteral("Update flashes vtx v2.bin\nfrom %1\n5000 data bytes, 3 blocks of 2048 bytes")
               .arg(QString::fromStdString(downloads.Path().string())));
  QTest::mouseClick(Control(rig.window, "StartCommuImage"), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(Control(rig.window, Indicator::FinishedImage)->isVisible(), kUpdateTimeoutMs);
  const auto verdict = rig.device.WaitForVerdict(std::chrono::seconds(5));
  // The emulator expects rig.image, so success shows the dropped file was flashed, not the default
  // one.
  QVERIFY2(verdict.Succeeded(), verdict.Summary().c_str());
}

void WindowFileTest::dropIsRefused_data() {
  QTest::addColumn<QString>("what");
  QTest::addColumn<bool>("after_the_update");
  QTest::newRow("two files") << QStringLiteral("two") << false;
  QTest::newRow("a web address") << QStringLiteral("web") << false;
  // One local file, but dropped after the update has finished.
  QTest::newRow("a file after the update") << QStringLiteral("one") << true;
}

// The file to flash changes only by one local file, and only before the click.
void WindowFileTest::dropIsRefused() {
  QFETCH(QString, what);
  QFETCH(bool, after_the_update);
  EmulatorOptions device;
  // 1 ms per block keeps the update in the after_the_update row short.
  device.program_ms = 1;
  osdflash::testing::TransmitterWindow rig(device, 3000);
  const std::string before = rig.window.session().ImageFile;
  if (after_the_update) {
    QTest::mouseClick(Control(rig.window, "StartCommuImage"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(Control(rig.window, Indicator::FinishedImage)->isVisible(), kUpdateTimeoutMs);
  }
  const QUrl local = QUrl::fromLocalFile(QStringLiteral("/tmp/other.bin"));
  // "two" gives the same file twice, so even one file named twice is refused.
  const QList<QUrl> urls = what == QLatin1String("two")   ? QList<QUrl>{local, local}
                           : what == QLatin1String("web") ? QList<QUrl>{QUrl(QStringLiteral("https://x.example/a.bin"))}
                                                          : QList<QUrl>{local};
  QVERIFY(!Drop(rig.window, urls));
  // A refused drop leaves the image file as it was.
  QCOMPARE(rig.window.session().ImageFile, before);
}

// A file the user named that is not there: "File Error" with the whole path,
// a new start, and the ways to give a file; a screen reader reads the same.
void WindowFileTest::fileErrorNamesThePathAndHowToGiveAFile() {
  // Default options; the transmitter is never reached, as line-by-line checks below show no start
  // frame.
  osdflash::testing::TransmitterWindow rig({}, 3000);
  const std::string missing = (rig.folder.Path() / "Downloads" / "vtx.bin").string();
  // A path in the rig's temp folder that was never created.
  rig.window.SetImageFile(missing);
  QWidget* update = Control(rig.window, "StartCommuImage");
  // Before any click, the Update tooltip already warns of File Error and gives the whole missing
  // path.
  QVERIFY2(update->toolTip().startsWith(
               QStringLiteral("Update would end in \"File Error\": %1 not found.").arg(QString::fromStdString(missing))),
           qPrintable(update->toolTip()));

  QTest::mouseClick(update, Qt::LeftButton);

  QWidget* picture = Control(rig.window, Indicator::FileErrorImage);
  QTRY_VERIFY_WITH_TIMEOUT(picture->isVisible(), kUpdateTimeoutMs);
  // The tooltip is waited on separately from the picture's visibility.
  QTRY_VERIFY_WITH_TIMEOUT(!picture->toolTip().isEmpty(), kUpdateTimeoutMs);
  QCOMPARE(picture->toolTip(),
           QString::fromStdString(missing) + QStringLiteral(" not found.") + QLatin1String(kStartAgain) +
               QStringLiteral(" To flash a file of another name or folder, open it with OsdFlash (in the file "
                              "manager, or OsdFlash FILE), or drop it on the window before you click Update."));
  QCOMPARE(AccessibleDescription(picture), picture->toolTip());
  // The accessible name is the picture's label, and the description is its advice.
  QCOMPARE(QAccessible::queryAccessibleInterface(picture)->text(QAccessible::Name), QStringLiteral("File Error"));
  // The file check comes first: no start frame reaches the transmitter.
  QVERIFY(rig.device.HostFrames(osdflash::fcStart).empty());
}

void WindowFileTest::everyEndingFailureSaysToStartAgain_data() {
  // QTest::addColumn with EmulatorOptions relies on it being a registered Qt metatype.
  QTest::addColumn<EmulatorOptions>("device");
  QTest::addColumn<int>("picture");
  // Each option set is one fault: no answer at all, no answer to the start, no answer to the image
  // size, or one block acknowledged and no more.
  EmulatorOptions silent;
  silent.silent = true;
  EmulatorOptions start_unanswered;
  start_unanswered.ignored_commands = {osdflash::fcStart};
  EmulatorOptions size_unanswered;
  size_unanswered.ignored_commands = {osdflash::fcImageSize};
  EmulatorOptions stops_acknowledging;
  stops_acknowledging.acknowledge_blocks = 1;
  QTest::newRow("Connection Fail") << silent << int(Indicator::ConnectionFailImage);
  QTest::newRow("Device Error") << start_unanswered << int(Indicator::DeviceErrorImage);
  QTest::newRow("Commu. Fail") << size_unanswered << int(Indicator::CommuFailImage);
  QTest::newRow("Programming Fail") << stops_acknowledging << int(Indicator::ProgramFailImage);
}

void WindowFileTest::everyEndingFailureSaysToStartAgain() {
  QFETCH(EmulatorOptions, device);
  QFETCH(int, picture);
  osdflash::testing::TransmitterWindow rig(device, 20000);
  QTest::mouseClick(Control(rig.window, "StartCommuImage"), Qt::LeftButton);
  QWidget* shown = Control(rig.window, static_cast<Indicator>(picture));
  // Waits for the picture and for the update to have stopped, so the tooltip read next is its
  // last.
  QTRY_VERIFY_WITH_TIMEOUT(shown->isVisible() && !rig.window.UpdateRuns(), kUpdateTimeoutMs);
  // Each ending failure's advice ends with kStartAgain.
  QVERIFY2(shown->toolTip().endsWith(QLatin1String(kStartAgain)), qPrintable(shown->toolTip()));
  QCOMPARE(AccessibleDescription(shown), shown->toolTip());
}

void WindowFileTest::fileArgument_data() {
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<QString>("path");  // <cwd> stands for the working folder
  QTest::addColumn<QString>("error");
  // No arguments give an empty path and no error.
  QTest::newRow("none: the default") << QStringList{} << QString() << QString();
  // A relative name is made absolute against the working folder, with its ".." folded away.
  QTest::newRow("a relative name") << QStringList{QStringLiteral("Downloads/../Downloads/vtx.bin")}
                                   << QStringLiteral("<cwd>/Downloads/vtx.bin") << QString();
  QTest::newRow("an absolute name") << QStringList{QStringLiteral("/home/me/vtx.bin")}
                                    << QStringLiteral("/home/me/vtx.bin") << QString();
  // After --, a word starting with a dash is a file, not an option.
  QTest::newRow("after --, a name with a dash")
      << QStringList{QStringLiteral("--"), QStringLiteral("-vtx.bin")} << QStringLiteral("<cwd>/-vtx.bin") << QString();
  // An unknown option or two names give an error and no path; the second error names the count.
  QTest::newRow("an unknown option") << QStringList{QStringLiteral("--flash")} << QString()
                                     << QStringLiteral("unknown option --flash");
  QTest::newRow("two files") << QStringList{QStringLiteral("a.bin"), QStringLiteral("b.bin")} << QString()
                             << QStringLiteral("one image file at a time, not 2");
}

void WindowFileTest::fileArgument() {
  QFETCH(QStringList, args);
  QFETCH(QString, path);
  QFETCH(QString, error);
  std::vector<QByteArray> bytes;
  // argv holds only the arguments, with no program name before them.
  std::vector<char*> argv;
  for (const QString& arg : args) bytes.push_back(arg.toLocal8Bit());
  // Filled once bytes is complete, so every pointer is taken from its final QByteArray.
  for (QByteArray& arg : bytes) argv.push_back(arg.data());
  const osdflash::ImageFileArgument argument(argv);
  // <cwd> becomes the working folder at run time.
  path.replace(QStringLiteral("<cwd>"), QString::fromStdString(std::filesystem::current_path().string()));
  QCOMPARE(QString::fromStdString(argument.Path()), path);
  QCOMPARE(QString::fromStdString(argument.Error()), error);
}

void WindowFileTest::platformChoice_data() {
  QTest::addColumn<QString>("wayland_display");
  QTest::addColumn<QString>("session_type");
  QTest::addColumn<QString>("qt_qpa_platform");  // "-" for unset
  QTest::addColumn<QString>("chosen");           // "" for Qt's own choice
  // In a Wayland session, known from either variable, with no QT_QPA_PLATFORM, the choice is xcb
  // first with wayland after it.
  QTest::newRow("Wayland session: XWayland first") << "wayland-0"
                                                   << "wayland"
                                                   << "-"
                                                   << "xcb;wayland";
  QTest::newRow("WAYLAND_DISPLAY alone") << "wayland-0"
                                         << ""
                                         << "-"
                                         << "xcb;wayland";
  // A QT_QPA_PLATFORM the user set wins, so nothing is chosen.
  QTest::newRow("the user's platform") << "wayland-0"
                                       << "wayland"
                                       << "wayland"
                                       << "";
  QTest::newRow("an empty QT_QPA_PLATFORM is none") << "wayland-0"
                                                    << ""
                                                    << ""
                                                    << "xcb;wayland";
  // An X11 session makes no choice, leaving it to Qt.
  QTest::newRow("an X11 session") << ""
                                  << "x11"
                                  << "-"
                                  << "";
}

void WindowFileTest::platformChoice() {
  QFETCH(QString, wayland_display);
  QFETCH(QString, session_type);
  QFETCH(QString, qt_qpa_platform);
  QFETCH(QString, chosen);
  // These byte arrays outlive each use of the lambda, which returns pointers into them.
  const QByteArray display = wayland_display.toLatin1();
  const QByteArray session = session_type.toLatin1();
  const QByteArray platform = qt_qpa_platform.toLatin1();
  // Answers as getenv would: an empty display or session is unset, but QT_QPA_PLATFORM is unset
  // only as "-", so an empty one gives "".
  const auto environment = [&](const char* name) -> const char* {
    if (std::string_view(name) == "WAYLAND_DISPLAY") return display.isEmpty() ? nullptr : display.constData();
    if (std::string_view(name) == "XDG_SESSION_TYPE") return session.isEmpty() ? nullptr : session.constData();
    if (std::string_view(name) == "QT_QPA_PLATFORM") return platform == "-" ? nullptr : platform.constData();
    return nullptr;
  };
  // PreferredPlatform gets this lookup, not the real environment, so the rows do not depend on the
  // machine running them.
  QCOMPARE(QString::fromStdString(osdflash::PreferredPlatform(environment)), chosen);
}

QTEST_MAIN(WindowFileTest)
#include "WindowFileTest.moc"
