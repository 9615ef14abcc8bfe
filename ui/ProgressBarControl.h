#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

namespace osdflash {

// The window's progress bar: a groove with a thin outline, filled from the
// left, in its palette's Base and Highlight colours. A step of the bar
// repaints at once only the columns whose fill changed, and since the bar
// paints every pixel of its box, nothing beneath it is painted.
//
// Steps are painted at most kStepInterval apart: each paint costs a flush to
// the display server and wakes it, and on a fast transmitter the steps come
// faster than anyone reads a bar. A step that comes sooner is painted with a
// later one, and never more than kStepInterval after it came; the range's ends
// are painted at once.
class ProgressBarControl : public QWidget {
  Q_OBJECT

 public:
  explicit ProgressBarControl(QWidget* parent);

  int minimum() const { return minimum_; }
  int maximum() const { return maximum_; }
  int value() const { return value_; }

  static constexpr int kStepInterval = 100;  // ms

  void setRange(int minimum, int maximum);
  // A value past the range shows as the range's end.
  void setValue(int value);

 signals:
  void valueChanged(int value);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRect Groove() const;
  // Repaints the columns whose fill changed since the last step painted.
  void PaintStep();
  // How many columns of the groove are filled at value.
  int FilledWidth(int value) const;

  int minimum_ = 0;
  int maximum_ = 100;
  int value_ = 0;
  int painted_filled_ = 0;  // columns filled at the last step painted
  QElapsedTimer since_painted_;
  QTimer catch_up_;  // paints a step held back when no later step has in time
};

}  // namespace osdflash
