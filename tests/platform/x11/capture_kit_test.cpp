// The X11 capture kit against a real X server: monitors, whole frames with opaque alpha,
// changed regions from XDamage, pause and resume, pointer reports and grab failures.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/x11/CaptureKit.h"
#include "platform/x11/EventSink.h"
#include "tests/platform/x11/XServerTest.h"
// X11 headers after gtest: their macros (None, Bool) clash with its names.
#include <X11/Xlib.h>

namespace SC = SL::Screen_Capture;
using vn::test::Eventually;

namespace {

struct Frame {
  int32_t monitor;
  SC::ImageRect bounds;
  int32_t width, height;
  std::vector<uint8_t> pixels;  // packed BGRA

  uint32_t At(int x, int y) const {  // 0xAARRGGBB
    const uint8_t* p = pixels.data() + (size_t(y) * width + x) * 4;
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  }
};

Frame Copy(const SC::Image& img, const SC::Monitor& m) {
  Frame f{m.Id, img.Bounds, img.Width, img.Height, {}};
  f.pixels.resize(size_t(img.Width) * img.Height * 4);
  for (int y = 0; y < img.Height; ++y)
    std::copy_n(img.Data + size_t(y) * img.RowStride, size_t(img.Width) * 4, f.pixels.data() + size_t(y) * img.Width * 4);
  return f;
}

// Everything the kit reported, taken on the capture thread.
struct Recorder {
  std::mutex lock;
  std::vector<Frame> frames, regions;
  std::vector<bool> changed;  // each frame's flag
  std::chrono::steady_clock::time_point lastChange;  // when the newest changed frame came
  std::vector<std::pair<int32_t, int64_t>> failures;
  std::vector<SC::MousePoint> points;
  std::vector<Frame> cursors;

  template <typename T>
  size_t Count(const std::vector<T>& v) {
    std::lock_guard<std::mutex> g(lock);
    return v.size();
  }
  // A copy of frame i, taken under the lock (the capture thread may be appending).
  Frame FrameAt(size_t i) {
    std::lock_guard<std::mutex> g(lock);
    return frames.at(i);
  }
  std::chrono::steady_clock::time_point LastChange() {
    std::lock_guard<std::mutex> g(lock);
    return lastChange;
  }
  size_t Changed() {
    std::lock_guard<std::mutex> g(lock);
    return size_t(std::count(changed.begin(), changed.end(), true));
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock);
    frames.clear();
    changed.clear();
    regions.clear();
    points.clear();
    cursors.clear();
  }
  void Attach(const std::shared_ptr<SC::ScreenCaptureConfiguration>& c, bool regionsToo) {
    c->SetOnNewFrame([this](const SC::Image& img, const SC::Monitor& m, bool isNew) {
      std::lock_guard<std::mutex> g(lock);
      frames.push_back(Copy(img, m));
      changed.push_back(isNew);
      if (isNew) lastChange = std::chrono::steady_clock::now();
    });
    if (regionsToo)
      c->SetOnFrameChanged([this](const SC::Image& img, const SC::Monitor& m, bool) {
        std::lock_guard<std::mutex> g(lock);
        regions.push_back(Copy(img, m));
      });
    c->SetOnCaptureFailed([this](const SC::Monitor& m, int64_t code) {
      std::lock_guard<std::mutex> g(lock);
      failures.emplace_back(m.Id, code);
    });
    c->SetOnMouseChanged([this](const SC::Image* img, const SC::MousePoint& p) {
      std::lock_guard<std::mutex> g(lock);
      points.push_back(p);
      if (img) cursors.push_back(Copy(*img, SC::Monitor{}));
    });
  }
};

class CaptureKitTest : public vn::test::XTestScreen {
 protected:
  void SetUp() override {
    XTestScreen::SetUp();
    if (IsSkipped()) return;
    kit_ = platform::x11::CreateX11CaptureKit(name_);
    monitors_ = kit_->GetMonitors();
    ASSERT_FALSE(monitors_.empty());
  }
  std::shared_ptr<SC::IScreenCaptureManager> Start(Recorder& rec, bool regions,
                                                   std::vector<SC::Monitor> extra = {}) {
    auto list = monitors_;
    list.insert(list.end(), extra.begin(), extra.end());
    config_ = SC::CreateCaptureConfiguration([list] { return list; }, [](const SC::Monitor&) { return true; });
    rec.Attach(config_, regions);
    auto manager = kit_->Start(config_);
    if (manager) manager->SetFrameChangeInterval(SC::MakeTimer(20));
    if (manager) manager->SetMouseChangeInterval(SC::MakeTimer(20));
    return manager;
  }

  // A capture of the screen's monitors (each wanted or none) with regions reported, on the
  // kit's own intervals until the test sets its own.
  std::shared_ptr<SC::IScreenCaptureManager> StartBare(Recorder& rec, bool wanted) {
    auto list = monitors_;
    config_ = SC::CreateCaptureConfiguration([list] { return list; }, [wanted](const SC::Monitor&) { return wanted; });
    rec.Attach(config_, true);
    return kit_->Start(config_);
  }

  std::shared_ptr<SC::Kit> kit_;
  std::vector<SC::Monitor> monitors_;
  std::shared_ptr<SC::ScreenCaptureConfiguration> config_;
};

TEST_F(CaptureKitTest, MonitorListCoversTheScreen) {
  ASSERT_EQ(monitors_.size(), 1u);
  const SC::Monitor& m = monitors_[0];
  EXPECT_EQ(m.Width, DisplayWidth(dpy_, DefaultScreen(dpy_)));
  EXPECT_EQ(m.Height, DisplayHeight(dpy_, DefaultScreen(dpy_)));
  EXPECT_EQ(m.OffsetX, 0);
  EXPECT_EQ(m.OffsetY, 0);
  EXPECT_EQ(m.Index, 0);
  EXPECT_GT(m.Id, 0);
  EXPECT_NE(m.Name[0], '\0');
  EXPECT_EQ(m.Scaling, 1.0f);
  // The same ids every time: the host compares lists byte by byte.
  auto again = kit_->GetMonitors();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(0, memcmp(&again[0], &m, sizeof m));
}

TEST_F(CaptureKitTest, WholeFrameShowsTheScreenWithOpaqueAlpha) {
  auto red = Window(100, 120, 200, 150, 0xFF0000);
  Recorder rec;
  auto manager = Start(rec, false);
  ASSERT_TRUE(manager);
  ASSERT_TRUE(Eventually([&] { return rec.Count(rec.frames) > 0; }));
  manager.reset();  // joins the capture thread
  const Frame& f = rec.frames[0];
  EXPECT_EQ(f.monitor, monitors_[0].Id);
  EXPECT_EQ(f.width, monitors_[0].Width);
  EXPECT_EQ(f.height, monitors_[0].Height);
  EXPECT_EQ(f.At(150, 150), 0xFFFF0000u);
  EXPECT_EQ(f.At(299, 269), 0xFFFF0000u);
  EXPECT_NE(f.At(300, 270) & 0xFFFFFF, 0xFF0000u);
  for (size_t i = 3; i < f.pixels.size(); i += 4 * 997) ASSERT_EQ(f.pixels[i], 0xFF) << "alpha at byte " << i;
  Destroy(red);
}

// The first whole frame is read in strips; a later whole grab (after a resume) is read into
// the monitor's segment at once. Bands of colour down the whole screen land on the same rows
// both ways.
TEST_F(CaptureKitTest, FirstWholeFrameMatchesALaterWholeGrab) {
  const int w = monitors_[0].Width, h = monitors_[0].Height, band = 37;
  std::vector<unsigned long> bands;
  auto colour = [](int i) { return uint32_t(0x102030 * (i + 1)) & 0xFFFFFF; };
  for (int i = 0; i * band < h; ++i) bands.push_back(Window(0, i * band, w, std::min(band, h - i * band), colour(i)));
  Sync();
  Recorder rec;
  auto manager = Start(rec, false);
  ASSERT_TRUE(manager);
  ASSERT_TRUE(Eventually([&] { return rec.Count(rec.frames) > 0; }));
  const Frame first = rec.FrameAt(0);
  for (int i = 0; i * band < h; ++i)
    for (int y : {i * band, std::min(h, (i + 1) * band) - 1})
      for (int x : {0, w / 2, w - 1}) ASSERT_EQ(first.At(x, y), 0xFF000000u | colour(i)) << x << "," << y;
  manager->Pause();
  ASSERT_TRUE(Eventually([&] { return platform::x11::IsPauseInEffect(*manager); }));
  rec.Clear();
  manager->Resume();
  ASSERT_TRUE(Eventually([&] { return rec.Count(rec.frames) > 0; }));
  manager.reset();
  EXPECT_TRUE(rec.FrameAt(0).pixels == first.pixels);
  for (unsigned long b : bands) Destroy(b);
}

TEST_F(CaptureKitTest, ChangedAreaTravelsAsRegionsThenAsFrame) {
  Recorder rec;
  auto manager = Start(rec, true);
  ASSERT_TRUE(manager);
  ASSERT_TRUE(Eventually([&] { return rec.Count(rec.frames) > 0; }));
  const Frame first = rec.FrameAt(0);
  // Nothing changes: the same picture keeps coming, marked unchanged, and no region.
  rec.Clear();
  ASSERT_TRUE(Eventually([&] { return rec.Count(rec.frames) >= 3; }));
  {
    std::lock_guard<std::mutex> g(rec.lock);
    EXPECT_EQ(std::count(rec.changed.begin(), rec.changed.end(), true), 0);
    EXPECT_TRUE(rec.regions.empty());
    EXPECT_EQ(rec.frames.back().pixels, first.pixels);
  }

  rec.Clear();
  auto blue = Window(400, 300, 50, 40, 0x0000FF);
  ASSERT_TRUE(Eventually([&] { return rec.Changed() > 0; }));
  manager.reset();
  ASSERT_FALSE(rec.regions.empty());
  int covered = 0;
  for (const Frame& r : rec.regions) {
    // Every region lies around the new window and carries its pixels.
    EXPECT_GE(r.bounds.left, 400 - 1);
    EXPECT_GE(r.bounds.top, 300 - 1);
    EXPECT_LE(r.bounds.right, 450 + 1);
    EXPECT_LE(r.bounds.bottom, 340 + 1);
    EXPECT_EQ(r.width, r.bounds.right - r.bounds.left);
    EXPECT_EQ(r.height, r.bounds.bottom - r.bounds.top);
    covered += r.width * r.height;
    if (r.bounds.left <= 420 && r.bounds.right > 420 && r.bounds.top <= 320 && r.bounds.bottom > 320) {
      EXPECT_EQ(r.At(420 - r.bounds.left, 320 - r.bounds.top), 0xFF0000FFu);
    }
  }
  EXPECT_GE(covered, 50 * 40);
  EXPECT_EQ(rec.frames.back().At(420, 320), 0xFF0000FFu);
  Destroy(blue);
}

// Changes under half the monitor are read area by area into the kept picture: after several
// of them, apart and overlapping, appearing and going, that picture is what a whole grab
// of the screen shows.
TEST_F(CaptureKitTest, AreasReadOneByOneKeepThePictureAsAWholeGrabShowsIt) {
  Recorder rec;
  auto manager = Start(rec, true);
  ASSERT_TRUE(manager);
  ASSERT_TRUE(Eventually([&] { return rec.Count(rec.frames) > 0; }));
  const int32_t id = rec.FrameAt(0).monitor;
  std::vector<unsigned long> windows;
  const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF};
  for (int step = 0; step < 6; ++step) {
    const size_t changed = rec.Changed();
    windows.push_back(Window(30 + step * 97, 20 + step * 61, 120 - step * 9, 70 + step * 5, colours[step]));
    if (step == 3) Destroy(windows[1]);  // what it covered comes back
    Sync();
    ASSERT_TRUE(Eventually([&] { return rec.Changed() > changed; })) << "step " << step;
  }
  Sync();
  // A fresh capture's first frame is a whole grab of the screen as it is now.
  Recorder fresh;
  auto list = monitors_;
  auto config = SC::CreateCaptureConfiguration([list] { return list; }, [](const SC::Monitor&) { return true; });
  fresh.Attach(config, false);
  auto second = kit_->Start(config);
  ASSERT_TRUE(second);
  ASSERT_TRUE(Eventually([&] { return fresh.Count(fresh.frames) > 0; }));
  second.reset();
  Frame whole;
  for (const Frame& f : fresh.frames)
    if (f.monitor == id) whole = f;
  ASSERT_FALSE(whole.pixels.empty());
  auto latest = [&] {
    std::lock_guard<std::mutex> g(rec.lock);
    for (auto it = rec.frames.rbegin(); it != rec.frames.rend(); ++it)
      if (it->monitor == id) return it->pixels;
    return std::vector<uint8_t>{};
  };
  EXPECT_TRUE(Eventually([&] { return latest() == whole.pixels; }));
  manager.reset();
  for (size_t i = 0; i < windows.size(); ++i)
    if (i != 1) Destroy(windows[i]);
}

TEST_F(CaptureKitTest, PausedCaptureReportsNothingAndResumeDeliversWholeFrames) {
  Recorder rec;
  auto manager = Start(rec, true);
  ASSERT_TRUE(manager);
  ASSERT_TRUE(Eventually([&] { return rec.Count(rec.frames) > 0; }));
  manager->Pause();
  EXPECT_TRUE(manager->IsPaused());
  ASSERT_TRUE(Eventually([&] { return platform::x11::IsPauseInEffect(*manager); }));  // a pass under way ended
  rec.Clear();
  auto green = Window(10, 10, 30, 30, 0x00FF00);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(rec.Count(rec.frames), 0u);
  EXPECT_EQ(rec.Count(rec.points), 0u);

  manager->Resume();
  EXPECT_FALSE(manager->IsPaused());
  EXPECT_FALSE(platform::x11::IsPauseInEffect(*manager));
  ASSERT_TRUE(Eventually([&] { return rec.Count(rec.frames) > 0 && rec.Count(rec.cursors) > 0; }));
  manager.reset();
  EXPECT_EQ(rec.frames[0].At(20, 20), 0xFF00FF00u);
  // After a resume the changed-region report is the whole monitor.
  ASSERT_FALSE(rec.regions.empty());
  EXPECT_EQ(rec.regions[0].width, monitors_[0].Width);
  EXPECT_EQ(rec.regions[0].height, monitors_[0].Height);
  Destroy(green);
}

// Capture follows the damage: once the frame interval since the last capture has passed, a
// change is captured at once, not at the timer's next due time (here an hour away).
TEST_F(CaptureKitTest, ChangeAfterAnIdleIntervalIsCapturedWithoutWaitingForTheTimer) {
  Recorder rec;
  auto manager = StartBare(rec, true);
  ASSERT_TRUE(manager);
  constexpr auto kInterval = std::chrono::milliseconds(300);
  auto timer = SC::MakeTimer(kInterval.count());
  timer->Deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  manager->SetFrameChangeInterval(timer);
  manager->SetMouseChangeInterval(SC::MakeTimer(20));

  auto first = Window(200, 100, 40, 30, 0xFF0000);
  ASSERT_TRUE(Eventually([&] { return rec.Count(rec.frames) > 0; }, 30000));
  // The interval since the last capture that delivered a change passes (its frame came
  // after that capture began; the timer's passes between send the kept picture unchanged).
  ASSERT_TRUE(Eventually([&] { return std::chrono::steady_clock::now() >= rec.LastChange() + kInterval; }, 30000));
  rec.Clear();
  auto second = Window(300, 200, 40, 30, 0x00FF00);
  ASSERT_TRUE(Eventually([&] { return rec.Changed() > 0; }, 30000));
  manager.reset();
  EXPECT_EQ(rec.frames.back().At(310, 210), 0xFF00FF00u);
  // Only the change travels as a region: the whole monitor went out with the first capture.
  ASSERT_FALSE(rec.regions.empty());
  for (const Frame& r : rec.regions) EXPECT_LT(r.width * r.height, 100 * 100);
  Destroy(second);
  Destroy(first);
}

// Changes faster than the rate: once the budget of changed frames is spent, a change is held
// and its area taken from the server ahead of its pass (so that the next change is
// reported). No area is lost on the way: the picture after the last change shows them all.
TEST_F(CaptureKitTest, ChangesHeldByASpentBudgetAllReachThePicture) {
  Recorder rec;
  auto manager = StartBare(rec, true);
  ASSERT_TRUE(manager);
  manager->SetFrameChangeInterval(SC::MakeTimer(150));
  manager->SetMouseChangeInterval(SC::MakeTimer(20));
  ASSERT_TRUE(Eventually([&] { return rec.Count(rec.frames) > 0; }, 30000));
  std::vector<unsigned long> windows;
  const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0x808000, 0x008080};
  for (int i = 0; i < 8; ++i) {
    windows.push_back(Window(40 + 60 * i, 60, 30, 30, colours[i]));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  auto showsAll = [&] {
    if (rec.Count(rec.frames) == 0) return false;
    const Frame last = rec.FrameAt(rec.Count(rec.frames) - 1);
    for (int i = 0; i < 8; ++i)
      if (last.At(55 + 60 * i, 75) != (0xFF000000u | colours[i])) return false;
    return true;
  };
  EXPECT_TRUE(Eventually(showsAll, 30000));
  manager.reset();
  for (auto w : windows) Destroy(w);
}

TEST_F(CaptureKitTest, PointerMovesAndCursorImageAreReported) {
  auto sink = platform::x11::CreateXTestSink(name_);
  ASSERT_TRUE(sink);
  Recorder rec;
  auto manager = Start(rec, false);
  ASSERT_TRUE(manager);
  // The first pass reports the cursor image with the position.
  ASSERT_TRUE(Eventually([&] { return rec.Count(rec.cursors) > 0; }));
  {
    std::lock_guard<std::mutex> g(rec.lock);
    const Frame& c = rec.cursors[0];
    EXPECT_GT(c.width, 0);
    EXPECT_GT(c.height, 0);
    EXPECT_EQ(c.pixels.size(), size_t(c.width) * c.height * 4);
    EXPECT_LT(rec.points[0].HotSpot.x, c.width);
    EXPECT_LT(rec.points[0].HotSpot.y, c.height);
  }
  sink->MoveTo(321, 234);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(rec.lock);
    return !rec.points.empty() && rec.points.back().Position.x == 321 && rec.points.back().Position.y == 234;
  }));
  // A pointer at rest is not reported again.
  size_t n = rec.Count(rec.points);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rec.Count(rec.points), n);
}

TEST_F(CaptureKitTest, GrabOutsideTheScreenFailsOnceAndOtherMonitorsGoOn) {
  SC::Monitor outside = monitors_[0];
  outside.Id = 4242;
  outside.OffsetX = monitors_[0].Width + 100;
  Recorder rec;
  auto manager = Start(rec, false, {outside});
  ASSERT_TRUE(manager);
  ASSERT_TRUE(Eventually([&] { return rec.Count(rec.failures) > 0 && rec.Count(rec.frames) > 0; }));
  // The good monitor's changes keep coming while the other one fails on every pass.
  for (uint32_t rgb : {0xFF0000u, 0x00FF00u}) {
    auto w = Window(10, 10, 20, 20, rgb);
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> g(rec.lock);
      return rec.frames.back().At(15, 15) == (0xFF000000u | rgb);
    })) << std::hex << rgb;
    Destroy(w);
  }
  // Each resume reports the failing monitor once more, for viewers that joined since, and
  // delivers the good one whole again. A kit that reported on every retry would pass the
  // counts waited for and fail the exact count at the end.
  for (size_t resumes = 1; resumes <= 2; ++resumes) {
    const size_t frames = rec.Count(rec.frames);
    manager->Pause();
    manager->Resume();
    ASSERT_TRUE(Eventually([&] { return rec.Count(rec.failures) > resumes && rec.Count(rec.frames) > frames; }))
        << "resume " << resumes << ": " << [&] {
             std::lock_guard<std::mutex> g(rec.lock);
             std::string all;
             for (const auto& [id, code] : rec.failures) all += std::to_string(id) + "/" + std::to_string(code) + " ";
             return all + std::to_string(rec.frames.size()) + " frames";
           }();
  }
  manager.reset();
  ASSERT_EQ(rec.failures.size(), 3u);
  for (const auto& [id, code] : rec.failures) {
    EXPECT_EQ(id, 4242);
    EXPECT_NE(code, 0);
  }
  for (const Frame& f : rec.frames) EXPECT_NE(f.monitor, 4242);
}

TEST_F(CaptureKitTest, OnlyWantedMonitorsAreCaptured) {
  Recorder rec;
  auto manager = StartBare(rec, false);
  ASSERT_TRUE(manager);
  manager->SetFrameChangeInterval(SC::MakeTimer(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  manager.reset();
  EXPECT_TRUE(rec.frames.empty());
  EXPECT_TRUE(rec.regions.empty());
}

}  // namespace
