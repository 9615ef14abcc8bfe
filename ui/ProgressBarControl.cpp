#include "ui/ProgressBarControl.h"

#include <QAccessible>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>

namespace osdflash {

ProgressBarControl::ProgressBarControl(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  catch_up_.setSingleShot(true);
  catch_up_.setInterval(kStepInterval);
  connect(&catch_up_, &QTimer::timeout, this, &ProgressBarControl::PaintStep);
}

void ProgressBarControl::setRange(int minimum, int maximum) {
  minimum_ = minimum;
  maximum_ = std::max(minimum, maximum);
  setValue(value_);
  update();
}

void ProgressBarControl::setValue(int value) {
  value = std::clamp(value, minimum_, maximum_);
  if (value == value_) return;
  value_ = value;
  const bool at_an_end = value_ == minimum_ || value_ == maximum_;
  if (at_an_end || !since_painted_.isValid() || since_painted_.elapsed() >= kStepInterval) {
    PaintStep();
  } else if (!catch_up_.isActive()) {
    catch_up_.start();
  }
  QAccessibleValueChangeEvent told(this, value_);
  QAccessible::updateAccessibility(&told);
  emit valueChanged(value_);
}

void ProgressBarControl::PaintStep() {
  catch_up_.stop();
  const int filled = FilledWidth(value_);
  if (filled == painted_filled_) return;
  // Painted at once rather than posted for the event loop: a step during an
  // update then wakes the loop for nothing, and the next pump sends it on.
  const QRect groove = Groove();
  repaint(groove.left() + std::min(filled, painted_filled_), groove.top(), std::abs(filled - painted_filled_),
          groove.height());
  painted_filled_ = filled;
  since_painted_.start();
}

QRect ProgressBarControl::Groove() const { return rect().adjusted(1, 1, -1, -1); }

int ProgressBarControl::FilledWidth(int value) const {
  const int span = maximum_ - minimum_;
  return span > 0 ? static_cast<int>(int64_t{Groove().width()} * (value - minimum_) / span) : 0;
}

void ProgressBarControl::paintEvent(QPaintEvent* event) {
  // A paint of the whole groove (shown, resized, a new range) shows the value as it is now.
  if (event->rect().contains(Groove())) painted_filled_ = FilledWidth(value_);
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
