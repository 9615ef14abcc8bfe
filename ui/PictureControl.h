#pragma once

#include <QPixmap>
#include <QSvgRenderer>
#include <QWidget>

namespace osdflash {

// A picture: SVG artwork stretched to fill its box, without keeping its
// proportions. A left-button press and release inside it is a click.
//
// The artwork is rendered once for the size and device pixel ratio on show,
// so a repaint copies pixels: on a screen of ratio 2 the picture is rendered
// at twice the size, as crisp as the screen allows.
class PictureControl : public QWidget {
  Q_OBJECT

 public:
  PictureControl(const QString& artwork, QWidget* parent);

  bool HasArtwork() const { return renderer_.isValid(); }

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  const QPixmap& Rendered();

  QSvgRenderer renderer_;
  QPixmap rendered_;
  QSize rendered_size_;
  qreal rendered_ratio_ = 0;
  bool pressed_ = false;
};

}  // namespace osdflash
