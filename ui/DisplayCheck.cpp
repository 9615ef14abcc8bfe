#include "ui/DisplayCheck.h"

#include <QtGlobal>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string_view>

namespace osdflash {
namespace {

bool Set(const char* variable) {
  const char* value = std::getenv(variable);
  return value && *value;
}

QtMessageHandler previous_handler = nullptr;

void ExitOnFatal(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    previous_handler(type, context, message);
    return;
  }
  // Qt's warnings before this one name the plugin and the display it tried.
  std::cerr << "OsdFlash: no display found that the window can open on: Qt could not start its platform plugin"
               " (see above).\n"
               "To flash without a window, use osdflash-cli (man osdflash-cli).\n";
  // Not exit(): this runs inside QApplication's constructor.
  std::_Exit(1);
}

}  // namespace

bool DisplayNamed(std::span<char* const> args) {
  if (Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM")) return true;
  // Qt reads its options with one dash or two.
  return std::ranges::any_of(args, [](std::string_view arg) {
    if (arg.starts_with("--")) arg.remove_prefix(1);
    return arg == "-platform" || arg == "-display";
  });
}

void ExitOnPlatformFailure() { previous_handler = qInstallMessageHandler(ExitOnFatal); }

void EndPlatformFailureExit() { qInstallMessageHandler(previous_handler); }

}  // namespace osdflash
