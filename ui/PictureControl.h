#pragma once

#include <QSvgRenderer>
#include <QWidget>

namespace osdflash {

// A picture: SVG artwork stretched to fill its box, without keeping its
// proportions. A left-button press and release inside it is a click.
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
  QSvgRenderer renderer_;
  bool pressed_ = false;
};

}  // namespace osdflash
