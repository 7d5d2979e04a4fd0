#pragma once
// Screenshots of widgets under test, saved as PNG into $VN_SCREENSHOT_DIR (default: the
// build folder's "screenshots") for a person to look at. On the offscreen platform the
// widget renders itself (QWidget::grab); on X the screen area under the widget is grabbed,
// which includes child windows.
#include <QImage>
#include <QString>

class QWidget;

namespace vn::test {

// Saves the picture of the widget as "<name>.png" and returns it (null on failure).
QImage SaveScreenshot(QWidget* widget, const QString& name);
// True when the picture has more than one colour.
bool HasMoreThanOneColour(const QImage& image);
QString ScreenshotDir();

}  // namespace vn::test
