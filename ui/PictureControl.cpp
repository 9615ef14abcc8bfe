#include "ui/PictureControl.h"

#include <QMouseEvent>
#include <QPainter>

namespace osdflash {

PictureControl::PictureControl(const QString& artwork, QWidget* parent) : QWidget(parent), renderer_(artwork) {
  renderer_.setAspectRatioMode(Qt::IgnoreAspectRatio);
}

void PictureControl::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  renderer_.render(&painter, QRectF(rect()));
}

void PictureControl::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) pressed_ = true;
}

void PictureControl::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !pressed_) return;
  pressed_ = false;
  if (rect().contains(event->position().toPoint())) emit clicked();
}

}  // namespace osdflash
