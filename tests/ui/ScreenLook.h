#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>
#include <chrono>
#include <vector>

#include "update/StatusDisplay.h"

namespace osdflash::testing {

// One grab of screen-recorder: the pixels, and the monotonic clock just
// before and just after the X server was asked for them.
struct ScreenFrame {
  std::chrono::steady_clock::time_point before;
  std::chrono::steady_clock::time_point after;
  QImage image;
};

// Every grab in a file screen-recorder wrote; empty when it is unreadable.
std::vector<ScreenFrame> ReadScreenFrames(const QString& file);

// One of the window's pictures as it should look: its artwork ("title.svg",
// ...) rendered for a box of the given size in the window's layout, on a
// screen of the given device pixel ratio. The picture's pixels, one to one;
// at a fractional ratio its last row and column are only partly artwork.
QImage RenderArtwork(const char* artwork, QSize box, double ratio = 1);

// The share of the artwork's opaque pixels that screen does not show at
// `at`, allowing for small differences of shade: 0 when the artwork is
// drawn there exactly, 1 when nothing of it is.
double ArtworkMismatch(const QImage& screen, QPoint at, const QImage& artwork);

// The share of the pixels of screen in box that are colour, give or take
// tolerance in each channel: 1 when the whole box is that colour.
double ColourShare(const QImage& screen, const QRect& box, QRgb colour, int tolerance);

// How far the pixels of screen at `at` lie from reference, over its opaque
// pixels: the mean difference per colour channel (0..255), taken at the best
// of the placements up to one pixel off, since a fractional scale may place
// a picture half a pixel either way.
double MeanDifference(const QImage& screen, QPoint at, const QImage& reference);

// What the status line, the progress bar and the Update picture show in a
// grab of the window's lower part at scale 1, told by their pixels alone.
struct SeenWindow {
  static constexpr int kNoStatus = -1;
  static constexpr int kUnclear = -2;
  enum class Face { Drawn, Pressed, Unclear };
  enum class SeenLamp { None, Red, Green, Unclear };

  int status = kUnclear;  // an Indicator's number, kNoStatus or kUnclear
  SeenLamp lamp = SeenLamp::Unclear;
  bool bar_shown = false;
  int bar_filled = 0;  // filled pixels along the bar
  Face update = Face::Unclear;

  bool Shows(Indicator picture, SeenLamp seen_lamp) const {
    return status == static_cast<int>(picture) && lamp == seen_lamp;
  }
};

// Tells apart the states of grabs of the window's lower part. The grab's
// top-left corner lies at window coordinates (0, kGrabTop).
class WindowLook {
 public:
  static constexpr int kGrabTop = 224;
  static constexpr int kGrabHeight = 88;

  WindowLook();
  SeenWindow Read(const QImage& grab) const;

 private:
  struct Picture {
    int status;  // the Indicator's number
    QRect box;
    QImage artwork;
  };
  std::vector<Picture> statuses_;
  QImage red_lamp_;
  QImage green_lamp_;
  QImage update_face_;
  QImage title_line_;
  QImage title_lamp_;
};

const char* SeenLampName(SeenWindow::SeenLamp lamp);
QString Describe(const SeenWindow& seen);

}  // namespace osdflash::testing
