/*
 * Renders the bundled SVG icon at 16, 32 and 48 pixels onto transparent backgrounds and gathers
 * the three pixmaps in one QIcon.
 */
#include "ui/ProgramIcon.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace osdflash {

QIcon ProgramIcon() {
  QSvgRenderer renderer(QStringLiteral(":/artwork/icon.svg"));
  QIcon icon;
  for (const int size : {16, 32, 48}) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter, QRectF(0, 0, size, size));
    // The painter is ended before the image is converted, so the pixmap holds the finished
    // drawing.
    painter.end();
    icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

}  // namespace osdflash
