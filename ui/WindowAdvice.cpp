/*
 * Builds two texts the window shows: the advice after a failure, extended once the update's
 * handler has returned, and the Update picture's tooltip. The tooltip names the file a click
 * flashes, or why the update would refuse it.
 */
#include "ui/WindowAdvice.h"

#include <QDir>
#include <QFileInfo>

#include "update/Session.h"

namespace osdflash {
namespace {

const QString kGiveAFile = QStringLiteral(
    "To flash a file of another name or folder, open it with OsdFlash (in the file manager, or OsdFlash FILE), or "
    "drop it on the window before you click Update.");

}  // namespace

QString WindowAdvice(Indicator shown, const QString& advice, bool update_over) {
  // While the update still runs, or when the advice is empty, the advice is returned unchanged, so
  // an empty advice stays empty.
  if (!update_over || advice.isEmpty()) return advice;
  QString told = advice + QStringLiteral(" A new attempt needs OsdFlash started again: Update takes one click per run.");
  if (shown == Indicator::FileErrorImage) told += u' ' + kGiveAFile;
  return told;
}

QString UpdateTooltip(const QString& file, const ImagePreview& preview) {
  const QFileInfo info(file);
  const QString name = info.fileName();
  const QString folder = QDir::toNativeSeparators(info.absolutePath());
  if (!preview.accepted) {
    return QStringLiteral("Update would end in \"File Error\": %1 %2")
        .arg(QString::fromStdString(preview.refusal), kGiveAFile);
  }
  return QStringLiteral("Update flashes %1\nfrom %2\n%3 data bytes, %4 blocks of %5 bytes")
      .arg(name, folder)
      .arg(preview.data_bytes)
      .arg(preview.blocks)
      .arg(kBlockSize);
}

}  // namespace osdflash
