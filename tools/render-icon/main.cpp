// render-icon SVG SIZE PNG: the program icon as a square PNG of SIZE pixels,
// for the icon theme folders the install puts it in.

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: render-icon SVG SIZE PNG\n");
    return 2;
  }
  QGuiApplication application(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  QSvgRenderer renderer(args.at(1));
  bool number = false;
  const int size = args.at(2).toInt(&number);
  if (!renderer.isValid() || !number || size < 1 || size > 1024) {
    std::fprintf(stderr, "render-icon: cannot render %s at %s pixels\n", argv[1], argv[2]);
    return 1;
  }
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  renderer.render(&painter, QRectF(0, 0, size, size));
  painter.end();
  if (!image.save(args.at(3), "PNG")) {
    std::fprintf(stderr, "render-icon: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
