#pragma once
// The abstract front end of one remote monitor: through its virtual operations the viewer
// session hands over monitor changes, errors, decoded frames and the remote cursor, and asks
// whether the window is open, the monitor's rectangle and coordinate conversions. The window
// itself is never handed to the session: the factory that made the front end gives it to
// its owner. The non-virtual send helpers turn the operator's input into session calls.
//
// Threads: OnMonitorChanged and OnError come from a reader thread or the session's work
// loops and may block their caller for a bounded time, until StopWaiting; OnFrame comes from
// the "renderer" (or "decoder") loop; the coordinate operations, GetScreenRects, and the send helpers run on
// the main thread. The session creates front ends and keeps them in its map; a front end
// keeps a shared reference to its session (the session's Close breaks the cycle).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rdc/protocol/Buffer.h"
#include "rdc/protocol/ClipboardRecords.h"
#include "platform/capture/ScreenCapture.h"

class RDCClientBackend;

struct RDCPoint {
  int32_t X = 0;
  int32_t Y = 0;
  bool operator==(const RDCPoint&) const = default;
};

struct RDCRect {
  int32_t X = 0;
  int32_t Y = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  bool operator==(const RDCRect&) const = default;
  bool Contains(int64_t x, int64_t y) const {
    return x >= X && x < int64_t{X} + Width && y >= Y && y < int64_t{Y} + Height;
  }
};

// A decoded rectangle of one monitor: BGRA pixels, rows top to bottom without padding.
// The buffer is shared, never copied, on its way to the window.
struct RDCFrame {
  int32_t X = 0;
  int32_t Y = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  kelmark::rdc::utils::BufferPtr Pixels;
  size_t Size = 0;  // bytes of Pixels that belong to the picture

  // A frame a window may draw: a non-empty rectangle whose bytes are exactly Width × Height × 4.
  bool IsDrawable() const;
};

// A BGRA picture (the remote cursor).
struct RDCImage {
  int32_t Width = 0;
  int32_t Height = 0;
  kelmark::rdc::utils::BufferPtr Pixels;
};

class RDCClientFrontendBase {
 public:
  RDCClientFrontendBase(int monitorId, std::shared_ptr<RDCClientBackend> backend);
  virtual ~RDCClientFrontendBase();
  RDCClientFrontendBase(const RDCClientFrontendBase&) = delete;
  RDCClientFrontendBase& operator=(const RDCClientFrontendBase&) = delete;

  virtual void OnMonitorChanged(const SL::Screen_Capture::Monitor& monitor) = 0;
  virtual void OnError(int code) = 0;
  virtual void OnFrame(const RDCFrame& frame) = 0;
  virtual void OnCursorImage(const RDCImage& image, uint16_t hotX, uint16_t hotY) = 0;
  virtual void OnCursorPosition(int x, int y) = 0;
  virtual int GetMonitorId() = 0;
  virtual bool IsFrameDelivered() = 0;
  virtual bool IsMouseTracking() = 0;
  virtual RDCRect GetMonitorRect() = 0;
  virtual bool GetScreenRects(RDCRect& image, RDCRect& visible) = 0;
  virtual RDCPoint ScreenToView(RDCPoint p) = 0;
  virtual RDCPoint ViewToScreen(RDCPoint p) = 0;
  virtual RDCPoint RemoteToView(RDCPoint p) = 0;
  virtual RDCPoint ViewToRemote(RDCPoint p) = 0;
  // Whether the monitor's window is open: false before the first monitor change and after
  // Close. Any thread. The window itself goes to its owner from the factory that made the
  // front end, never through the session.
  virtual bool HasWindow() = 0;
  virtual void Hide() = 0;
  // Any thread; returns without waiting for another thread. The window closes later, from
  // the thread that owns it, which keeps the front end alive until then.
  virtual void Close() = 0;
  virtual void OnOperationStarted() = 0;
  virtual void OnOperationFinished() = 0;
  // Shows the operator a short notice over the window for a while. Any thread; never waits.
  virtual void OnNotice(const std::string& text) = 0;
  // Any thread; the session calls it when it begins to shut down. From then on no call
  // blocks its caller on another thread (the main thread), and a call blocked there returns
  // now: the thread shutting the session down may be one the main thread waits for, and it
  // joins the readers and loops that would be blocked.
  virtual void StopWaiting() = 0;

  // Send helpers (main thread). Failures are printed on the standard output.
  void SendKeyDown(uint32_t usage);
  void SendKeyUp(uint32_t usage);
  void SendMouseMove(RDCPoint p);
  void SendMouseButtonDown(uint16_t bits);
  void SendMouseButtonUp(uint16_t bits);
  void SendMouseButtons(uint16_t bits);
  void SendVerticalScroll(int delta);
  void SendHorizontalScroll(int delta);
  void SendFrameUpdateRequest(int monitor, RDCRect rect);
  void SendClipboardFiles(int32_t streamId, const std::vector<SL::Clipboard_Lite::File::Ptr>& files);
  void SendFileStream(int32_t streamId, const SL::Clipboard_Lite::File::Ptr& file, int flag);

  const std::shared_ptr<RDCClientBackend>& GetBackend() const { return Backend; }

  uint16_t ButtonMask = 0;
  std::map<uint32_t, bool> HeldKeys;

 protected:
  std::shared_ptr<RDCClientBackend> Backend;
};

using RDCClientFrontendPtr = std::shared_ptr<RDCClientFrontendBase>;

// Makes the front end of one monitor of a session (on the thread that reads the host's
// monitor list); null: the monitor gets none. The session keeps what it returns.
using RDCFrontendFactory = std::function<RDCClientFrontendPtr(int monitorId, std::shared_ptr<RDCClientBackend>)>;
