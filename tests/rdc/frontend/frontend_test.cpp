// The desktop front end with its real window (offscreen): monitor changes, frames, errors,
// the bounded waits for the main queue, operation notices, coordinates and closing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QScrollArea>

#include <atomic>
#include <chrono>
#include <thread>

#include "rdc/frontend/RDCClientFrontend.h"
#include "rdc/session/RDCClientBackend.h"
#include "rdc/viewer/RDCView.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/rdc_host_fixture.h"

namespace proto = kelmark::rdc::protocol;
using namespace vn::test;

namespace {

struct Delegate : RDCWindowDelegate {
  int started = 0, finished = 0;
  void rdcWindowStartsOperation(RDCWindow*) override { ++started; }
  void rdcWindowFinishedOperation(RDCWindow*) override { ++finished; }
};

class FrontendHarness {
 public:
  explicit FrontendHarness(int waitMs = 300) {
    RDCClientBackend::Options o;
    o.makeFrontend = [this, waitMs](int id, std::shared_ptr<RDCClientBackend> b) {
      RDCClientFrontend::Options fo;
      fo.timing.resizeMs = 1;
      fo.timing.startupMs = 1;
      fo.waitMs = waitMs;
      fo.releaseMs = 0;
      fo.windowChanged = [this, id](RDCWindow* window) {  // main thread
        std::lock_guard<std::mutex> l(lock);
        handedOver.push_back({id, window});
      };
      fo.platform = [](QWidget*) { return RDCInputPlatform{}; };
      auto fe = std::make_shared<RDCClientFrontend>(id, std::move(b), fo);
      std::lock_guard<std::mutex> l(lock);
      frontends[id] = fe;
      return fe;
    };
    o.receivedFilesRoot = dir.path().string();
    session = CreateRDCClientBackend(o);
    session->Launch(proto::JPEG, 70, false, 10,
                    [this](const SL::Screen_Capture::Monitor& m, bool windowOpen, uint32_t code) {
                      std::lock_guard<std::mutex> l(lock);
                      events.push_back({m.Id, windowOpen, code});
                    },
                    [this] { ++disconnects; });
    session->AddTransport(host.ViewerTransport(), 10);
  }
  ~FrontendHarness() {
    session->Close();
    WaitFor([&] { return !Frontend(1) || !Frontend(1)->Window(); }, 1000);
    SpinFor(10);  // closed windows are released from the main queue
  }

  std::shared_ptr<RDCClientFrontend> Frontend(int id) {
    std::lock_guard<std::mutex> l(lock);
    auto it = frontends.find(id);
    return it == frontends.end() ? nullptr : it->second;
  }
  // Lists one monitor and spins the main queue until its window exists.
  RDCClientFrontend& ListMonitor(int32_t id, uint16_t w, uint16_t h, int16_t x = 0, int16_t y = 0, size_t requests = 1) {
    host.Send(hostmsg::Monitors({{id, 0, x, y, w, h, 96, ""}}));
    EXPECT_TRUE(WaitFor([&] { return host.Of<proto::FrameUpdateRequest>().size() >= requests; }));
    return *Frontend(id);
  }

  struct Event {
    int32_t id;
    bool window;
    uint32_t code;
  };
  std::mutex lock;
  std::vector<Event> events;
  // What the front ends handed their owner: (monitor, window or null once closed).
  std::vector<std::pair<int, RDCWindow*>> handedOver;
  std::atomic<int> disconnects{0};
  std::map<int, std::shared_ptr<RDCClientFrontend>> frontends;
  TempDir dir;
  RdcHostFixture host;
  RDCClientBackendPtr session;
};

RDCFrame Frame(int x, int y, int w, int h, uint8_t value) {
  RDCFrame f{x, y, w, h, kelmark::rdc::utils::MakeBuffer(size_t(w) * h * 4), size_t(w) * h * 4};
  std::fill(f.Pixels->begin(), f.Pixels->end(), value);
  return f;
}

// Runs f on another thread while the main thread spins its queue; returns when f is done.
template <typename F>
void OffMain(F f) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    f();
    done = true;
  });
  WaitFor([&] { return done.load(); }, 30000);
  t.join();
}

// Polls pred for at most 30 s without running the main queue.
template <typename Pred>
bool WaitUnspun(Pred pred) {
  for (int i = 0; i < 30000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return pred();
}

}  // namespace

TEST(RemoteFrontend, FirstWindowSizeFitsTheMonitorInto1280By720) {
  struct Case {
    int w, h, ew, eh;
  };
  const Case cases[] = {{1920, 1080, 1280, 720}, {2560, 1600, 1280, 800}, {1080, 1920, 405, 720},
                        {1000, 800, 1000, 800},  {3840, 2160, 1280, 720}, {1280, 1024, 1280, 1024},
                        {768, 1366, 404, 720}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(RDCClientFrontend::FirstWindowSize(c.w, c.h), QSize(c.ew, c.eh));
  }
}

TEST(RemoteFrontend, MonitorChangesOpenOneWindowAndAskForFullFrames) {
  FrontendHarness h;
  auto& fe = h.ListMonitor(1, 1920, 1080);
  ASSERT_NE(fe.Window(), nullptr);
  EXPECT_EQ(fe.Window()->size(), QSize(1280, 720));
  EXPECT_EQ(fe.Window()->ImageView()->drawableSize(), QSize(1920, 1080));
  auto request = h.host.Of<proto::FrameUpdateRequest>()[0];
  EXPECT_FALSE(request.incremental);
  EXPECT_EQ(request.width, 1920);
  EXPECT_EQ(request.height, 1080);

  // A new size keeps the window's size, resizes the picture and asks for a full frame of it.
  h.ListMonitor(1, 1280, 1024, 0, 0, 2);
  EXPECT_EQ(fe.Window()->size(), QSize(1280, 720));
  EXPECT_EQ(fe.Window()->ImageView()->drawableSize(), QSize(1280, 1024));
  EXPECT_EQ(h.host.Of<proto::FrameUpdateRequest>()[1].height, 1024);
  EXPECT_EQ(fe.GetMonitorRect(), (RDCRect{0, 0, 1280, 1024}));
}

TEST(RemoteFrontend, FramesAreDrawnAndErrorsClearTheDeliveredFlagAtOnce) {
  FrontendHarness h;
  auto& fe = h.ListMonitor(1, 64, 48);
  h.host.Send(hostmsg::FrameUpdate({hostmsg::RawRect(1, 4, 4, 2, 2, 0, 0xFFFF0000)}));  // red
  ASSERT_TRUE(WaitFor([&] { return fe.Window()->ImageView()->picture().pixelColor(4, 4) == QColor(255, 0, 0); }));
  EXPECT_TRUE(fe.IsFrameDelivered());

  // The error clears the flag before the main queue shows the code.
  std::thread error([&] { fe.OnError(45); });
  error.join();  // the wait for the main queue timed out: nothing spun it
  EXPECT_FALSE(fe.IsFrameDelivered());
  EXPECT_EQ(fe.Window()->ErrorCode(), 0u);
  SpinFor(20);
  EXPECT_EQ(fe.Window()->ErrorCode(), 45u);

  // The first frame after it clears the code and counts as drawn: a still screen sends no
  // second one.
  fe.OnFrame(Frame(0, 0, 2, 2, 0x40));
  EXPECT_TRUE(fe.IsFrameDelivered());
  EXPECT_EQ(fe.Window()->ErrorCode(), 0u);

  // Frames a window cannot draw are dropped: no rows, or bytes that do not match the rectangle.
  RDCFrame flat = Frame(8, 8, 2, 2, 0x11);
  flat.Height = 0;
  RDCFrame shortFrame = Frame(8, 8, 2, 2, 0x11);
  shortFrame.Width = 3;
  fe.OnFrame(flat);
  fe.OnFrame(shortFrame);
  EXPECT_NE(fe.Window()->ImageView()->picture().pixelColor(8, 8), QColor(0x11, 0x11, 0x11));
  EXPECT_EQ(fe.PendingFrames(), 0);
}

TEST(RemoteFrontend, TheEleventhPendingFrameHoldsTheRendererUntilTheMainQueueCatchesUp) {
  // A wait for the main queue far longer than the test: only the main queue ends it.
  FrontendHarness h(/*waitMs=*/60000);
  auto& fe = h.ListMonitor(1, 64, 48);
  std::atomic<int> returned{0};
  std::thread renderer([&] {
    for (int i = 0; i < 11; ++i) {
      fe.OnFrame(Frame(0, 0, 1, 1, static_cast<uint8_t>(i)));
      ++returned;
    }
  });
  // The main thread does not spin: ten frames are handed over, the eleventh waits.
  for (int i = 0; i < 30000 && returned < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(returned.load(), 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for an eleventh that should not come
  EXPECT_EQ(returned.load(), 10);
  EXPECT_TRUE(WaitFor([&] { return returned == 11; }));
  renderer.join();
  EXPECT_TRUE(WaitFor([&] { return fe.PendingFrames() == 0; }));
}

TEST(RemoteFrontend, ShutdownOnTheMainThreadShowsError57WithoutWaiting) {
  FrontendHarness h;
  auto& fe = h.ListMonitor(1, 64, 48);
  h.session->Shutdown();  // a window that closes runs this on the main thread
  EXPECT_EQ(fe.Window()->ErrorCode(), 57u);
  EXPECT_EQ(h.disconnects.load(), 1);
}

// The operator closes the last window while the renderer waits for the main queue: the
// session then shuts down on the main thread and joins that renderer, so the closing releases
// the wait at once instead of letting it run out; later notices do not wait either.
TEST(RemoteFrontend, AClosedWindowLeavesNoThreadWaitingForTheMainQueue) {
  FrontendHarness h(/*waitMs=*/60000);
  auto& fe = h.ListMonitor(1, 64, 48);
  std::atomic<int> returned{0};
  std::thread renderer([&] {
    for (int i = 0; i < 11; ++i) {
      fe.OnFrame(Frame(0, 0, 1, 1, static_cast<uint8_t>(i)));
      ++returned;
    }
    fe.OnError(60);
    ++returned;
  });
  // Polled without running the main queue, which would drain the frames.
  ASSERT_TRUE(WaitUnspun([&] { return returned == 10; }));
  fe.Window()->close();
  EXPECT_TRUE(WaitUnspun([&] { return returned == 12; }));
  renderer.join();
  EXPECT_EQ(h.disconnects.load(), 1);
}

// The hub module shuts the session down on its own thread while the main thread waits for
// that thread (a quit waits for the hub's "chan_stop"): the shutdown never waits for the main
// queue, and it releases a call of another thread already waiting there; error 57 is shown
// once the main queue runs.
TEST(RemoteFrontend, ShutdownOffTheMainThreadNeverWaitsForTheMainQueue) {
  FrontendHarness h(/*waitMs=*/60000);  // only the main queue or the shutdown ends a wait
  auto& fe = h.ListMonitor(1, 64, 48);
  std::atomic<bool> waited{false}, shutDown{false};
  std::thread reader([&] {
    SL::Screen_Capture::Monitor m = SL::Screen_Capture::MonitorWithId(1);
    m.Width = 64;
    m.Height = 48;
    fe.OnMonitorChanged(m);
    waited = true;
  });
  std::thread hub([&] {
    h.session->Shutdown();
    shutDown = true;
  });
  EXPECT_TRUE(WaitUnspun([&] { return shutDown && waited; }));
  hub.join();
  reader.join();
  EXPECT_EQ(h.disconnects.load(), 1);
  EXPECT_TRUE(WaitFor([&] { return fe.Window() && fe.Window()->ErrorCode() == 57u; }));
}

// The hub module closes the session on its own thread while the main thread does not run its
// queue (it may wait for that thread, or have left its loop at exit): no thread is left waiting
// for the main queue, and the front end lives on until the main queue closes its window,
// where it then goes.
TEST(RemoteFrontend, ClosingTheSessionOffTheMainThreadLeavesTheWindowsToTheMainQueue) {
  LogCapture log;
  FrontendHarness h(/*waitMs=*/50);
  auto& listed = h.ListMonitor(1, 64, 48);
  // On a busy machine a wait of the set-up may give up before the main queue runs; only the
  // waits that the closing starts count.
  ASSERT_TRUE(WaitFor([&] { return listed.Window() != nullptr; }));
  SpinFor(100);
  const size_t gaveUpBefore = log.Count("did not run the work");
  std::weak_ptr<RDCClientFrontend> weak;
  {
    std::lock_guard<std::mutex> l(h.lock);
    weak = h.frontends[1];
    h.frontends.erase(1);
  }
  std::thread hub([&] { h.session->Close(); });
  hub.join();
  // Several waits long, unspun: a thread waiting for the main queue would give up, log that
  // and let the front end go off the main thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    auto fe = weak.lock();
    ASSERT_NE(fe, nullptr);
    EXPECT_NE(fe->Window(), nullptr);
  }
  EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));
  EXPECT_EQ(log.Count("did not run the work"), gaveUpBefore);
}

// Destroying a front end closes its window on the main queue and waits for it, also when the
// operator closed the window before: only then does the window's input stop pointing at it.
TEST(RemoteFrontend, DestroyingAFrontEndWaitsForTheMainQueueAfterItsWindowClosed) {
  FrontendHarness h(/*waitMs=*/60000);  // only the main queue ends the wait
  h.ListMonitor(1, 64, 48);
  auto last = h.Frontend(1);
  last->Window()->close();  // on the main thread; the session lets the front end go
  {
    std::lock_guard<std::mutex> l(h.lock);
    h.frontends.erase(1);
  }
  std::atomic<bool> gone{false};
  std::thread destroyer([&] {
    last.reset();
    gone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the main queue does not run
  EXPECT_FALSE(gone.load());
  EXPECT_TRUE(WaitFor([&] { return gone.load(); }));
  destroyer.join();
}

TEST(RemoteFrontend, OperationNoticesReachAnAttachedWindowsDelegateOncePerOperation) {
  FrontendHarness h;
  auto& fe = h.ListMonitor(1, 64, 48);
  Delegate delegate;
  fe.Window()->setRdcDelegate(&delegate);
  fe.Window()->setAttached(true);
  OffMain([&] {
    fe.OnOperationStarted();
    fe.OnOperationStarted();
    fe.OnOperationFinished();
  });
  SpinFor(20);
  EXPECT_EQ(delegate.started, 1);
  EXPECT_EQ(delegate.finished, 1);
  fe.Window()->setRdcDelegate(nullptr);
}

TEST(RemoteFrontend, CoordinatesMapThePictureOntoTheHostDesktop) {
  FrontendHarness h;
  RDCClientFrontend early(9, nullptr);
  EXPECT_EQ(early.ViewToRemote({1, 1}), (RDCPoint{-1, -1}));
  RDCRect none, noneVisible;
  EXPECT_FALSE(early.GetScreenRects(none, noneVisible));

  auto& fe = h.ListMonitor(1, 1280, 720, 100, 50);
  ASSERT_TRUE(WaitFor([&] { return !fe.Window()->Size().isEmpty() && fe.Window()->isVisible(); }));
  const QSizeF s = fe.Window()->Size();
  const RDCPoint p{static_cast<int>(s.width() / 2), static_cast<int>(s.height() / 4)};
  const RDCPoint remote = fe.ViewToRemote(p);
  EXPECT_EQ(remote.X, static_cast<int>(std::round(p.X * 1280.0 / s.width())) + 100);
  EXPECT_EQ(remote.Y, static_cast<int>(std::round(p.Y * 720.0 / s.height())) + 50);
  const RDCPoint back = fe.RemoteToView(remote);
  EXPECT_NEAR(back.X, p.X, 1);
  EXPECT_NEAR(back.Y, p.Y, 1);
  RDCRect image, visible;
  ASSERT_TRUE(fe.GetScreenRects(image, visible));
  EXPECT_EQ(fe.ScreenToView({image.X + 3, image.Y + 4}), (RDCPoint{3, 4}));
  EXPECT_EQ(fe.ViewToScreen({3, 4}), (RDCPoint{image.X + 3, image.Y + 4}));
}

TEST(RemoteFrontend, ClosingTheWindowReportsItAndTheLastOneEndsTheSession) {
  FrontendHarness h;
  auto& fe = h.ListMonitor(1, 64, 48);
  RDCWindow* opened = fe.Window();
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(fe.HasWindow());
  OffMain([&] { fe.Close(); });
  // Close waits for the main queue only so long; the closing may still be queued.
  ASSERT_TRUE(WaitFor([&] { return fe.Window() == nullptr && h.disconnects.load() == 1; }, 30000));
  EXPECT_EQ(fe.Window(), nullptr);
  EXPECT_FALSE(fe.HasWindow());
  EXPECT_EQ(h.disconnects.load(), 1);
  EXPECT_TRUE(h.session->GetFrontends().empty());
  // The harness lock is taken under the session's front-end lock: never the other way round.
  std::lock_guard<std::mutex> l(h.lock);
  ASSERT_FALSE(h.events.empty());
  EXPECT_EQ(h.events.back().id, 1);
  EXPECT_FALSE(h.events.back().window);
  // The owner was handed the window once it opened and told when it closed.
  EXPECT_EQ(h.handedOver, (std::vector<std::pair<int, RDCWindow*>>{{1, opened}, {1, nullptr}}));
}

TEST(RemoteFrontend, TheRemoteCursorIsThePointerOverThePictureAndDrawnElsewhere) {
  FrontendHarness h;
  auto& fe = h.ListMonitor(1, 64, 48);
  ASSERT_TRUE(WaitFor([&] { return fe.Window()->isVisible() && !fe.Window()->Size().isEmpty(); }));
  SpinFor(20);  // shown and laid out: the picture keeps its size from here on
  h.host.Send(hostmsg::PointerImage(1, 1, 4, 4, std::vector<uint8_t>(64, 0xFF)));
  h.host.Send(hostmsg::PointerPosition(10, 20));
  RDCView* view = fe.Window()->ImageView();
  ASSERT_TRUE(WaitFor([&] { return !view->remoteCursor().pixmap().isNull(); }));
  ASSERT_TRUE(WaitFor([&] { return view->cursorPosition() != QPointF(); }));
  const RDCPoint p = fe.RemoteToView({10, 20});
  EXPECT_EQ(view->cursorPosition(), QPointF(p.X - 1, p.Y - 1));

  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(view->mapToGlobal(QPoint(2, 2))));
  QApplication::sendEvent(view, &enter);
  EXPECT_TRUE(fe.IsMouseTracking());
  EXPECT_FALSE(view->drawCursor());
  EXPECT_FALSE(view->cursor().pixmap().isNull());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(view, &leave);
  EXPECT_FALSE(fe.IsMouseTracking());
  EXPECT_TRUE(view->drawCursor());
}

// A host sending pointer images faster than the main thread shows them: only the newest waits
// to be shown, not each (up to 4 MiB apiece).
TEST(RemoteFrontend, AFloodOfPointerImagesQueuesOnlyTheNewest) {
  FrontendHarness h;
  auto& fe = h.ListMonitor(1, 64, 48);
  ASSERT_TRUE(WaitFor([&] { return fe.Window()->isVisible(); }));
  constexpr int kImages = 200;
  for (int i = 0; i < kImages; ++i) {
    std::vector<uint8_t> pixels;
    for (int p = 0; p < 16; ++p) pixels.insert(pixels.end(), {uint8_t(i), 0, 0, 255});  // opaque, blue i
    h.host.Send(hostmsg::PointerImage(1, 1, 4, 4, pixels));
  }
  // The main thread takes no step meanwhile; then one pass runs what waits for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  struct Steps : QObject {
    int count = 0;
    bool eventFilter(QObject* target, QEvent* e) override {
      count += target == qApp && e->type() == QEvent::MetaCall;
      return false;
    }
  } steps;
  qApp->installEventFilter(&steps);
  QApplication::processEvents();
  qApp->removeEventFilter(&steps);
  EXPECT_LT(steps.count, 20);
  RDCView* view = fe.Window()->ImageView();
  EXPECT_TRUE(WaitFor([&] {
    const QImage shown = view->remoteCursor().pixmap().toImage();
    return !shown.isNull() && qBlue(shown.pixel(0, 0)) == kImages - 1;
  }));
}

TEST(RemoteFrontend, WindowCommandsReachTheHostThroughTheFrontEnd) {
  FrontendHarness h;
  auto& fe = h.ListMonitor(1, 64, 48);
  fe.Window()->sendCtrlAltDel();
  ASSERT_TRUE(WaitFor([&] { return h.host.Of<proto::KeyboardEvent>().size() == 6; }));
  std::vector<std::pair<uint32_t, bool>> keys;
  for (auto& k : h.host.Of<proto::KeyboardEvent>()) keys.emplace_back(k.usage, k.down);
  EXPECT_EQ(keys, (std::vector<std::pair<uint32_t, bool>>{
                      {224, true}, {226, true}, {76, true}, {224, false}, {226, false}, {76, false}}));

  // A file dropped on the window is pushed whole to a host of protocol version 1.
  WriteFile(h.dir / "dropped.txt", "dropped content");
  fe.Window()->dropPaths({(h.dir / "dropped.txt").string()});
  ASSERT_TRUE(WaitFor([&] {
    auto headers = h.host.Of<proto::FileHeader>();
    return !headers.empty() && headers.back().path.empty();
  }));
  EXPECT_EQ(h.host.Of<proto::FileHeader>()[0].path, "dropped.txt");
  std::string content;
  for (auto& c : h.host.Of<proto::FileChunk>()) content.append(c.data->begin(), c.data->end());
  EXPECT_EQ(content, "dropped content");
}
