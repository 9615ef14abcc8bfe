#include "ui/Application.h"

#include "ui/ExceptionDisplay.h"
#include "ui/ProgramIcon.h"

namespace osdflash {

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) { setWindowIcon(ProgramIcon()); }

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& exception) {
    ShowException(exception);
    return false;
  }
}

}  // namespace osdflash
