#include "ui/ExceptionDisplay.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace osdflash {

QString ApplicationTitle(const QString& program_path) {
  QString name = QFileInfo(program_path).fileName();
  const qsizetype dot = name.lastIndexOf(u'.');
  if (dot > 0) name.truncate(dot);
  return name.left(1) + name.mid(1).toLower();
}

QString ExceptionText(const char* message) {
  QString text = QString::fromUtf8(message);
  if (!text.endsWith(u'.')) text += u'.';
  return text;
}

void ShowException(const std::exception& exception) {
  // The name the program was started by, as its error messages name it.
  const QStringList arguments = QCoreApplication::arguments();
  const QString program =
      arguments.isEmpty() || arguments.front().isEmpty() ? QCoreApplication::applicationFilePath() : arguments.front();
  QMessageBox::critical(QApplication::activeWindow(), ApplicationTitle(program), ExceptionText(exception.what()));
}

}  // namespace osdflash
