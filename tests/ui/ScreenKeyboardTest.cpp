// The window program as a user at the keyboard meets it, on a real X server:
//   screen_keyboard_test ROW
// starts an Xvfb of its own, runs the window program (RunWindowProgram, as
// OsdFlash's main does, with the arguments a user gives) on platform xcb
// against the emulated transmitter, and presses keys through XTEST from
// another process (screen-recorder), which also grabs what the screen shows.
// Rows:
//   file-return-escape    OsdFlash FILE: Return starts the update, the
//                         transmitter receives FILE's image byte for byte
//                         (not the default file's), Escape then closes.
//   escape-mid-transfer   Escape during the transfer changes nothing: the
//                         update goes on to "Finished".
//   tab-focus-mark        Update has the focus and no mark at start; Tab
//                         moves a visible mark to Minimize, Close and back;
//                         Escape before any update closes, with nothing sent.
//   click-no-focus-mark   A mouse click on Update: no focus mark shows on
//                         any picture, also while the press effect hides
//                         Update and the focus goes elsewhere.

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/Frame.h"
#include "port/MemoryRegistry.h"
#include "port/SerialKit.h"
#include "tests/support/TempFolder.h"
#include "tests/ui/ScreenLook.h"
#include "tests/ui/XvfbServer.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/emulator/PacedClock.h"
#include "tools/imagefile/ImageFileWriter.h"
#include "ui/PictureControl.h"
#include "ui/ProgramR8W.h"
#include "ui/ProgressBarControl.h"
#include "ui/WindowProgram.h"
#include "update/Session.h"

using osdflash::Indicator;
using osdflash::TProgramR8W;
using osdflash::emulator::EmulatorOptions;

namespace {

constexpr int kPort = 7;
constexpr int kStepTimeoutMs = 60000;

// Steps run one after the other from the event loop (and from the pumps of
// an update that runs in it); a step returns true when it is done. A failed
// check ends the run with its reason.
class Script {
 public:
  using Step = std::function<bool()>;

  void Then(const char* what, Step step) { steps_.push_back({what, std::move(step)}); }

  void Start(TProgramR8W& window) {
    window_ = &window;
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(20);
    started_ = std::chrono::steady_clock::now();
  }

  void Fail(const std::string& why) {
    if (failure_.empty()) failure_ = why;
    timer_.stop();
    window_->close();
  }

  const std::string& Failure() const { return failure_; }
  bool Finished() const { return next_ == steps_.size(); }

 private:
  struct Named {
    const char* what;
    Step step;
  };

  // Once every step is done the window is to close: its event loop ends.
  void Poll() {
    if (polling_) return;
    polling_ = true;
    const auto now = std::chrono::steady_clock::now();
    if (now - started_ > std::chrono::milliseconds(kStepTimeoutMs)) {
      polling_ = false;
      Fail(next_ == steps_.size() ? std::string("the window stays open")
                                  : std::string("timed out waiting for: ") + steps_[next_].what);
      return;
    }
    if (next_ == steps_.size()) {
      polling_ = false;
      return;
    }
    if (steps_[next_].step()) {
      std::printf("done: %s\n", steps_[next_].what);
      ++next_;
      started_ = now;
    }
    polling_ = false;
  }

  std::vector<Named> steps_;
  size_t next_ = 0;
  QTimer timer_;
  TProgramR8W* window_ = nullptr;
  std::chrono::steady_clock::time_point started_;
  bool polling_ = false;
  std::string failure_;
};

// A key pressed and released through XTEST by another process.
void PressKey(const char* key) {
  const int status = QProcess::execute(QStringLiteral(OSDFLASH_SCREEN_RECORDER),
                                       {QStringLiteral("--key"), QLatin1String(key), QStringLiteral("--frames"),
                                        QStringLiteral("1"), QStringLiteral("0,0,1,1"), QStringLiteral("/dev/null")});
  if (status != 0) throw std::runtime_error(std::string("screen-recorder could not press ") + key);
}

// The window's area as the X server shows it, grabbed by another process.
QImage GrabWindow(const TProgramR8W& window, const std::filesystem::path& folder) {
  const QPoint origin = window.mapToGlobal(QPoint(0, 0));
  const QString file = QString::fromStdString((folder / "grab").string());
  const int status = QProcess::execute(
      QStringLiteral(OSDFLASH_SCREEN_RECORDER),
      {QStringLiteral("--frames"), QStringLiteral("1"),
       QStringLiteral("%1,%2,%3,%4").arg(origin.x()).arg(origin.y()).arg(window.width()).arg(window.height()), file});
  const auto frames = osdflash::testing::ReadScreenFrames(file);
  if (status != 0 || frames.empty()) throw std::runtime_error("screen-recorder could not grab the window");
  return frames.front().image;
}

struct Picture {
  const char* name;
  const char* artwork;
  QRect box;  // in the window
};
constexpr Picture kUpdate{"StartCommuImage", "update-button.svg", QRect(456, 263, 129, 29)};
constexpr Picture kMinimize{"MinimizeImage", "minimize.svg", QRect(556, 4, 27, 27)};
constexpr Picture kClose{"CloseImage", "close.svg", QRect(585, 4, 27, 27)};

// The share of the picture's artwork the grab does not show: near 0 when it
// is drawn untouched, clearly more with a focus mark on it. The grab's
// top-left corner lies at grab_origin in the window.
double Mismatch(const QImage& grab, const Picture& picture, QPoint grab_origin = {}) {
  return osdflash::testing::ArtworkMismatch(grab, picture.box.topLeft() - grab_origin,
                                            osdflash::testing::RenderArtwork(picture.artwork, picture.box.size()));
}
constexpr double kUntouched = 0.01;
// The mark's dotted frame covers at least a third of the picture's edge.
double MarkedAt(const Picture& picture) {
  const QSize size = picture.box.size();
  return 2.0 * (size.width() + size.height()) / 3 / (size.width() * size.height());
}

// The emulated transmitter and the registry that names it, with a working
// folder that holds the default image file and a Downloads folder with the
// user's own, a different image under another name.
struct Desk {
  explicit Desk(EmulatorOptions options)
      : own_image(osdflash::SampleFirmware(30000, 7)), device(Expecting(std::move(options), own_image)) {
    kit.MapPort(kPort, device.SlavePath());
    registry.AddKey("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_B6F2&PID_0005\\OSD0001\\Device Parameters")
        .SetValue("PortName", "COM7");
    std::filesystem::create_directory(home.Path() / "Downloads");
    own_file = (home.Path() / "Downloads" / "vtx firmware.bin").string();
    if (!osdflash::WriteImageFile(own_file, own_image) ||
        !osdflash::WriteImageFile((home.Path() / "OSDControllerImageFile_V1.3.bin").string(),
                                  osdflash::SampleFirmware(20000, 3))) {
      throw std::runtime_error("cannot write the image files");
    }
    std::filesystem::current_path(home.Path());
  }
  ~Desk() { std::filesystem::current_path("/"); }

  static EmulatorOptions Expecting(EmulatorOptions options, const std::vector<uint8_t>& image) {
    options.expected_image = image;
    return options;
  }

  std::vector<uint8_t> own_image;
  osdflash::testing::TempFolder home;
  std::string own_file;
  osdflash::emulator::DeviceEmulator device;
  osdflash::SerialKit kit;
  osdflash::MemoryRegistry registry;
};

bool Shows(TProgramR8W& window, Indicator indicator) {
  return window.findChild<QWidget*>(QLatin1String(osdflash::IndicatorName(indicator)))->isVisible();
}

// Runs the window program with the arguments given after the program name,
// and script's steps once the window is on screen. Returns the failure, or
// "" when every step passed and the program ended with 0.
std::string RunProgram(Desk& desk, std::vector<std::string> args, Script& script,
                       const std::function<void(TProgramR8W&)>& prepare = {}) {
  args.insert(args.begin(), {"OsdFlash", "-platform", "xcb"});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  const int status = osdflash::RunWindowProgram(argc, argv.data(), desk.kit, desk.registry, [&](TProgramR8W& window) {
    window.host().SetClock(osdflash::emulator::PacedClock::For({&desk.device}));
    if (prepare) prepare(window);
    script.Start(window);
  });
  if (!script.Failure().empty()) return script.Failure();
  if (!script.Finished()) return "the window closed before every step was done";
  if (status != 0) return "the program ended with " + std::to_string(status);
  return {};
}

std::string FileReturnEscape() {
  EmulatorOptions options;
  options.program_ms = 5;
  Desk desk(options);
  Script script;
  TProgramR8W* shown = nullptr;
  script.Then("the window has the keyboard's focus on Update", [&] {
    QWidget* focused = QApplication::focusWidget();
    return focused && focused->objectName() == QLatin1String("StartCommuImage");
  });
  script.Then("Return pressed", [&] {
    PressKey("Return");
    return true;
  });
  script.Then("\"Finished\"", [&] { return Shows(*shown, Indicator::FinishedImage); });
  script.Then("the transmitter has the user's file, byte for byte", [&] {
    const auto verdict = desk.device.WaitForVerdict(std::chrono::seconds(5));
    if (!verdict.Succeeded()) script.Fail("the transmitter says: " + verdict.Summary());
    return true;
  });
  script.Then("Escape pressed after the update", [&] {
    PressKey("Escape");
    return true;
  });
  return RunProgram(desk, {desk.own_file}, script, [&](TProgramR8W& window) {
    shown = &window;
    if (window.session().ImageFile != desk.own_file) script.Fail("the window flashes " + window.session().ImageFile);
  });
}

std::string EscapeMidTransfer() {
  EmulatorOptions options;
  options.program_ms = 60;
  Desk desk(options);
  Script script;
  TProgramR8W* shown = nullptr;
  size_t blocks_at_escape = 0;
  script.Then("Return pressed", [&] {
    PressKey("Return");
    return true;
  });
  script.Then("the transfer runs", [&] {
    return shown->UpdateRuns() && Shows(*shown, Indicator::ProgrammingImage) && shown->session().BlocksSent >= 3;
  });
  script.Then("Escape pressed during the transfer", [&] {
    blocks_at_escape = desk.device.HostFrames(osdflash::fcData).size();
    PressKey("Escape");
    return true;
  });
  script.Then("\"Finished\", the window still open", [&] {
    if (!shown->isVisible()) script.Fail("Escape closed the window during the transfer");
    return Shows(*shown, Indicator::FinishedImage);
  });
  script.Then("every block after the Escape sent", [&] {
    const auto verdict = desk.device.WaitForVerdict(std::chrono::seconds(5));
    if (!verdict.Succeeded()) script.Fail("the transmitter says: " + verdict.Summary());
    if (desk.device.HostFrames(osdflash::fcData).size() <= blocks_at_escape) script.Fail("no block after the Escape");
    return true;
  });
  script.Then("closed by its close picture's key", [&] {
    PressKey("Tab");
    PressKey("Tab");
    PressKey("Return");
    return true;
  });
  return RunProgram(desk, {"--", desk.own_file}, script, [&](TProgramR8W& window) { shown = &window; });
}

std::string TabFocusMark() {
  Desk desk({});
  Script script;
  TProgramR8W* shown = nullptr;
  auto marked_only = [&](const Picture* marked) {
    return [&, marked] {
      const QImage grab = GrabWindow(*shown, desk.home.Path());
      for (const Picture* picture : {&kUpdate, &kMinimize, &kClose}) {
        const double mismatch = Mismatch(grab, *picture);
        const bool wanted = picture == marked;
        if (wanted ? mismatch < MarkedAt(*picture) : mismatch > kUntouched) {
          std::printf("  %s: %.3f of its artwork differs\n", picture->name, mismatch);
          return false;
        }
      }
      return true;
    };
  };
  script.Then("no focus mark at start, every picture as drawn", marked_only(nullptr));
  script.Then("Tab pressed", [&] {
    PressKey("Tab");
    return true;
  });
  script.Then("the mark on Minimize alone", marked_only(&kMinimize));
  script.Then("Tab pressed", [&] {
    PressKey("Tab");
    return true;
  });
  script.Then("the mark on Close alone", marked_only(&kClose));
  script.Then("Tab pressed", [&] {
    PressKey("Tab");
    return true;
  });
  script.Then("the mark back on Update alone", marked_only(&kUpdate));
  script.Then("Escape pressed before any update", [&] {
    PressKey("Escape");
    return true;
  });
  const std::string failure = RunProgram(desk, {}, script, [&](TProgramR8W& window) { shown = &window; });
  if (failure.empty() && !desk.device.HostFrames().empty()) return "the transmitter got frames";
  return failure;
}

// The press effect hides Update, which has the focus, for 100 ms; the focus
// leaves it meanwhile. A mouse user must see no focus mark there, nor on
// Minimize, which Qt hands a hidden widget's focus to, as a Tab would.
std::string ClickNoFocusMark() {
  Desk desk({});
  Script script;
  TProgramR8W* shown = nullptr;
  // The window's right-hand part: Minimize, Close and the Update picture,
  // grabbed every 10 ms for 0.6 s from just before the click.
  const QRect recorded(450, 0, 174, 300);
  const QString recording = QString::fromStdString((desk.home.Path() / "recording").string());
  QProcess recorder;
  script.Then("Update clicked with the mouse, the screen recorded", [&] {
    const QPoint origin = shown->mapToGlobal(recorded.topLeft());
    const QPoint update = shown->mapToGlobal(kUpdate.box.center());
    recorder.start(
        QStringLiteral(OSDFLASH_SCREEN_RECORDER),
        {QStringLiteral("--click"), QStringLiteral("%1,%2").arg(update.x()).arg(update.y()), QStringLiteral("--period"),
         QStringLiteral("10"), QStringLiteral("--frames"), QStringLiteral("60"),
         QStringLiteral("%1,%2,%3,%4").arg(origin.x()).arg(origin.y()).arg(recorded.width()).arg(recorded.height()),
         recording});
    if (!recorder.waitForStarted(10000)) script.Fail("screen-recorder does not start");
    return true;
  });
  script.Then("the update ended", [&] { return shown->session().UpdateEnabled == 0 && !shown->UpdateRuns(); });
  script.Then("no focus mark in any grab, the press effect seen", [&] {
    // It has often ended already, in the event loop the update ran.
    if (recorder.state() != QProcess::NotRunning) recorder.waitForFinished(30000);
    if (recorder.state() != QProcess::NotRunning || recorder.exitCode() != 0) {
      script.Fail("screen-recorder failed: " + recorder.readAllStandardError().toStdString());
      return true;
    }
    long long click_ns = 0;
    if (std::sscanf(recorder.readAllStandardOutput().constData(), "click %lld", &click_ns) != 1) {
      script.Fail("screen-recorder did not click");
      return true;
    }
    const auto click = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(click_ns));
    const QRect face(kUpdate.box.topLeft() - recorded.topLeft(), kUpdate.box.size());
    int pressed = 0;
    for (const auto& frame : osdflash::testing::ReadScreenFrames(recording)) {
      const bool update_hidden = osdflash::testing::ColourShare(frame.image, face, qRgb(0, 0, 0), 16) >= 0.95;
      if (update_hidden) ++pressed;
      for (const Picture* picture : {&kUpdate, &kMinimize, &kClose}) {
        if (picture == &kUpdate && update_hidden) continue;
        const double mismatch = Mismatch(frame.image, *picture, recorded.topLeft());
        if (mismatch <= kUntouched) continue;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(frame.before - click).count();
        const QString kept = QDir::temp().filePath(QStringLiteral("osdflash-screen-click-%1ms.png").arg(ms));
        frame.image.save(kept);
        script.Fail(std::string(picture->name) + " shows a focus mark " + std::to_string(ms) + " ms after the click (" +
                    std::to_string(mismatch) + " of its artwork differs; kept as " + kept.toStdString() + ")");
        return true;
      }
    }
    if (pressed == 0) script.Fail("no grab caught the press effect");
    std::printf("  %d grabs in the press effect\n", pressed);
    return true;
  });
  script.Then("Escape pressed after the update", [&] {
    PressKey("Escape");
    return true;
  });
  return RunProgram(desk, {desk.own_file}, script, [&](TProgramR8W& window) { shown = &window; });
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::pair<std::string, std::function<std::string()>>> rows = {
      {"file-return-escape", FileReturnEscape},
      {"escape-mid-transfer", EscapeMidTransfer},
      {"tab-focus-mark", TabFocusMark},
      {"click-no-focus-mark", ClickNoFocusMark},
  };
  if (argc != 2) {
    std::fprintf(stderr, "usage: screen_keyboard_test ROW\n");
    return 2;
  }
  for (const auto& [name, run] : rows) {
    if (name != argv[1]) continue;
    try {
      osdflash::testing::XvfbServer server;
      qputenv("DISPLAY", server.Display().c_str());
      qunsetenv("QT_QPA_PLATFORM");
      qunsetenv("QT_SCALE_FACTOR");
      qunsetenv("WAYLAND_DISPLAY");
      const std::string failure = run();
      if (!failure.empty()) {
        std::fprintf(stderr, "FAIL %s: %s\n", name.c_str(), failure.c_str());
        return 1;
      }
      std::printf("PASS %s\n", name.c_str());
      return 0;
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "screen_keyboard_test %s: %s\n", name.c_str(), failure.what());
      return 1;
    }
  }
  std::fprintf(stderr, "screen_keyboard_test: no row %s\n", argv[1]);
  return 2;
}
