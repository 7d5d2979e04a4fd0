#include "rdc/frontend/RDCClientFrontend.h"

#include <QCursor>
#include <QImage>
#include <QPixmap>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "hubmodule/shared/common/Core/Logging.h"
#include "platform/ui/MainQueue.h"
#include "platform/ui/ThreadCheck.h"
#include "rdc/frontend/RDCInputFilter.h"
#include "rdc/session/RDCClientBackend.h"
#include "rdc/viewer/RDCView.h"

using platform::ui::MainQueue;

// State shared with the blocks queued for the main thread; it outlives the front end until
// the last block has run. window and input are written on the main thread only, under the
// mutex, so that other threads read them safely.
struct RDCClientFrontend::Impl final : public RDCWindowOwner, public std::enable_shared_from_this<RDCClientFrontend::Impl> {
  Impl(int id, Options o) : monitorId(id), options(std::move(o)) { monitor.Id = id; }

  // RDCWindowOwner (main thread).
  int GetMonitorId() override { return monitorId; }
  void GetMonitorSize(int32_t& width, int32_t& height) override {
    std::lock_guard<std::mutex> l(mutex);
    width = monitor.Width;
    height = monitor.Height;
  }
  void SendFileStream(int32_t streamId, const SL::Clipboard_Lite::File::Ptr& file, int flag) override {
    if (RDCClientFrontend* o = Owner()) o->SendFileStream(streamId, file, flag);
  }
  void SendClipboardFiles(int32_t streamId, const std::vector<SL::Clipboard_Lite::File::Ptr>& files) override {
    if (RDCClientFrontend* o = Owner()) o->SendClipboardFiles(streamId, files);
  }
  void OnWindowHidden(int id) override {
    if (auto backend = Backend()) backend->OnWindowHidden(id);
  }
  void OnWindowClosed(int id) override {
    // From here on nothing waits for the main thread on this front end's behalf: the session
    // may now shut down on this thread and join the loops that would be waiting.
    MarkClosed();
    if (auto backend = Backend()) backend->OnWindowClosed(id);
  }
  void SendKeyDown(uint32_t usage) override {
    if (RDCClientFrontend* o = Owner()) o->SendKeyDown(usage);
  }
  void SendKeyUp(uint32_t usage) override {
    if (RDCClientFrontend* o = Owner()) o->SendKeyUp(usage);
  }

  RDCClientFrontend* Owner() {
    std::lock_guard<std::mutex> l(mutex);
    return owner;
  }
  std::shared_ptr<RDCClientBackend> Backend() {
    std::lock_guard<std::mutex> l(mutex);
    return owner ? owner->GetBackend() : nullptr;
  }
  RDCWindow* Window() {
    std::lock_guard<std::mutex> l(mutex);
    return window;
  }
  SL::Screen_Capture::Monitor Monitor() {
    std::lock_guard<std::mutex> l(mutex);
    return monitor;
  }

  // Runs the work on the main thread: inline there; elsewhere queued, waiting at most
  // waitMs when asked to, until the window closes or the session stops waiting (closing
  // itself always waits: the front end must not go while its window's input may still reach
  // it). False when it did not run within the wait.
  enum class Wait { No, UnlessClosed, Always };
  bool OnMain(MainQueue::Work work, Wait wait) {
    if (MainQueue::IsMainThread()) {
      work();
      return true;
    }
    if (wait == Wait::Always) return MainQueue::PostAndWait(std::move(work), options.waitMs);
    if (wait == Wait::No || WaitEnded()) return MainQueue::Post(std::move(work));
    auto ran = std::make_shared<bool>(false);  // under pendingMutex
    auto self = shared_from_this();
    if (!MainQueue::Post([self, ran, work = std::move(work)] {
          work();
          std::lock_guard<std::mutex> l(self->pendingMutex);
          *ran = true;
          self->pendingCond.notify_all();
        }))
      return false;
    std::unique_lock<std::mutex> l(pendingMutex);
    if (pendingCond.wait_for(l, std::chrono::milliseconds(options.waitMs), [&] { return *ran || WaitEnded(); }))
      return *ran;
    TLOG.Warning("main thread did not run the work within %d ms", options.waitMs);
    return false;
  }

  // Whether a call waiting for the main thread gives up: the window closed, or the session
  // is shutting down.
  bool WaitEnded() const { return closed || released; }

  void MarkClosed() {
    std::lock_guard<std::mutex> l(pendingMutex);
    closed = true;
    pendingCond.notify_all();
  }
  void Release() {
    std::lock_guard<std::mutex> l(pendingMutex);
    released = true;
    pendingCond.notify_all();
  }

  // The picture's size in points for the coordinate conversions.
  QSizeF PictureSize() {
    QSizeF size = window->Size();
    if (size.isEmpty()) size = window->ImageView()->size();
    return size;
  }

  const int monitorId;
  const Options options;
  std::mutex mutex;
  SL::Screen_Capture::Monitor monitor;
  RDCWindow* window = nullptr;
  RDCWindowInput* input = nullptr;
  RDCClientFrontend* owner = nullptr;
  std::atomic<bool> closed{false};
  std::atomic<bool> released{false};  // the session stopped waiting (StopWaiting)

  std::mutex pendingMutex;
  std::condition_variable pendingCond;
  int pendingFrames = 0;
  // The newest pointer image not shown yet, and whether a main-queue step for it waits
  // (pendingMutex): a host's images are not queued one by one, only the newest is shown.
  struct Cursor {
    QImage image;
    uint16_t hotX = 0, hotY = 0;
  };
  std::optional<Cursor> cursor;
  bool cursorPosted = false;
};

namespace {
RDCPoint NoPoint() { return {-1, -1}; }
}  // namespace

RDCClientFrontend::RDCClientFrontend(int monitorId, std::shared_ptr<RDCClientBackend> backend)
    : RDCClientFrontend(monitorId, std::move(backend), Options{}) {}

RDCClientFrontend::RDCClientFrontend(int monitorId, std::shared_ptr<RDCClientBackend> backend, Options options)
    : RDCClientFrontendBase(monitorId, std::move(backend)), impl_(std::make_shared<Impl>(monitorId, std::move(options))) {
  impl_->owner = this;
}

RDCClientFrontend::~RDCClientFrontend() {
  CloseWindow();
  std::lock_guard<std::mutex> l(impl_->mutex);
  impl_->owner = nullptr;
}

QSize RDCClientFrontend::FirstWindowSize(int w, int h) {
  if (w <= 0 || h <= 0) return QSize(std::max(w, 1), std::max(h, 1));
  int width = std::min(w, 1280), height = std::min(h, 720);
  if (w > 1280 || h > 720) {
    const double a = static_cast<double>(w) / h;
    if (w > h)
      height = static_cast<int>(std::trunc(width / a));
    else
      width = static_cast<int>(std::trunc(a * height));
  }
  return QSize(width, height);
}

void RDCClientFrontend::OnMonitorChanged(const SL::Screen_Capture::Monitor& m) {
  if (m.Id != impl_->monitorId) {
    TLOG.Error("monitor %d handed to the front end of monitor %d", m.Id, impl_->monitorId);
    return;
  }
  const QSize first = FirstWindowSize(m.Width, m.Height);
  auto impl = impl_;
  impl->OnMain(
      [impl, m, first] {
        {
          std::lock_guard<std::mutex> l(impl->mutex);
          impl->monitor = m;
        }
        if (!impl->window && !impl->closed) {
          auto* window = new RDCWindow(QRect(QPoint(0, 0), first), impl->options.timing);
          window->setOwner(impl.get());
          auto timers = impl->options.timers ? impl->options.timers : RDCInputFilter::QtTimers();
          auto platform =
              impl->options.platform ? impl->options.platform(window) : RDCInputFilter::DesktopPlatform(window);
          RDCView* view = window->ImageView();
          platform.pointerInside = [view](bool inside) {
            view->setDrawCursor(!inside);
            if (inside)
              view->setCursor(view->remoteCursor());
            else
              view->unsetCursor();
            view->update();
          };
          auto input = std::make_unique<RDCWindowInput>(timers, platform);
          RDCWindowInput* raw = input.get();
          new RDCInputFilter(window->ImageView(), {window, window->ScrollView(), window->ScrollView()->viewport()},
                             std::move(input), window);
          {
            std::lock_guard<std::mutex> l(impl->mutex);
            raw->SetOwner(impl->owner);
            impl->window = window;
            impl->input = raw;
          }
          if (impl->options.windowChanged) impl->options.windowChanged(window);
        }
        if (impl->window) {
          impl->window->ImageView()->setDrawableSize(QSize(m.Width, m.Height));
          impl->window->updateLayout();
        }
        if (auto backend = impl->Backend())
          backend->SendFrameUpdateRequest(false, impl->monitorId, 0, 0, static_cast<uint16_t>(m.Width),
                                          static_cast<uint16_t>(m.Height));
      },
      Impl::Wait::UnlessClosed);
}

void RDCClientFrontend::OnError(int code) {
  RDCWindow* window = impl_->Window();
  if (!window) return;
  window->setFrameDelivered(false);
  auto impl = impl_;
  impl->OnMain(
      [impl, code] {
        if (impl->window) impl->window->setErrorCode(static_cast<uint32_t>(code));
      },
      Impl::Wait::UnlessClosed);
}

void RDCClientFrontend::OnFrame(const RDCFrame& frame) {
  RDCWindow* window = impl_->Window();
  if (!window) return;
  window->setFrameDelivered(true);
  // The window draws only a rectangle whose bytes are exactly width × height × 4.
  if (!frame.IsDrawable()) {
    TLOG.Warning("frame %dx%d with %zu bytes for monitor %d dropped", frame.Width, frame.Height, frame.Size,
                 impl_->monitorId);
    return;
  }
  auto impl = impl_;
  auto draw = [impl, frame] {
    if (RDCWindow* w = impl->window) {
      const int64_t stride = static_cast<int64_t>(frame.Size / static_cast<size_t>(frame.Height));
      w->ImageView()->render(frame.Pixels->data(), frame.Size, stride, frame.X, frame.Y, frame.Width, frame.Height);
      // Clearing an error clears the window's flag: the frame just drawn sets it again, or a
      // still screen that sends one picture after an error would count as never drawn and
      // the workspace would wait for it for ever.
      w->setErrorCode(0);
      w->setFrameDelivered(true);
    }
    std::lock_guard<std::mutex> l(impl->pendingMutex);
    --impl->pendingFrames;
    impl->pendingCond.notify_all();
  };
  if (MainQueue::IsMainThread()) {
    {
      std::lock_guard<std::mutex> l(impl->pendingMutex);
      ++impl->pendingFrames;
    }
    draw();
    return;
  }
  int pending;
  {
    std::lock_guard<std::mutex> l(impl->pendingMutex);
    pending = ++impl->pendingFrames;
  }
  if (!MainQueue::Post(draw)) {
    std::lock_guard<std::mutex> l(impl->pendingMutex);
    --impl->pendingFrames;
    return;
  }
  if (pending > kMaxPendingFrames) {
    // Holds the renderer back to the screen's pace, for at most the main-queue wait, and
    // never once the window has closed or the session stopped waiting.
    std::unique_lock<std::mutex> l(impl->pendingMutex);
    impl->pendingCond.wait_for(l, std::chrono::milliseconds(impl->options.waitMs),
                               [&] { return impl->pendingFrames <= 0 || impl->WaitEnded(); });
  }
}

int RDCClientFrontend::PendingFrames() const {
  std::lock_guard<std::mutex> l(impl_->pendingMutex);
  return impl_->pendingFrames;
}

void RDCClientFrontend::OnCursorImage(const RDCImage& image, uint16_t hotX, uint16_t hotY) {
  if (!impl_->Window() || !image.Pixels || image.Width <= 0 || image.Height <= 0) return;
  const size_t bytes = size_t(image.Width) * size_t(image.Height) * 4;
  if (image.Pixels->size() < bytes) return;
  // BGRA bytes are Qt's 32-bit ARGB on this little-endian machine.
  QImage copy = QImage(image.Pixels->data(), image.Width, image.Height, image.Width * 4,
                       QImage::Format_ARGB32_Premultiplied)
                    .copy();
  auto impl = impl_;
  {
    std::lock_guard<std::mutex> l(impl->pendingMutex);
    impl->cursor = Impl::Cursor{std::move(copy), hotX, hotY};
    if (impl->cursorPosted) return;  // the step waiting shows this newest one
    impl->cursorPosted = true;
  }
  const bool posted = impl->OnMain(
      [impl] {
        Impl::Cursor newest;
        {
          std::lock_guard<std::mutex> l(impl->pendingMutex);
          impl->cursorPosted = false;
          if (!impl->cursor) return;
          newest = std::move(*impl->cursor);
          impl->cursor.reset();
        }
        RDCWindow* w = impl->window;
        if (!w) return;
        float scale = impl->Monitor().Scaling;
        if (!(scale > 0)) scale = 1.0f;
        QPixmap pixmap = QPixmap::fromImage(newest.image);
        if (pixmap.isNull()) return;
        if (scale != 1.0f)
          pixmap = pixmap.scaled(std::max(1, static_cast<int>(newest.image.width() / scale)),
                                 std::max(1, static_cast<int>(newest.image.height() / scale)));
        QCursor cursor(pixmap, static_cast<int>(newest.hotX / scale), static_cast<int>(newest.hotY / scale));
        w->ImageView()->setRemoteCursor(cursor);
        if (impl->input && impl->input->MouseTrack()) w->ImageView()->setCursor(cursor);
        w->ImageView()->update();
      },
      Impl::Wait::No);
  if (!posted) {
    std::lock_guard<std::mutex> l(impl->pendingMutex);
    impl->cursorPosted = false;
  }
}

void RDCClientFrontend::OnCursorPosition(int x, int y) {
  auto impl = impl_;
  RDCClientFrontend* self = this;
  impl->OnMain(
      [impl, self, x, y] {
        RDCWindow* w = impl->window;
        if (!w || impl->Owner() != self) return;
        const RDCPoint p = self->RemoteToView({x, y});
        const QPoint hot = w->ImageView()->remoteCursor().hotSpot();
        w->ImageView()->setCursorPosition(QPointF(p.X - hot.x(), p.Y - hot.y()));
        w->ImageView()->update();
      },
      Impl::Wait::No);
}

int RDCClientFrontend::GetMonitorId() { return impl_->monitorId; }

bool RDCClientFrontend::IsFrameDelivered() {
  RDCWindow* w = impl_->Window();
  return w && w->FrameDelivered();
}

bool RDCClientFrontend::IsMouseTracking() {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->window && impl_->input && impl_->input->MouseTrack();
}

RDCRect RDCClientFrontend::GetMonitorRect() {
  const auto m = impl_->Monitor();
  return {m.OffsetX, m.OffsetY, m.Width, m.Height};
}

bool RDCClientFrontend::GetScreenRects(RDCRect& image, RDCRect& visible) {
  VN_CHECK_MAIN_THREAD();  // reads the window without the lock
  RDCWindow* w = impl_->window;
  if (!w || !w->isVisible()) return false;
  QWidget* view = w->ImageView();
  QWidget* viewport = w->ScrollView()->viewport();
  const QPoint origin = view->mapToGlobal(QPoint(0, 0));
  image = {origin.x(), origin.y(), view->width(), view->height()};
  const QRect shown = QRect(view->mapTo(viewport, QPoint(0, 0)), view->size()) & viewport->rect();
  const QPoint shownOrigin = viewport->mapToGlobal(shown.topLeft());
  visible = {shownOrigin.x(), shownOrigin.y(), shown.width(), shown.height()};
  return true;
}

RDCPoint RDCClientFrontend::ScreenToView(RDCPoint p) {
  VN_CHECK_MAIN_THREAD();  // reads the window without the lock
  RDCWindow* w = impl_->window;
  if (!w) return NoPoint();
  const QPoint v = w->ImageView()->mapFromGlobal(QPoint(p.X, p.Y));
  return {v.x(), v.y()};
}

RDCPoint RDCClientFrontend::ViewToScreen(RDCPoint p) {
  VN_CHECK_MAIN_THREAD();  // reads the window without the lock
  RDCWindow* w = impl_->window;
  if (!w) return NoPoint();
  const QPoint s = w->ImageView()->mapToGlobal(QPoint(p.X, p.Y));
  return {s.x(), s.y()};
}

RDCPoint RDCClientFrontend::RemoteToView(RDCPoint p) {
  VN_CHECK_MAIN_THREAD();  // reads the window without the lock
  RDCWindow* w = impl_->window;
  if (!w) return NoPoint();
  const auto m = impl_->Monitor();
  const QSizeF size = impl_->PictureSize();
  if (m.Width <= 0 || m.Height <= 0) return NoPoint();
  return {static_cast<int32_t>(std::round((double(p.X) - m.OffsetX) * size.width() / m.Width)),
          static_cast<int32_t>(std::round((double(p.Y) - m.OffsetY) * size.height() / m.Height))};
}

RDCPoint RDCClientFrontend::ViewToRemote(RDCPoint p) {
  VN_CHECK_MAIN_THREAD();  // reads the window without the lock
  RDCWindow* w = impl_->window;
  if (!w) return NoPoint();
  const auto m = impl_->Monitor();
  const QSizeF size = impl_->PictureSize();
  if (size.width() <= 0 || size.height() <= 0) return NoPoint();
  return {static_cast<int32_t>(std::round(double(p.X) * m.Width / size.width())) + m.OffsetX,
          static_cast<int32_t>(std::round(double(p.Y) * m.Height / size.height())) + m.OffsetY};
}

bool RDCClientFrontend::HasWindow() { return impl_->Window() != nullptr; }

RDCWindow* RDCClientFrontend::Window() { return impl_->Window(); }

RDCWindowInput* RDCClientFrontend::Input() {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->input;
}

void RDCClientFrontend::Hide() {
  if (!impl_->Window()) return;
  auto impl = impl_;
  impl->OnMain(
      [impl] {
        if (impl->window) impl->window->hide();
      },
      Impl::Wait::No);
}

void RDCClientFrontend::Close() {
  // The step holds the front end: the last reference may go with it, on the main thread.
  auto self = weak_from_this().lock();
  if (self && MainQueue::Post([self] { self->CloseWindow(); })) return;
  CloseWindow();
}

void RDCClientFrontend::CloseWindow() {
  auto impl = impl_;
  impl->OnMain(
      [impl] {
        impl->MarkClosed();
        RDCWindow* w = impl->window;
        if (!w) return;
        w->setAttached(false);
        w->releaseKeyboard();  // the desktop's shortcuts come back with the window gone
        {
          std::lock_guard<std::mutex> l(impl->mutex);
          impl->window = nullptr;
          if (impl->input) impl->input->SetOwner(nullptr);
          impl->input = nullptr;
        }
        if (impl->options.windowChanged) impl->options.windowChanged(nullptr);
        w->close();  // reports the closed window to the session
        w->setRdcDelegate(nullptr);
        w->setOwner(nullptr);
        // Blocks still queued for the window run against a live object.
        QTimer::singleShot(impl->options.releaseMs, w, [w] { delete w; });
      },
      Impl::Wait::Always);
}

void RDCClientFrontend::OnNotice(const std::string& text) {
  if (!impl_->Window()) return;
  auto impl = impl_;
  impl->OnMain(
      [impl, text] {
        if (RDCWindow* w = impl->window) w->showNotice(QString::fromStdString(text));
      },
      Impl::Wait::No);
}

void RDCClientFrontend::OnOperationStarted() {
  if (!impl_->Window()) return;
  auto impl = impl_;
  impl->OnMain(
      [impl] {
        RDCWindow* w = impl->window;
        if (!w || w->OperationInProgress()) return;
        w->setOperationInProgress(true);
        if (w->Attached() && w->rdcDelegate()) w->rdcDelegate()->rdcWindowStartsOperation(w);
      },
      Impl::Wait::No);
}

void RDCClientFrontend::StopWaiting() { impl_->Release(); }

void RDCClientFrontend::OnOperationFinished() {
  if (!impl_->Window()) return;
  auto impl = impl_;
  impl->OnMain(
      [impl] {
        RDCWindow* w = impl->window;
        if (!w || !w->OperationInProgress()) return;
        w->setOperationInProgress(false);
        if (w->Attached() && w->rdcDelegate()) w->rdcDelegate()->rdcWindowFinishedOperation(w);
      },
      Impl::Wait::No);
}
