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
//
// A picture that acts as a button takes the keyboard focus (see
// MakeButton): Return, Enter and Space then activate it. Its focus mark, a
// dotted frame inside its edge, shows only once the keyboard is in use (Tab
// brought the focus, or a key activated it), as Windows hides focus marks
// until then: a window used with the mouse alone shows its artwork untouched.
class PictureControl : public QWidget {
  Q_OBJECT

 public:
  // What the picture is to a screen reader.
  enum class Role {
    Picture,  // artwork and nothing more
    Button,   // a push button, named by its accessible name
    Status,   // a status line, its text as its accessible name
  };

  PictureControl(const QString& artwork, QWidget* parent);

  bool HasArtwork() const { return renderer_.isValid(); }
  Role role() const { return role_; }
  void SetRole(Role role) { role_ = role; }
  // Takes the focus by Tab (a click leaves it where it is, as on the pictures
  // it stands for), and is a push button named name.
  void MakeButton(const QString& name);
  // Whether the focus mark is drawn now.
  bool ShowsFocusMark() const { return hasFocus() && keyboard_in_use_; }

  // What a click does, for a screen reader's press action.
  void Press() { emit clicked(); }

 signals:
  void clicked();
  // Return, Enter or Space while it has the focus.
  void keyActivated();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  const QPixmap& Rendered();

  QSvgRenderer renderer_;
  QPixmap rendered_;
  QSize rendered_size_;
  qreal rendered_ratio_ = 0;
  bool pressed_ = false;
  Role role_ = Role::Picture;
  bool keyboard_in_use_ = false;
};

}  // namespace osdflash
