/*
 * Copies pixel buffers to and from image files through QImage, one row at a time, with four bytes
 * per pixel on both sides.
 */
#include "tests/e2e/RoadScreenshot.h"

#include <QDir>
#include <QImage>

#include <cstring>

#include "tests/support/qt/Screenshot.h"

namespace vn::e2e {

bool SaveScreenPicture(const std::vector<uint32_t>& pixels, int width, int height, const std::string& name) {
  // A short buffer would be read past its end below; surplus pixels are ignored.
  if (width <= 0 || height <= 0 || pixels.size() < size_t(width) * size_t(height)) return false;
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    std::memcpy(image.scanLine(y), pixels.data() + size_t(y) * size_t(width), size_t(width) * 4);
  QDir().mkpath(vn::test::ScreenshotDir());
  return image.save(vn::test::ScreenshotDir() + "/" + QString::fromStdString(name) + ".png");
}

bool LoadPicture(const std::string& file, std::vector<uint32_t>& pixels, int& width, int& height) {
  QImage image;
  // On failure the caller's outputs stay untouched.
  if (!image.load(QString::fromStdString(file))) return false;
  // The file may hold another depth; the row copy below relies on 32-bit pixels.
  image = image.convertToFormat(QImage::Format_ARGB32);
  width = image.width();
  height = image.height();
  pixels.resize(size_t(width) * size_t(height));
  for (int y = 0; y < height; ++y)
    std::memcpy(pixels.data() + size_t(y) * size_t(width), image.constScanLine(y), size_t(width) * 4);
  return true;
}

}  // namespace vn::e2e
