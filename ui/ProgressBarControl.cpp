#include "ui/ProgressBarControl.h"

#include <QAccessible>
#include <QPainter>
#include <algorithm>

namespace osdflash {

ProgressBarControl::ProgressBarControl(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent); }

void ProgressBarControl::setRange(int minimum, int maximum) {
  minimum_ = minimum;
  maximum_ = std::max(minimum, maximum);
  setValue(value_);
  update();
}

void ProgressBarControl::setValue(int value) {
  value = std::clamp(value, minimum_, maximum_);
  if (value == value_) return;
  const int was_filled = FilledWidth(value_);
  value_ = value;
  const int filled = FilledWidth(value_);
  // Painted at once rather than posted for the event loop: a step during an
  // update then wakes the loop for nothing, and the next pump sends it on.
  if (filled != was_filled) {
    const QRect groove = Groove();
    repaint(groove.left() + std::min(filled, was_filled), groove.top(), std::abs(filled - was_filled), groove.height());
  }
  QAccessibleValueChangeEvent told(this, value_);
  QAccessible::updateAccessibility(&told);
  emit valueChanged(value_);
}

QRect ProgressBarControl::Groove() const { return rect().adjusted(1, 1, -1, -1); }

int ProgressBarControl::FilledWidth(int value) const {
  const int span = maximum_ - minimum_;
  return span > 0 ? static_cast<int>(int64_t{Groove().width()} * (value - minimum_) / span) : 0;
}

void ProgressBarControl::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QColor base = palette().color(QPalette::Base);
  const QRect groove = Groove();
  painter.fillRect(rect(), base.lighter(250));
  painter.fillRect(groove, base);
  const int filled = FilledWidth(value_);
  if (filled <= 0) return;
  const QColor fill = palette().color(QPalette::Highlight);
  painter.fillRect(QRect(groove.topLeft(), QSize(filled, groove.height())), fill);
  // A lighter top edge gives the fill a little depth.
  painter.fillRect(QRect(groove.topLeft(), QSize(filled, 1)), fill.lighter(140));
}

}  // namespace osdflash
