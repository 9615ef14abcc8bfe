#include "ui/Application.h"

#include "ui/ExceptionDisplay.h"
#include "ui/ProgramIcon.h"

namespace osdflash {

// The desktop file name lets docks and task switchers match the window to the
// menu entry and show its icon (on Wayland it is the window's app id).
TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setWindowIcon(ProgramIcon());
  setDesktopFileName(QStringLiteral("osdflash"));
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& exception) {
    ShowException(exception);
    return false;
  }
}

}  // namespace osdflash
