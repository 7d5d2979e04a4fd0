#pragma once
// The window that shows one remote monitor: a scroll area (RDCScrollView) whose viewport
// carries the picture (RDCView). It lays the picture out by its display scaling mode,
// shows the session's errors by greying the picture, hides instead of closing while the
// application shell holds it in its workspace, and offers dropped files and folders to
// the host.
//
// The front end creates it on the main thread; everything here runs on the main thread,
// except the FrameDelivered and MouseTrack flags, which any thread may read and write.
#include <QLabel>
#include <QPointF>
#include <QRect>
#include <QSizeF>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "rdc/protocol/ClipboardRecords.h"
#include "rdc/viewer/RDCWindowLayout.h"

class QTimer;
class RDCView;
class RDCScrollView;
class RDCClipView;
class RDCWindow;

// What the window asks of the front end it belongs to (which passes the window events on
// to its session, when there is one). Not owned by the window.
class RDCWindowOwner {
 public:
  virtual int GetMonitorId() = 0;
  // The monitor's width and height in host pixels (from the front end's monitor rectangle).
  virtual void GetMonitorSize(int32_t& width, int32_t& height) = 0;
  virtual void SendFileStream(int32_t streamId, const SL::Clipboard_Lite::File::Ptr& file, int flag) = 0;
  virtual void SendClipboardFiles(int32_t streamId, const std::vector<SL::Clipboard_Lite::File::Ptr>& files) = 0;
  virtual void OnWindowHidden(int monitorId) = 0;
  virtual void OnWindowClosed(int monitorId) = 0;
  // Keys, as USB HID keyboard usages.
  virtual void SendKeyDown(uint32_t usage) = 0;
  virtual void SendKeyUp(uint32_t usage) = 0;

 protected:
  ~RDCWindowOwner() = default;
};

// The application shell's view of the window's long operations. Not owned by the window.
class RDCWindowDelegate {
 public:
  virtual void rdcWindowStartsOperation(RDCWindow* window) = 0;
  virtual void rdcWindowFinishedOperation(RDCWindow* window) = 0;

 protected:
  ~RDCWindowDelegate() = default;
};

class RDCWindow : public QWidget {
 public:
  // Timer intervals (one-shot); tests shorten them.
  struct Timing {
    int startupMs = 500;  // shown on its own unless attached by then
    int resizeMs = 100;   // layout after the last size or mode change
  };

  RDCWindow(const QRect& contentRect, Timing timing);
  explicit RDCWindow(const QRect& contentRect) : RDCWindow(contentRect, Timing{}) {}
  ~RDCWindow() override;

  void setOwner(RDCWindowOwner* owner) { owner_ = owner; }
  RDCWindowOwner* owner() const { return owner_; }
  void setRdcDelegate(RDCWindowDelegate* d) { delegate_ = d; }
  RDCWindowDelegate* rdcDelegate() const { return delegate_; }

  // Set by the application shell when it places the window in its workspace; a window
  // attached before the start-up timer fires is never shown on its own.
  void setAttached(bool attached);
  bool Attached() const { return attached_; }

  void setFrameDelivered(bool v) { frameDelivered_ = v; }
  bool FrameDelivered() const { return frameDelivered_; }
  void setOperationInProgress(bool v) { operationInProgress_ = v; }
  bool OperationInProgress() const { return operationInProgress_; }
  bool MouseTrack() const { return mouseTrack_; }
  bool Drag() const { return drag_; }

  // Shows a notice for the operator above the picture (a label named "notice") for
  // kNoticeMs; a newer notice replaces it.
  static constexpr int kNoticeMs = 8000;
  void showNotice(const QString& text);
  QLabel* Notice() const { return notice_; }

  // A non-zero code replacing 0 greys the picture; every change clears FrameDelivered.
  void setErrorCode(uint32_t code);
  uint32_t ErrorCode() const;

  void setDisplayScalingMode(kelmark::rdc::viewer::DisplayScaling mode);
  kelmark::rdc::viewer::DisplayScaling DisplayScalingMode() const { return scalingMode_; }
  // Lays the picture out once the resize timer fires (restarted by every call).
  void updateLayout();

  // The picture's offset inside the visible area and its size, in points.
  QPointF Position() const { return position_; }
  QSizeF Size() const { return size_; }

  RDCView* ImageView() const { return view_; }
  RDCScrollView* ScrollView() const { return scroll_; }
  RDCClipView* ClipView() const;

  // Offers local files and folders to the host, as a drop on the window does: one new
  // stream id for the drop, each entry as a file stream, the end of the stream, then the
  // same files as one list. Without an owner nothing happens.
  void dropPaths(const std::vector<std::string>& paths);

  // Control, option (Alt) and forward delete pressed, then released in the same order.
  void sendCtrlAltDel();

  const QTimer* startupTimer() const { return startupTimer_; }
  const QTimer* resizeTimer() const { return resizeTimer_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void startupTimerFired();
  void layout();

  RDCWindowOwner* owner_ = nullptr;
  RDCWindowDelegate* delegate_ = nullptr;
  RDCScrollView* scroll_;
  RDCView* view_;
  QTimer* startupTimer_;
  QTimer* resizeTimer_;
  QLabel* notice_;
  QTimer* noticeTimer_;
  bool attached_ = false;
  std::atomic<bool> frameDelivered_{false};
  std::atomic<bool> mouseTrack_{false};
  bool operationInProgress_ = false;
  bool drag_ = false;
  kelmark::rdc::viewer::DisplayScaling scalingMode_ = kelmark::rdc::viewer::DisplayScaling::FitInside;
  QPointF position_;
  QSizeF size_;
};
