#include "ui/ApplicationTitle.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

namespace osdflash {

QString ApplicationTitle(const QString& program_path) {
  QString name = QFileInfo(program_path).fileName();
  const qsizetype dot = name.lastIndexOf(u'.');
  if (dot > 0) name.truncate(dot);
  return name.left(1) + name.mid(1).toLower();
}

// The name the program was started by, as its error messages name it.
QString ApplicationTitle() {
  const QStringList arguments = QCoreApplication::arguments();
  const QString program =
      arguments.isEmpty() || arguments.front().isEmpty() ? QCoreApplication::applicationFilePath() : arguments.front();
  return ApplicationTitle(program);
}

}  // namespace osdflash
