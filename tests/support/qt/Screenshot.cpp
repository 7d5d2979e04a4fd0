/*
 * Captures a widget as an image, writes it to disk as PNG, and checks that a picture is not one
 * flat fill.
 */
#include "tests/support/qt/Screenshot.h"

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace vn::test {

QString ScreenshotDir() {
  QByteArray env = qgetenv("VN_SCREENSHOT_DIR");
  return env.isEmpty() ? QStringLiteral(VN_DEFAULT_SCREENSHOT_DIR) : QString::fromLocal8Bit(env);
}

QImage SaveScreenshot(QWidget* widget, const QString& name) {
  if (!widget) return {};
  QImage image;
  // A hidden widget has no pixels on the screen, so on X it renders itself too.
  if (QGuiApplication::platformName() == QLatin1String("xcb") && widget->isVisible()) {
    QWidget* top = widget->window();
    // grabWindow takes coordinates relative to the window whose id it gets, here the top-level
    // one.
    QPoint at = widget->mapTo(top, QPoint(0, 0));
    image = top->screen()->grabWindow(top->winId(), at.x(), at.y(), widget->width(), widget->height()).toImage();
  } else {
    image = widget->grab().toImage();
  }
  // QImage::save does not create missing folders.
  QDir().mkpath(ScreenshotDir());
  if (!image.save(ScreenshotDir() + "/" + name + ".png")) return {};
  return image;
}

bool HasMoreThanOneColour(const QImage& image) {
  if (image.isNull()) return false;
  QImage rgb = image.convertToFormat(QImage::Format_ARGB32);
  const QRgb first = rgb.pixel(0, 0);
  for (int y = 0; y < rgb.height(); ++y)
    for (int x = 0; x < rgb.width(); ++x)
      if (rgb.pixel(x, y) != first) return true;
  return false;
}

}  // namespace vn::test
