#pragma once
// The demo video of the workspace: a media player whose frames go to a video sink and are
// painted by this widget, fitted into it keeping their aspect. The video plays once and
// stays on its last frame.
//
// Threads: the main thread (the sink delivers its frames there). Ownership: the widget
// owns its player and sink; Qt parent ownership for the widget.
#include <QImage>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>

class QMediaPlayer;
class QVideoSink;

class DemoPlayerView : public QWidget {
 public:
  // Plays the file when it exists; without it the view stays empty (no player).
  explicit DemoPlayerView(const QString& file, QWidget* parent = nullptr);

  QMediaPlayer* player() const { return player_; }
  // The size of the video's frames, empty until the first frame (or without a player).
  QSize naturalSize() const { return natural_; }
  QImage lastFrame() const { return frame_; }
  void pause();
  // Called when the first frame tells the video's size.
  void setNaturalSizeChanged(std::function<void()> f) { naturalSizeChanged_ = std::move(f); }

  // Where the demo file is looked up: next to the program unless a test names another.
  static QString resourcePath();
  static void setResourcePath(const QString& path);

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QMediaPlayer* player_ = nullptr;
  QVideoSink* sink_ = nullptr;
  QImage frame_;
  QSize natural_;
  std::function<void()> naturalSizeChanged_;
};
