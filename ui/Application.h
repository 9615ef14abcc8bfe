#pragma once

#include <QApplication>

namespace osdflash {

// The program's application object: carries the program icon, and shows an
// exception that escapes an event handler instead of ending the program.
class TApplication : public QApplication {
  Q_OBJECT

 public:
  TApplication(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace osdflash
