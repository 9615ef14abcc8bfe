/*
 * Reads a grabbed window back into what a user would see: the status picture, the lamp, the
 * progress bar and the Update face. Each is found by comparing the grab with the same SVG artwork
 * rendered at the box the layout gives it. RenderArtwork makes those references, and
 * ArtworkMismatch and ColourShare score a region of the grab. WindowLook renders its references
 * once in its constructor, so each Read only compares. ReadScreenFrames parses the screen
 * recorder's frame file.
 */
#include "tests/ui/ScreenLook.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace osdflash::testing {
namespace {

// Antialiased edges come out a shade apart from one drawing to the next.
constexpr int kShadeTolerance = 40;
// A picture is on show when nearly all its pixels are.
constexpr double kShownMismatch = 0.03;

// A status picture, its artwork file and its box in window coordinates.
struct Placed {
  Indicator picture;
  const char* artwork;
  QRect box;
};

// Where the window's layout puts each status picture.
constexpr Placed kStatusPictures[] = {
    {Indicator::ConnectionFailImage, "status-connection-fail.svg", QRect(39, 286, 122, 20)},
    {Indicator::COMOverImage, "status-com-over.svg", QRect(23, 286, 131, 20)},
    {Indicator::FileErrorImage, "status-file-error.svg", QRect(39, 286, 72, 20)},
    {Indicator::DeviceErrorImage, "status-device-error.svg", QRect(39, 286, 98, 20)},
    {Indicator::CommuFailImage, "status-commu-fail.svg", QRect(39, 286, 98, 20)},
    {Indicator::ProgramFailImage, "status-program-fail.svg", QRect(39, 286, 124, 22)},
    {Indicator::Over200Image, "status-over-200.svg", QRect(39, 267, 79, 20)},
    {Indicator::ProgrammingImage, "status-programming.svg", QRect(39, 286, 124, 21)},
    {Indicator::ConnectedImage, "status-connected.svg", QRect(55, 286, 92, 20)},
    {Indicator::FinishedImage, "status-finished.svg", QRect(23, 286, 72, 20)},
};
// A status picture whose box contains this one hides the lamp.
constexpr QRect kLampBox(23, 288, 16, 16);
// The status line beside the lamp, where the title picture shows when no
// status picture does.
constexpr QRect kStatusLine(40, 286, 124, 22);
constexpr QRect kUpdateFace(456, 263, 129, 29);
// The middle row of the progress bar, inside its frame.
constexpr int kBarRow = 232;
// The bar's columns, both ends included: 343 of them.
constexpr int kBarLeft = 138;
constexpr int kBarRight = 480;
constexpr QRgb kBarGroove = qRgb(0x20, 0x23, 0x28);

// The grab starts WindowLook::kGrabTop rows below the window's top, so a window point moves up by
// that much.
QPoint InGrab(QPoint window_point) { return window_point - QPoint(0, WindowLook::kGrabTop); }

// Each colour channel must lie within tolerance; alpha is not compared.
bool Near(QRgb a, QRgb b, int tolerance) {
  return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
         std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

}  // namespace

// Each record holds two int64 nanosecond stamps, a uint32 width and height, then width*height
// 4-byte pixels read straight into an RGB32 image. Reading stops at the first short read, so a
// cut-off last frame is dropped, and a file that cannot be opened gives no frames.
std::vector<ScreenFrame> ReadScreenFrames(const QString& file) {
  QFile in(file);
  std::vector<ScreenFrame> frames;
  if (!in.open(QIODevice::ReadOnly)) return frames;
  for (;;) {
    int64_t stamps[2];
    uint32_t size[2];
    if (in.read(reinterpret_cast<char*>(stamps), sizeof stamps) != sizeof stamps) break;
    if (in.read(reinterpret_cast<char*>(size), sizeof size) != sizeof size) break;
    QImage image(static_cast<int>(size[0]), static_cast<int>(size[1]), QImage::Format_RGB32);
    const qint64 bytes = qint64{4} * size[0] * size[1];
    if (in.read(reinterpret_cast<char*>(image.bits()), bytes) != bytes) break;
    using Clock = std::chrono::steady_clock;
    frames.push_back({Clock::time_point(std::chrono::nanoseconds(stamps[0])),
                      Clock::time_point(std::chrono::nanoseconds(stamps[1])), std::move(image)});
  }
  return frames;
}

// Renders at ratio times the box, rounded up, and stretches the artwork to fill it; e.g. a 16x16
// box at ratio 1.5 gives a 24x24 image.
QImage RenderArtwork(const char* artwork, QSize box, double ratio) {
  QImage image(static_cast<int>(std::ceil(box.width() * ratio)), static_cast<int>(std::ceil(box.height() * ratio)),
               QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  image.setDevicePixelRatio(ratio);
  QSvgRenderer renderer(QStringLiteral(":/artwork/") + QLatin1String(artwork));
  renderer.setAspectRatioMode(Qt::IgnoreAspectRatio);
  QPainter painter(&image);
  renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(box)));
  painter.end();
  // Reset so that pixel() and copy() work in plain pixels, as on a grab.
  image.setDevicePixelRatio(1);
  return image;
}

// Only the artwork's fully opaque pixels count, so antialiased edges never do. An opaque pixel
// that is off the screen or not Near its colour is missing. For example, 3 missing of 100 give
// 0.03, which is still within kShownMismatch. Artwork with no opaque pixel scores 1.0.
double ArtworkMismatch(const QImage& screen, QPoint at, const QImage& artwork) {
  int opaque = 0;
  int missing = 0;
  for (int y = 0; y < artwork.height(); ++y) {
    for (int x = 0; x < artwork.width(); ++x) {
      const QRgb want = artwork.pixel(x, y);
      if (qAlpha(want) != 255) continue;
      ++opaque;
      const QPoint on_screen = at + QPoint(x, y);
      if (!screen.rect().contains(on_screen) || !Near(screen.pixel(on_screen), want, kShadeTolerance)) ++missing;
    }
  }
  return opaque > 0 ? double(missing) / opaque : 1.0;
}

// Divides by the whole box's area, so pixels off the screen lower the share; an empty box gives 0.
double ColourShare(const QImage& screen, const QRect& box, QRgb colour, int tolerance) {
  int matching = 0;
  for (int y = box.top(); y <= box.bottom(); ++y) {
    for (int x = box.left(); x <= box.right(); ++x) {
      if (screen.rect().contains(x, y) && Near(screen.pixel(x, y), colour, tolerance)) ++matching;
    }
  }
  return box.isEmpty() ? 0.0 : double(matching) / (box.width() * box.height());
}

// Tries the reference at each of the nine one-pixel shifts around at and keeps the lowest mean
// per-channel difference. It returns 255 when no shift counts a pixel.
double MeanDifference(const QImage& screen, QPoint at, const QImage& reference) {
  double best = 255;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      int64_t total = 0;
      int64_t counted = 0;
      for (int y = 0; y < reference.height(); ++y) {
        for (int x = 0; x < reference.width(); ++x) {
          const QRgb want = reference.pixel(x, y);
          const QPoint on_screen = at + QPoint(x + dx, y + dy);
          if (qAlpha(want) != 255 || !screen.rect().contains(on_screen)) continue;
          const QRgb got = screen.pixel(on_screen);
          total += std::abs(qRed(got) - qRed(want)) + std::abs(qGreen(got) - qGreen(want)) +
                   std::abs(qBlue(got) - qBlue(want));
          counted += 3;
        }
      }
      if (counted > 0) best = std::min(best, double(total) / counted);
    }
  }
  return best;
}

WindowLook::WindowLook() {
  for (const Placed& placed : kStatusPictures) {
    statuses_.push_back(
        {static_cast<int>(placed.picture), placed.box, RenderArtwork(placed.artwork, placed.box.size())});
  }
  red_lamp_ = RenderArtwork("lamp-red.svg", kLampBox.size());
  green_lamp_ = RenderArtwork("lamp-green.svg", kLampBox.size());
  update_face_ = RenderArtwork("update-button.svg", kUpdateFace.size());
  // Rendered at the whole window's size and then cropped, so its pieces line up with the status
  // line and the lamp box.
  const QImage title = RenderArtwork("title.svg", QSize(624, 324));
  title_line_ = title.copy(kStatusLine);
  title_lamp_ = title.copy(kLampBox);
}

// Every status picture but Over200Image is tested. More than one on show is unclear, and none with
// the title's status line on show is no status. Otherwise status keeps SeenWindow's starting
// value.
SeenWindow WindowLook::Read(const QImage& grab) const {
  SeenWindow seen;
  bool lamp_covered = false;
  int shown = 0;
  for (const Picture& picture : statuses_) {
    if (picture.status == static_cast<int>(Indicator::Over200Image)) continue;
    if (ArtworkMismatch(grab, InGrab(picture.box.topLeft()), picture.artwork) > kShownMismatch) continue;
    ++shown;
    seen.status = picture.status;
    // Taken from the last picture found; pictures placed at x 23, such as FinishedImage, contain
    // the lamp box.
    lamp_covered = picture.box.contains(kLampBox);
  }
  if (shown > 1) {
    seen.status = SeenWindow::kUnclear;
  } else if (shown == 0 && ArtworkMismatch(grab, InGrab(kStatusLine.topLeft()), title_line_) <= kShownMismatch) {
    seen.status = SeenWindow::kNoStatus;
  }

  using SeenLamp = SeenWindow::SeenLamp;
  const QPoint lamp_at = InGrab(kLampBox.topLeft());
  // A lamp that matches none of the three references keeps SeenWindow's starting value.
  if (lamp_covered) {
    seen.lamp = SeenLamp::None;
  } else if (ArtworkMismatch(grab, lamp_at, red_lamp_) <= kShownMismatch) {
    seen.lamp = SeenLamp::Red;
  } else if (ArtworkMismatch(grab, lamp_at, green_lamp_) <= kShownMismatch) {
    seen.lamp = SeenLamp::Green;
  } else if (ArtworkMismatch(grab, lamp_at, title_lamp_) <= kShownMismatch) {
    seen.lamp = SeenLamp::None;
  }

  int groove = 0;
  for (int x = kBarLeft; x <= kBarRight; ++x) {
    const QRgb pixel = grab.pixel(InGrab(QPoint(x, kBarRow)));
    // Fill is strongly blue: blue is at least 180 and at least 100 above red.
    if (qBlue(pixel) >= 180 && qBlue(pixel) - qRed(pixel) >= 100) {
      ++seen.bar_filled;
    } else if (Near(pixel, kBarGroove, 10)) {
      ++groove;
    }
  }
  // At least 308 of the 343 columns must be fill or groove; otherwise the bar counts as hidden,
  // with a fill of 0.
  seen.bar_shown = seen.bar_filled + groove >= (kBarRight - kBarLeft + 1) * 9 / 10;
  if (!seen.bar_shown) seen.bar_filled = 0;

  const QPoint face_at = InGrab(kUpdateFace.topLeft());
  if (ArtworkMismatch(grab, face_at, update_face_) <= kShownMismatch) {
    seen.update = SeenWindow::Face::Drawn;
  } else if (ColourShare(grab, QRect(face_at, kUpdateFace.size()), qRgb(0, 0, 0), 16) >= 0.95) {
    seen.update = SeenWindow::Face::Pressed;
  }
  return seen;
}

const char* SeenLampName(SeenWindow::SeenLamp lamp) {
  switch (lamp) {
    case SeenWindow::SeenLamp::None: return "no lamp";
    case SeenWindow::SeenLamp::Red: return "red lamp";
    case SeenWindow::SeenLamp::Green: return "green lamp";
    case SeenWindow::SeenLamp::Unclear: return "unclear lamp";
  }
  return "";
}

// Joins the status, lamp, bar and face, e.g. "no status, red lamp, no bar, Update drawn".
QString Describe(const SeenWindow& seen) {
  QString status =
      seen.status == SeenWindow::kNoStatus ? QStringLiteral("no status")
      : seen.status == SeenWindow::kUnclear
          ? QStringLiteral("unclear status")
          : QLatin1String("\"") + QLatin1String(StatusText(static_cast<Indicator>(seen.status))) + QLatin1String("\"");
  const QString bar = seen.bar_shown ? QStringLiteral("bar %1 px").arg(seen.bar_filled) : QStringLiteral("no bar");
  const char* face = seen.update == SeenWindow::Face::Drawn     ? "Update drawn"
                     : seen.update == SeenWindow::Face::Pressed ? "Update pressed"
                                                                : "Update unclear";
  return QStringLiteral("%1, %2, %3, %4").arg(status, QLatin1String(SeenLampName(seen.lamp)), bar, QLatin1String(face));
}

}  // namespace osdflash::testing
