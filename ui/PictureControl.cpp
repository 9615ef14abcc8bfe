#include "ui/PictureControl.h"

#include <QFocusEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <cmath>

namespace osdflash {
namespace {

bool IsOpaque(const QImage& image) {
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(line[x]) != 255) return false;
    }
  }
  return true;
}

}  // namespace

PictureControl::PictureControl(const QString& artwork, QWidget* parent) : QWidget(parent), renderer_(artwork) {
  renderer_.setAspectRatioMode(Qt::IgnoreAspectRatio);
}

const QPixmap& PictureControl::Rendered() {
  const qreal ratio = devicePixelRatioF();
  if (size() == rendered_size_ && ratio == rendered_ratio_) return rendered_;
  // At a fractional ratio the last row and column are partly the picture's;
  // the widget's clip cuts off the rest.
  QImage image(static_cast<int>(std::ceil(width() * ratio)), static_cast<int>(std::ceil(height() * ratio)),
               QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  renderer_.render(&painter, QRectF(rect()));
  painter.end();
  // Artwork that covers its whole box spares painting what lies beneath.
  setAttribute(Qt::WA_OpaquePaintEvent, IsOpaque(image));
  rendered_ = QPixmap::fromImage(std::move(image));
  rendered_size_ = size();
  rendered_ratio_ = ratio;
  return rendered_;
}

// Copies only the exposed part, pixel for pixel.
void PictureControl::paintEvent(QPaintEvent* event) {
  const QPixmap& picture = Rendered();
  const QRect exposed = event->rect();
  const qreal ratio = picture.devicePixelRatio();
  QPainter painter(this);
  painter.drawPixmap(QPointF(exposed.topLeft()), picture,
                     QRectF(QPointF(exposed.topLeft()) * ratio, QSizeF(exposed.size()) * ratio));
  if (!ShowsFocusMark()) return;
  // Black under white dots: seen on the dark artwork and on a light one.
  const QRect mark = rect().adjusted(2, 2, -3, -3);
  painter.setPen(QPen(Qt::black, 1));
  painter.drawRect(mark);
  painter.setPen(QPen(Qt::white, 1, Qt::DotLine));
  painter.drawRect(mark);
}

void PictureControl::MakeButton(const QString& name) {
  role_ = Role::Button;
  setAccessibleName(name);
  setFocusPolicy(Qt::TabFocus);
}

void PictureControl::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) pressed_ = true;
}

void PictureControl::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !pressed_) return;
  pressed_ = false;
  if (rect().contains(event->position().toPoint())) emit clicked();
}

void PictureControl::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (focusPolicy() == Qt::NoFocus || (key != Qt::Key_Return && key != Qt::Key_Enter && key != Qt::Key_Space)) {
    // Tab and Escape go on to the window.
    QWidget::keyPressEvent(event);
    return;
  }
  if (!keyboard_in_use_) {
    keyboard_in_use_ = true;
    update();
  }
  if (!event->isAutoRepeat()) emit keyActivated();
}

void PictureControl::focusInEvent(QFocusEvent* event) {
  const Qt::FocusReason reason = event->reason();
  if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) keyboard_in_use_ = true;
  update();
  QWidget::focusInEvent(event);
}

// Once the keyboard is in use the mark stays, wherever the focus goes.
void PictureControl::focusOutEvent(QFocusEvent* event) {
  update();
  QWidget::focusOutEvent(event);
}

}  // namespace osdflash
