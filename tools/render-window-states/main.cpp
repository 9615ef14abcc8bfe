// Renders the program's window in each of its display states to PNG files,
// on the offscreen platform, so the window can be looked at without a screen.
//
//   render-window-states [--scale F] DIR            every state, as DIR/<state>.png
//   render-window-states [--scale F] FILE.png STATE one state
//
// --scale renders for a screen of F device pixels per pixel of the layout
// (as QT_SCALE_FACTOR does): at 2 the pictures are 1248 x 648.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "port/MemoryRegistry.h"
#include "port/SerialKit.h"
#include "ui/ProgramR8W.h"

namespace {

using osdflash::Indicator;
using osdflash::Lamp;
using osdflash::TProgramR8W;

struct DisplayState {
  const char* name;
  std::function<void(TProgramR8W&)> show;
};

std::function<void(TProgramR8W&)> Status(Indicator picture, Lamp lamp) {
  return [picture, lamp](TProgramR8W& window) {
    window.ShowStatus(picture);
    window.SetLamp(lamp);
  };
}

const std::vector<DisplayState>& DisplayStates() {
  static const std::vector<DisplayState> states = {
      {"initial", [](TProgramR8W&) {}},
      {"pressed",
       [](TProgramR8W& window) {
         window.SetUpdatePanelBlack();
         window.SetVisible(Indicator::StartCommuImage, false);
       }},
      {"connection-fail", Status(Indicator::ConnectionFailImage, Lamp::Red)},
      {"com-overflow",
       [](TProgramR8W& window) {
         window.ShowStatus(Indicator::COMOverImage);
         window.SetVisible(Indicator::Over200Image, true);
         window.SetLamp(Lamp::Red);
       }},
      {"file-error", Status(Indicator::FileErrorImage, Lamp::Red)},
      {"connected", Status(Indicator::ConnectedImage, Lamp::Green)},
      {"device-error", Status(Indicator::DeviceErrorImage, Lamp::Red)},
      {"commu-fail", Status(Indicator::CommuFailImage, Lamp::Red)},
      {"programming",
       [](TProgramR8W& window) {
         Status(Indicator::ProgrammingImage, Lamp::Green)(window);
         window.SetVisible(Indicator::ImgProgressBar, true);
         window.SetProgressPosition(66);
       }},
      {"program-fail", Status(Indicator::ProgramFailImage, Lamp::Red)},
      {"finished", Status(Indicator::FinishedImage, Lamp::Green)},
  };
  return states;
}

bool Render(const DisplayState& state, const QString& file) {
  osdflash::SerialKit kit;
  osdflash::MemoryRegistry registry;
  TProgramR8W window(kit, registry);
  window.show();
  state.show(window);
  QApplication::processEvents();
  if (!window.grab().save(file, "PNG")) {
    std::fprintf(stderr, "render-window-states: cannot write %s\n", qPrintable(file));
    return false;
  }
  std::printf("%s\n", qPrintable(file));
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: render-window-states [--scale F] DIR\n"
               "       render-window-states [--scale F] FILE.png STATE\nstates:");
  for (const DisplayState& state : DisplayStates()) std::fprintf(stderr, " %s", state.name);
  std::fprintf(stderr, "\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Pictures of the same size and look on any machine, with or without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qunsetenv("QT_SCALE_FACTOR");
  if (argc >= 3 && std::strcmp(argv[1], "--scale") == 0) {
    const double scale = std::atof(argv[2]);
    if (scale < 1 || scale > 8) return Usage();
    qputenv("QT_SCALE_FACTOR", argv[2]);
  }
  QApplication application(argc, argv);
  QStringList arguments = QApplication::arguments();
  if (arguments.size() >= 3 && arguments[1] == QLatin1String("--scale")) arguments.remove(1, 2);

  if (arguments.size() == 2) {
    const QString dir = arguments[1];
    if (!QDir().mkpath(dir)) {
      std::fprintf(stderr, "render-window-states: cannot create %s\n", qPrintable(dir));
      return 1;
    }
    for (const DisplayState& state : DisplayStates()) {
      if (!Render(state, QDir(dir).filePath(QLatin1String(state.name) + QStringLiteral(".png")))) return 1;
    }
    return 0;
  }
  if (arguments.size() == 3) {
    for (const DisplayState& state : DisplayStates()) {
      if (arguments[2] == QLatin1String(state.name)) return Render(state, arguments[1]) ? 0 : 1;
    }
  }
  return Usage();
}
