// The demo video player of the workspace.
#include "app/shell/WorkspaceDemo.h"

#include <QFile>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMediaMetaData>
#include <QMediaPlayer>
#include <QPainter>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

#include "app/shell/Workspace.h"

namespace {
QString& DemoPathOverride() {
  static QString path;
  return path;
}
}  // namespace

QString DemoPlayerView::resourcePath() {
  if (!DemoPathOverride().isEmpty()) return DemoPathOverride();
  // Next to the program in a build folder; in share/ of an installed tree.
  const QString dir = QCoreApplication::applicationDirPath();
  const QString beside = dir + QStringLiteral("/demo.mp4");
  if (QFile::exists(beside)) return beside;
  return dir + QStringLiteral("/../share/veltrane-operator/demo.mp4");
}

void DemoPlayerView::setResourcePath(const QString& path) { DemoPathOverride() = path; }

DemoPlayerView::DemoPlayerView(const QString& file, QWidget* parent) : QWidget(parent) {
  setObjectName("demoPlayerView");
  if (!QFileInfo(file).isFile()) return;
  // The FFmpeg backend decodes the bundled file without a desktop media framework.
  if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "ffmpeg");
  player_ = new QMediaPlayer(this);
  sink_ = new QVideoSink(this);
  player_->setVideoSink(sink_);
  connect(sink_, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
    QImage image = frame.toImage();
    if (image.isNull()) return;  // the end of the stream: keep the last picture
    frame_ = std::move(image);
    const bool changed = natural_ != frame_.size();
    natural_ = frame_.size();
    update();
    if (changed && naturalSizeChanged_) naturalSizeChanged_();
  });
  player_->setSource(QUrl::fromLocalFile(file));
  player_->play();
}

void DemoPlayerView::pause() {
  if (player_) player_->pause();
}

void DemoPlayerView::paintEvent(QPaintEvent*) {
  if (frame_.isNull()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QSizeF fit = vn::app::FitDemo(QSizeF(frame_.size()), QSizeF(size()));
  const QRectF target((width() - fit.width()) / 2, (height() - fit.height()) / 2, fit.width(), fit.height());
  p.drawImage(target, frame_);
}
