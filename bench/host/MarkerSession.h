#pragma once
// Capture-to-draw measurement of a remote-desktop session: a host capturing a private Xvfb
// screen at a frame-rate setting (30 fps unless the case says) and the viewer's real desktop front end (offscreen window)
// drawing it, over whatever transport pair the caller makes (a loopback TLS pair by default).
//
// The screen changes open loop, on its own clock, whatever the session does:
//   "interactive"  one change every 100 ms at a random phase (a small area, like typing);
//   "animation"    every 1/60 s the moving windows take a step and the marker changes.
// Each change recolours a marker window whose colour encodes the change's number (six bits,
// four levels per channel, so lossy codecs keep it). A change's latency runs from just
// before the X call that makes it until the front end has painted that change or a later
// one on the main thread (the paint included).
//
// Threads: RunSession on a thread of the caller's while the Qt main loop runs on the main
// thread (the front end's window lives there); the capture kit of the display is set.
#include <signal.h>
#include <sys/resource.h>

#include <QApplication>
#include <QEvent>
#include <QObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/ScreenCapture.h"
#include "platform/pasteboard/MemoryPasteboard.h"
#include "platform/ui/MainQueue.h"
#include "platform/x11/CaptureKit.h"
#include "rdc/clipboard/Clipboard_Lite.h"
#include "rdc/codecs/RDCCodecFactory.h"
#include "rdc/frontend/RDCClientFrontend.h"
#include "rdc/host/RDCServer.h"
#include "rdc/session/RDCClientBackend.h"
#include "rdc/viewer/RDCView.h"
#include "tests/support/PrivateXvfb.h"
#include "tests/support/LoopbackTls.h"
#include "tests/support/XScreen.h"
// Xlib last: its macros (Bool, Status, None) clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>

namespace vn::bench::marker {

namespace proto = kelmark::rdc::protocol;
using Clock = std::chrono::steady_clock;

constexpr int kQuality = 70, kFrameRate = 30;
constexpr int kMarkerX = 16, kMarkerY = 16, kMarker = 48;
constexpr int kCodes = 64;

// Four levels per channel: bits 0-1 red, 2-3 green, 4-5 blue.
inline uint32_t MarkerColour(int code) {
  auto level = [](int v) { return uint32_t(v * 85); };
  return level(code & 3) << 16 | level((code >> 2) & 3) << 8 | level((code >> 4) & 3);
}
inline int MarkerCode(const uint8_t* bgra) {
  auto level = [](uint8_t v) { return std::min(3, (int(v) + 42) / 85); };
  return level(bgra[2]) | level(bgra[1]) << 2 | level(bgra[0]) << 4;
}

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What the changes and the front end share: when each change was made, which change the
// picture holds, and the latencies of the changes painted so far.
struct Tracker {
  std::mutex lock;
  std::vector<Clock::time_point> made;  // by change number
  int inPicture = -1;                   // the newest change a paint has shown
  int painted = -1;                     // the newest change painted
  int paintedChanges = 0;               // distinct newest changes painted (frames shown)
  std::vector<double> latencyMs;
  // Rectangle sizes of the frame updates that carried a change (still-image codecs).
  std::vector<std::pair<int, int>> pendingRects;
  std::vector<std::vector<std::pair<int, int>>> work;
  bool haveMonitor = false;
  // The first picture's stages (since the host's launch, ms; -1 until reached): the
  // transport pair made, the monitor told to the viewer and its window made, the first
  // decoded rectangle at the front end, the first paint that showed change 0.
  Clock::time_point launched;
  double pairedMs = -1, monitorMs = -1, windowMs = -1, firstRectMs = -1, firstPaintMs = -1;
  double Since() const { return Seconds(Clock::now() - launched) * 1000; }
  // Whether paints count (the offscreen window) or a poll of the viewer's X screen does;
  // then the marker's centre on that screen, set by each paint (-1: not shown yet).
  bool onScreen = false;
  std::atomic<int> screenX{-1}, screenY{-1};
  std::condition_variable cond;

  int Make() {
    std::lock_guard<std::mutex> g(lock);
    made.push_back(Clock::now());
    return int(made.size()) - 1;
  }
  // The change a marker code stands for: the newest made change with that code.
  int ChangeOf(int code) {
    std::lock_guard<std::mutex> g(lock);
    for (int n = int(made.size()) - 1; n >= 0 && n >= int(made.size()) - kCodes; --n)
      if (n % kCodes == code) return n;
    return -1;
  }
  // A paint has put the picture holding `change` on the screen.
  void Painted(int change) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> g(lock);
    inPicture = std::max(inPicture, change);
    if (inPicture <= painted) return;
    for (int n = painted + 1; n <= inPicture; ++n) latencyMs.push_back(Seconds(now - made[size_t(n)]) * 1000);
    painted = inPicture;
    ++paintedChanges;
    cond.notify_all();
  }
  bool WaitPainted(int n, int ms) {
    std::unique_lock<std::mutex> g(lock);
    return cond.wait_for(g, std::chrono::milliseconds(ms), [&] { return painted >= n; });
  }
};

// Notes the end of every paint of the view.
class PaintWatch : public QObject {
 public:
  explicit PaintWatch(std::shared_ptr<Tracker> t) : tracker_(std::move(t)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint) return false;
    watched->event(event);  // the paint itself, so that its time counts
    // The change is read from the picture that was just painted: a paint that ran before the
    // newest rectangle reached the picture does not count for it.
    int change = -1;
    auto* view = static_cast<RDCView*>(watched);
    const QImage& picture = view->picture();
    const int cx = kMarkerX + kMarker / 2, cy = kMarkerY + kMarker / 2;
    if (picture.depth() == 32 && cx < picture.width() && cy < picture.height()) {
      change = tracker_->ChangeOf(MarkerCode(picture.constScanLine(cy) + size_t(cx) * 4));
      if (tracker_->onScreen) {
        const QPoint at = view->mapToGlobal(QPoint(cx * view->width() / picture.width(), cy * view->height() / picture.height()));
        tracker_->screenX = at.x();
        tracker_->screenY = at.y();
      }
    }
    if (!tracker_->onScreen) tracker_->Painted(change);
    return true;
  }

 private:
  std::shared_ptr<Tracker> tracker_;
};

// The real front end, reading the marker out of every decoded rectangle that covers it.
class MarkerFrontend : public RDCClientFrontend {
 public:
  MarkerFrontend(int id, std::shared_ptr<RDCClientBackend> backend, Options o, std::shared_ptr<Tracker> t)
      : RDCClientFrontend(id, std::move(backend), std::move(o)), tracker_(std::move(t)) {}

  void OnMonitorChanged(const SL::Screen_Capture::Monitor& m) override {
    if (tracker_->monitorMs < 0) tracker_->monitorMs = tracker_->Since();
    RDCClientFrontend::OnMonitorChanged(m);
    if (tracker_->windowMs < 0) tracker_->windowMs = tracker_->Since();
    auto t = tracker_;
    auto self = this;
    platform::ui::MainQueue::PostAndWait(
        [self, t] {
          if (RDCWindow* w = self->Window()) {
            auto* watch = new PaintWatch(t);
            watch->setParent(w);
            w->ImageView()->installEventFilter(watch);
          }
        },
        3000);
    std::lock_guard<std::mutex> g(t->lock);
    t->haveMonitor = true;
    t->cond.notify_all();
  }

  void OnFrame(const RDCFrame& f) override {
    int change = -1;
    const int cx = kMarkerX + kMarker / 2, cy = kMarkerY + kMarker / 2;
    if (f.IsDrawable() && cx >= f.X && cy >= f.Y && cx < f.X + f.Width && cy < f.Y + f.Height)
      change = tracker_->ChangeOf(MarkerCode(f.Pixels->data() + (size_t(cy - f.Y) * f.Width + (cx - f.X)) * 4));
    {
      std::lock_guard<std::mutex> g(tracker_->lock);
      if (tracker_->firstRectMs < 0 && f.IsDrawable()) tracker_->firstRectMs = tracker_->Since();
      tracker_->pendingRects.emplace_back(f.Width, f.Height);
      if (change >= 0 && tracker_->work.size() < 400) tracker_->work.push_back(tracker_->pendingRects);
      if (change >= 0 || tracker_->pendingRects.size() > 64) tracker_->pendingRects.clear();
    }
    RDCClientFrontend::OnFrame(f);
  }

 private:
  std::shared_ptr<Tracker> tracker_;
};

struct Case {
  int width, height;
  bool animation;
  int windows;
  int rate = kFrameRate;  // the session's frame-rate setting
  double changeHz = 60;   // how often an animation changes the screen
  // The X screen the viewer's window is shown on (the process's Qt runs there, not
  // offscreen): a change counts once that screen shows it, read back from the X server.
  const char* viewerScreen = nullptr;
  // The session ends at its first paint: only the first picture's time is measured.
  bool firstOnly = false;
};

// Reads the marker off the viewer's X screen where the last paint put it, every half
// millisecond, until stopped: what the screen shows counts as painted.
class ScreenPoll {
 public:
  ScreenPoll(const char* screen, std::shared_ptr<Tracker> t) : tracker_(std::move(t)) {
    if (!screen) return;
    thread_ = std::thread([this, display = std::string(screen)] {
      Display* dpy = XOpenDisplay(display.c_str());
      if (!dpy) return;
      const Window root = DefaultRootWindow(dpy);
      while (!stop_) {
        const int x = tracker_->screenX, y = tracker_->screenY;
        if (x >= 0 && y >= 0) {
          if (XImage* image = XGetImage(dpy, root, x, y, 1, 1, AllPlanes, ZPixmap)) {
            const unsigned long pixel = XGetPixel(image, 0, 0);
            XDestroyImage(image);
            const uint8_t bgra[4] = {uint8_t(pixel), uint8_t(pixel >> 8), uint8_t(pixel >> 16), 0xFF};
            tracker_->Painted(tracker_->ChangeOf(MarkerCode(bgra)));
          }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      XCloseDisplay(dpy);
    });
  }
  ~ScreenPoll() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<Tracker> tracker_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Result {
  double fps = 0, p50 = 0, p99 = 0, cpuMsPerFrame = 0, codecMs = 0;
  double firstMs = 0;  // from the host's launch until the first picture was painted
  size_t samples = 0;
  int missing = 0;  // changes made that no paint ever showed (a stale last picture)
  bool ok = false;
  std::string error;
  // Per change drawn (at most 400): the sizes of the rectangles that carried it.
  std::vector<std::vector<std::pair<int, int>>> work;
};

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

// The codec's own encode + decode of the same work, warmed up, best of three repetitions:
// per change, the rectangles that carried it (still images) or one whole frame (video).
// Makes the two ends of one session's transport (the host's, the viewer's); false with the
// reason in error when it could not.
using TransportPair = std::function<bool(tarvik::IO::Transport::Ptr& hostEnd, tarvik::IO::Transport::Ptr& viewerEnd,
                                         std::string& error)>;

// Two ends of a TLS connection on loopback with node contexts, as for a direct channel.
inline bool LoopbackTlsPair(tarvik::IO::Transport::Ptr& hostEnd, tarvik::IO::Transport::Ptr& viewerEnd,
                            std::string& error) {
  uint16_t port = 0;
  const int listener = vn::e2e::ListenLoopback(port);
  std::thread accept([&] { hostEnd = vn::e2e::AcceptTls(listener, "1001"); });
  viewerEnd = vn::e2e::ConnectTls(port, "2002");
  accept.join();
  close(listener);
  if (!hostEnd || !viewerEnd) error = "no TLS transport";
  return hostEnd && viewerEnd;
}

// One session run: a fresh host and viewer on the given screen, the workload for `seconds`.
inline Result RunSession(const std::string& display, int encoding, const Case& c, double seconds,
                         const TransportPair& makePair = LoopbackTlsPair) {
  Result r;
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) {
    r.error = "no X";
    return r;
  }
  vn::e2e::XScreen screen;
  screen.Open(display);
  screen.Pattern(0, 0, c.width, c.height);
  const int ww = c.width / 6, wh = c.height / 5;
  std::vector<unsigned long> windows;
  std::mt19937 random(1234);
  for (int i = 0; i < c.windows; ++i)
    windows.push_back(screen.Window(int(random() % unsigned(c.width - ww)), int(random() % unsigned(c.height - wh)), ww,
                                    wh, 0x204080u + 0x0A1408u * unsigned(i)));
  const unsigned long marker = screen.Window(kMarkerX, kMarkerY, kMarker, kMarker, MarkerColour(0));
  XSync(dpy, False);

  auto board = std::make_shared<platform::pasteboard::MemoryPasteboard>();
  const auto launched = Clock::now();
  auto server = RDCServer::Create([board] {
    SL::Clipboard_Lite::ClipboardOptions o;
    o.pasteboard = board;
    return SL::Clipboard_Lite::CreateClipboard(o);
  });
  server->SetInputGate([](const std::string&) { return true; });
  server->Launch(proto::EncodingType(encoding), kQuality, false, c.rate);
  tarvik::IO::Transport::Ptr hostEnd, viewerEnd;
  std::string pairError;
  const bool paired = makePair(hostEnd, viewerEnd, pairError);
  auto tracker = std::make_shared<Tracker>();
  tracker->onScreen = c.viewerScreen != nullptr;
  tracker->launched = launched;
  tracker->pairedMs = tracker->Since();
  tracker->Make();  // change 0: the marker as created
  ScreenPoll poll(c.viewerScreen, tracker);
  std::shared_ptr<MarkerFrontend> frontend;
  std::shared_ptr<RDCClientBackend> session;
  auto finish = [&] {
    if (session) session->Close();
    server->Stop();
    XCloseDisplay(dpy);
  };
  if (!paired) {
    r.error = pairError;
    finish();
    return r;
  }
  auto connection = server->AttachConnection({});
  server->StartConnection(connection, hostEnd, 10);

  RDCClientBackend::Options o;
  std::mutex frontendLock;
  o.makeFrontend = [&](int id, std::shared_ptr<RDCClientBackend> backend) {
    RDCClientFrontend::Options fo;
    fo.timing.resizeMs = 1;
    fo.timing.startupMs = 1;
    fo.platform = [](QWidget*) { return RDCInputPlatform{}; };
    auto fe = std::make_shared<MarkerFrontend>(id, std::move(backend), fo, tracker);
    std::lock_guard<std::mutex> g(frontendLock);
    if (!frontend) frontend = fe;
    return fe;
  };
  o.makeClipboard = [](const RDCClipboardCallbacks&) -> std::shared_ptr<RDCClipboardPort> { return nullptr; };
  session = CreateRDCClientBackend(o);
  session->Launch(proto::EncodingType(encoding), kQuality, false, c.rate, {}, {});
  session->AddTransport(viewerEnd, 10);
  {
    std::unique_lock<std::mutex> g(tracker->lock);
    tracker->cond.wait_for(g, std::chrono::seconds(10), [&] { return tracker->haveMonitor; });
  }
  if (!tracker->haveMonitor) {
    r.error = "no monitor";
    finish();
    return r;
  }
  std::shared_ptr<MarkerFrontend> fe;
  {
    std::lock_guard<std::mutex> g(frontendLock);
    fe = frontend;
  }
  std::set<int32_t> wanted = {fe->GetMonitorId()};
  const proto::StreamSettings settings{.frameRate = static_cast<uint8_t>(c.rate),
                                       .quality = static_cast<uint8_t>(kQuality), .disableUIEffects = false,
                                       .adjustResolution = false, .encoding = proto::EncodingType(encoding)};
  session->SendSettings(settings, &wanted);
  if (!tracker->WaitPainted(0, 10000)) {
    r.error = "nothing drawn";
    finish();
    return r;
  }
  r.firstMs = Seconds(Clock::now() - launched) * 1000;
  if (getenv("VN_BENCH_TRACE"))
    std::fprintf(stderr, "first picture: paired %.0f, monitor %.0f, window %.0f, first rectangle %.0f, painted %.0f ms\n",
                 tracker->pairedMs, tracker->monitorMs, tracker->windowMs, tracker->firstRectMs, r.firstMs);
  if (c.firstOnly) {
    r.ok = true;
    finish();
    return r;
  }
  // Warm-up: a second of the workload, not counted.
  std::uniform_real_distribution<double> phase(0, 1);
  std::vector<std::pair<int, int>> pos(windows.size()), dir(windows.size());
  for (size_t i = 0; i < windows.size(); ++i) {
    pos[i] = {int(random() % unsigned(c.width - ww)), int(random() % unsigned(c.height - wh))};
    dir[i] = {int(random() % 9) + 4, int(random() % 7) + 3};
  }
  auto change = [&] {
    if (c.animation) {
      for (size_t i = 0; i < windows.size(); ++i) {
        auto& [x, y] = pos[i];
        auto& [dx, dy] = dir[i];
        if (x + dx < 0 || x + dx > c.width - ww) dx = -dx;
        if (y + dy < 0 || y + dy > c.height - wh) dy = -dy;
        x += dx;
        y += dy;
        XMoveWindow(dpy, windows[i], x, y);
      }
    }
    const int n = tracker->Make();
    XSetWindowBackground(dpy, marker, MarkerColour(n % kCodes));
    XClearWindow(dpy, marker);
    XFlush(dpy);
  };
  const auto period = std::chrono::microseconds(c.animation ? int64_t(1e6 / c.changeHz) : 100000);
  auto runFor = [&](double s) {
    auto next = Clock::now();
    const auto end = next + std::chrono::microseconds(int64_t(s * 1e6));
    while (next < end) {
      auto at = next;
      if (!c.animation) at += std::chrono::microseconds(int64_t(phase(random) * 80000));
      std::this_thread::sleep_until(at);
      change();
      next += period;
    }
  };
  runFor(1.0);
  int warm;
  {
    std::lock_guard<std::mutex> g(tracker->lock);
    warm = int(tracker->made.size()) - 1;
  }
  tracker->WaitPainted(warm, 3000);
  size_t skip;
  int paintedBefore;
  {
    std::lock_guard<std::mutex> g(tracker->lock);
    skip = tracker->latencyMs.size();
    paintedBefore = tracker->paintedChanges;
    tracker->work.clear();
  }
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  runFor(seconds);
  int last;
  {
    std::lock_guard<std::mutex> g(tracker->lock);
    last = int(tracker->made.size()) - 1;
  }
  tracker->WaitPainted(last, 3000);
  const double elapsed = Seconds(Clock::now() - t0);
  const double cpu = CpuSeconds() - cpu0;
  {
    std::lock_guard<std::mutex> g(tracker->lock);
    std::vector<double> lat(tracker->latencyMs.begin() + long(skip), tracker->latencyMs.end());
    const int frames = tracker->paintedChanges - paintedBefore;
    r.samples = lat.size();
    r.fps = frames / elapsed;
    r.p50 = Percentile(lat, 0.5);
    r.p99 = Percentile(lat, 0.99);
    r.cpuMsPerFrame = frames ? cpu * 1000 / frames : 0;
    r.ok = !lat.empty();
    if (!r.ok) r.error = "no change drawn";
    r.missing = std::max(0, last - tracker->painted);
    if (r.missing > 0) r.error = std::to_string(r.missing) + " changes never drawn";
  }
  {
    std::lock_guard<std::mutex> g(tracker->lock);
    r.work = tracker->work;
  }
  finish();
  return r;
}


}  // namespace vn::bench::marker
