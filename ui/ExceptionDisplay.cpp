/*
 * Turns an exception's message into a sentence and shows it in a modal critical box over the
 * active window.
 */
#include "ui/ExceptionDisplay.h"

#include <QApplication>
#include <QMessageBox>

#include "ui/ApplicationTitle.h"

namespace osdflash {

QString ExceptionText(const char* message) {
  QString text = QString::fromUtf8(message);
  // An empty message becomes a lone full stop.
  if (!text.endsWith(u'.')) text += u'.';
  return text;
}

void ShowException(const std::exception& exception) {
  QMessageBox::critical(QApplication::activeWindow(), ApplicationTitle(), ExceptionText(exception.what()));
}

}  // namespace osdflash
