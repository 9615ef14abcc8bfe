// The window on a screen of higher density, on a real X server: run as
//   screen_scale_test FACTOR
// it shows the window with QT_SCALE_FACTOR=FACTOR on platform xcb, on an
// Xvfb of its own, and grabs it from another process. The layout keeps its
// proportions at the larger size, and artwork and text are drawn at the
// screen's resolution: each part of the grab lies much closer to its artwork
// rendered at the size it fills on screen than to the same artwork rendered
// at 624 x 324 and scaled up.

#include <QPainter>
#include <QProcess>
#include <QTest>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "port/MemoryRegistry.h"
#include "port/SerialKit.h"
#include "tests/support/TempFolder.h"
#include "tests/ui/OwnXvfb.h"
#include "tests/ui/ScreenLook.h"
#include "ui/ProgramR8W.h"

using osdflash::Indicator;
using osdflash::testing::MeanDifference;
using osdflash::testing::RenderArtwork;

namespace {

// Set by main from the command line.
double scale = 1;
// Around the window, so that its edges show in the grab.
constexpr int kMargin = 8;

QPoint Physical(QPoint logical) { return QPoint(qRound(logical.x() * scale), qRound(logical.y() * scale)); }

// The pixels a box of the layout covers on a screen of the given ratio.
QSize Pixels(QSize box, double ratio) {
  return QSize(static_cast<int>(std::ceil(box.width() * ratio)), static_cast<int>(std::ceil(box.height() * ratio)));
}

QSize Physical(QSize logical) { return Pixels(logical, scale); }

// A part of the window as it should look, for a box of the layout on a
// screen of the given device pixel ratio, in pixels one to one.
using Drawing = std::function<QImage(QSize box, double ratio)>;

Drawing Artwork(const char* artwork) {
  return [artwork](QSize box, double ratio) { return RenderArtwork(artwork, box, ratio); };
}

// A part of the title picture, which fills the window.
Drawing TitlePart(QPoint corner) {
  return [corner](QSize box, double ratio) {
    const QPoint at(qRound(corner.x() * ratio), qRound(corner.y() * ratio));
    return RenderArtwork("title.svg", QSize(624, 324), ratio).copy(QRect(at, Pixels(box, ratio)));
  };
}

// The version label as the layout describes it: bold yellow text 19 pixels
// high, centred on black.
QImage VersionLabel(QSize box, double ratio) {
  QImage image(Pixels(box, ratio), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::black);
  QFont font(QStringLiteral("Liberation Sans"));
  font.setPixelSize(19);
  font.setBold(true);
  QPainter painter(&image);
  painter.setFont(font);
  painter.setPen(Qt::yellow);
  painter.drawText(QRectF(QPointF(0, 0), QSizeF(box)), Qt::AlignCenter, QStringLiteral("Version 1.3"));
  painter.end();
  image.setDevicePixelRatio(1);
  return image;
}

// Drawn for the window's first size and scaled up, as by a program that
// ignores the screen's density.
QImage ScaledUp(const Drawing& drawing, QSize box) {
  return drawing(box, 1).scaled(Physical(box), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

Q_DECLARE_METATYPE(Drawing)

class ScreenScaleTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void windowKeepsItsLayoutAtTheLargerSize();
  void artworkAndTextAreCrisp_data();
  void artworkAndTextAreCrisp();

 private:
  osdflash::SerialKit kit_;
  osdflash::MemoryRegistry registry_;
  std::unique_ptr<osdflash::TProgramR8W> window_;
  QImage grab_;       // the window and kMargin pixels around it
  QPoint window_at_;  // the window's top-left corner in grab_
};

// The window as it shows in the middle of a transfer, grabbed once painted.
void ScreenScaleTest::initTestCase() {
  window_ = std::make_unique<osdflash::TProgramR8W>(kit_, registry_);
  window_->ShowStatus(Indicator::ProgrammingImage);
  window_->SetLamp(osdflash::Lamp::Green);
  window_->SetVisible(Indicator::ImgProgressBar, true);
  window_->SetProgressPosition(66);
  window_->show();
  QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
  QTest::qWait(500);

  const QPoint corner = Physical(window_->mapToGlobal(QPoint(0, 0)));
  const QSize size = Physical(QSize(624, 324));
  const QRect area(corner - QPoint(kMargin, kMargin), size + QSize(2 * kMargin, 2 * kMargin));
  osdflash::testing::TempFolder folder;
  const QString file = QString::fromStdString((folder.Path() / "screen").string());
  QProcess recorder;
  recorder.start(
      QStringLiteral(OSDFLASH_SCREEN_RECORDER),
      {QStringLiteral("--frames"), QStringLiteral("1"),
       QStringLiteral("%1,%2,%3,%4").arg(area.x()).arg(area.y()).arg(area.width()).arg(area.height()), file});
  QVERIFY(recorder.waitForFinished(30000));
  QVERIFY2(recorder.exitCode() == 0, recorder.readAllStandardError().constData());
  const auto frames = osdflash::testing::ReadScreenFrames(file);
  QCOMPARE(frames.size(), size_t{1});
  grab_ = frames.front().image;
  window_at_ = QPoint(kMargin, kMargin);
}

// The window fills 624 x 324 times the factor: its title band ends there.
void ScreenScaleTest::windowKeepsItsLayoutAtTheLargerSize() {
  const QSize size = Physical(QSize(624, 324));
  const int band_row = window_at_.y() + Physical(QPoint(0, 12)).y();
  auto is_band = [this, band_row](int x) { return qGray(grab_.pixel(x, band_row)) > 150; };
  QVERIFY(is_band(window_at_.x() + 2));
  QVERIFY(!is_band(window_at_.x() - 3));
  QVERIFY(is_band(window_at_.x() + size.width() - 3));
  QVERIFY(!is_band(window_at_.x() + size.width() + 2));

  // The bar is two thirds full across its scaled groove.
  const QRect bar(window_at_ + Physical(QPoint(137, 228)), Physical(QSize(345, 9)));
  auto is_fill = [this, &bar](int x) {
    const QRgb pixel = grab_.pixel(x, bar.center().y());
    return qBlue(pixel) >= 180 && qBlue(pixel) - qRed(pixel) >= 100;
  };
  const int fill_end = bar.left() + qRound(scale * (1 + 343 * 66 / 100));
  QVERIFY(is_fill(bar.left() + qRound(2 * scale)));
  QVERIFY(is_fill(fill_end - qRound(2 * scale)));
  QVERIFY(!is_fill(fill_end + qRound(2 * scale)));
}

void ScreenScaleTest::artworkAndTextAreCrisp_data() {
  QTest::addColumn<QRect>("box");
  QTest::addColumn<Drawing>("drawing");
  const QRect headline(180, 70, 264, 96);
  QTest::newRow("title") << headline << TitlePart(headline.topLeft());
  QTest::newRow("status text") << QRect(39, 286, 124, 21) << Artwork("status-programming.svg");
  QTest::newRow("lamp") << QRect(23, 288, 16, 16) << Artwork("lamp-green.svg");
  QTest::newRow("Update picture") << QRect(456, 263, 129, 29) << Artwork("update-button.svg");
  QTest::newRow("close picture") << QRect(585, 4, 27, 27) << Artwork("close.svg");
  QTest::newRow("version label") << QRect(248, 192, 107, 24) << Drawing(VersionLabel);
}

void ScreenScaleTest::artworkAndTextAreCrisp() {
  QFETCH(QRect, box);
  QFETCH(Drawing, drawing);
  const QPoint at = window_at_ + Physical(box.topLeft());
  const double crisp = MeanDifference(grab_, at, drawing(box.size(), scale));
  const double scaled_up = MeanDifference(grab_, at, ScaledUp(drawing, box.size()));
  qInfo("mean difference from the artwork drawn for the screen %.2f, from the artwork scaled up %.2f", crisp,
        scaled_up);
  QVERIFY(crisp <= 2);
  QVERIFY(crisp * 2 <= scaled_up);
}

// The factor comes from the command line; the window runs on platform xcb on
// an X server of this test's own, whatever the environment says.
int main(int argc, char** argv) {
  if (argc < 2 || (scale = std::atof(argv[1])) <= 1) {
    std::fprintf(stderr, "usage: screen_scale_test FACTOR [Qt Test options]  (FACTOR above 1)\n");
    return 2;
  }
  const osdflash::testing::OwnScreen screen{.size = "1920x1200x24", .scale_factor = argv[1]};
  return osdflash::testing::RunOnOwnXvfb(
      "screen_scale_test", argc, argv,
      [&] {
        ScreenScaleTest test;
        std::vector<char*> test_arguments = {argv[0]};
        for (int i = 2; i < argc; ++i) test_arguments.push_back(argv[i]);
        return QTest::qExec(&test, static_cast<int>(test_arguments.size()), test_arguments.data());
      },
      screen);
}

#include "ScreenScaleTest.moc"
