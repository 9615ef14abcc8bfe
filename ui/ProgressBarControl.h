#pragma once

#include <QWidget>

namespace osdflash {

// The window's progress bar: a groove with a thin outline, filled from the
// left, in its palette's Base and Highlight colours. A step of the bar
// repaints at once only the columns whose fill changed, and since the bar
// paints every pixel of its box, nothing beneath it is painted.
class ProgressBarControl : public QWidget {
  Q_OBJECT

 public:
  explicit ProgressBarControl(QWidget* parent);

  int minimum() const { return minimum_; }
  int maximum() const { return maximum_; }
  int value() const { return value_; }

  void setRange(int minimum, int maximum);
  // A value past the range shows as the range's end.
  void setValue(int value);

 signals:
  void valueChanged(int value);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRect Groove() const;
  // How many columns of the groove are filled at value.
  int FilledWidth(int value) const;

  int minimum_ = 0;
  int maximum_ = 100;
  int value_ = 0;
};

}  // namespace osdflash
