#pragma once
// RDCClientFrontend: the desktop front end of one remote monitor. It owns the monitor's
// remote-screen window (RDCWindow) and its input, and moves every call that touches them
// onto the main queue, waiting a bounded time (3 s) where the session needs the result to
// have happened: monitor changes and errors wait; frames wait only while more than ten wait
// for the main thread; cursor updates, hiding and operation notices never wait. Once the
// window closed or the session stopped waiting (StopWaiting, when it shuts down) nothing
// waits any more and waits in progress end, so a thread that the main thread waits for
// never waits for the main thread in turn. Called on the main thread itself, everything
// runs inline, except Close: a front end held by a shared pointer closes its window from the
// main queue, and the queued step holds the front end until then, so no thread waits for it
// and the front end goes on the main thread, where its window's input runs. Destroyed
// without such a step, it closes the window itself and waits for that.
//
// Coordinates: view coordinates have their origin at the top left of the picture, host
// desktop coordinates at the top left of the host's desktop (both with y pointing down).
#include <QSize>

#include <functional>
#include <memory>

#include "rdc/clipboard/Clipboard_Lite.h"
#include "rdc/frontend/RDCWindowInput.h"
#include "rdc/session/RDCClientBackend.h"
#include "rdc/session/RDCClientFrontendBase.h"
#include "rdc/viewer/RDCWindow.h"

class QWidget;

class RDCClientFrontend : public RDCClientFrontendBase, public std::enable_shared_from_this<RDCClientFrontend> {
 public:
  struct Options {
    RDCWindow::Timing timing;
    RDCInputTimerFactory timers;                           // empty: Qt timers
    std::function<RDCInputPlatform(QWidget*)> platform;    // empty: the desktop's
    int waitMs = 3000;                                     // the longest wait for the main queue
    int releaseMs = 10000;  // a closed window lives this long, for blocks still queued for it
    // Main thread: told the window once it is made, and null once it closed (its owner, the
    // shell's workspace, takes it from here; the session and the hub carry no window).
    std::function<void(RDCWindow* window)> windowChanged;
  };
  static constexpr int kMaxPendingFrames = 10;

  RDCClientFrontend(int monitorId, std::shared_ptr<RDCClientBackend> backend);
  RDCClientFrontend(int monitorId, std::shared_ptr<RDCClientBackend> backend, Options options);
  ~RDCClientFrontend() override;

  void OnMonitorChanged(const SL::Screen_Capture::Monitor& monitor) override;
  void OnError(int code) override;
  void OnFrame(const RDCFrame& frame) override;
  void OnCursorImage(const RDCImage& image, uint16_t hotX, uint16_t hotY) override;
  void OnCursorPosition(int x, int y) override;
  int GetMonitorId() override;
  bool IsFrameDelivered() override;
  bool IsMouseTracking() override;
  RDCRect GetMonitorRect() override;
  bool GetScreenRects(RDCRect& image, RDCRect& visible) override;
  RDCPoint ScreenToView(RDCPoint p) override;
  RDCPoint ViewToScreen(RDCPoint p) override;
  RDCPoint RemoteToView(RDCPoint p) override;
  RDCPoint ViewToRemote(RDCPoint p) override;
  bool HasWindow() override;
  void Hide() override;
  void Close() override;
  void OnOperationStarted() override;
  void OnOperationFinished() override;
  void OnNotice(const std::string& text) override;
  void StopWaiting() override;

  // Main thread: the window (null before the first monitor change and after Close) and its input.
  RDCWindow* Window();
  RDCWindowInput* Input();
  // Frames posted to the main queue and not yet drawn.
  int PendingFrames() const;

  // The first size of a monitor's window: at most 1280 × 720, keeping the monitor's aspect.
  static QSize FirstWindowSize(int width, int height);

  // Makes desktop front ends the sessions' default, with the system clipboard.
  static void InstallAsDefault();
  // A clipboard manager on `options` (its pasteboard, its drives) reporting to a session's
  // callbacks, started: the sessions' default clipboard is this on the system pasteboard.
  // Null when it could not start. Any thread.
  static std::shared_ptr<RDCClipboardPort> MakeClipboard(const RDCClipboardCallbacks& callbacks,
                                                         const SL::Clipboard_Lite::ClipboardOptions& options);

 private:
  // Closes the window on the main thread (inline there) and waits for it.
  void CloseWindow();

  struct Impl;
  std::shared_ptr<Impl> impl_;
};
