#pragma once
// Input tests: a viewer session connected to the scripted host, front ends that place each
// monitor's picture in a widget of their own, and the window input fed through the Qt
// event filter with timers the test fires by hand. What reaches the host is rendered as
// short texts ("key 4 down", "mouse -1 -1 0x01") so cases read as tables.
#include <QApplication>
#include <QWidget>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rdc/frontend/RDCInputFilter.h"
#include "rdc/frontend/RDCWindowInput.h"
#include "rdc/session/RDCClientBackend.h"
#include "tests/support/FrontendStub.h"
#include "tests/support/TempDir.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/rdc_host_fixture.h"

namespace vn::test {

class ManualTimer : public RDCInputTimer {
 public:
  explicit ManualTimer(std::function<void()> onFire) : onFire_(std::move(onFire)) {}
  void Start(int ms) override {
    active = true;
    lastMs = ms;
  }
  void Stop() override { active = false; }
  bool IsActive() const override { return active; }
  // Fires when started; true when it did.
  bool Fire() {
    if (!active) return false;
    active = false;
    onFire_();
    return true;
  }
  bool active = false;
  int lastMs = 0;

 private:
  std::function<void()> onFire_;
};

struct FakeDesktop {
  uint16_t buttons = 0;
  std::set<uint32_t> keys;
  std::vector<bool> hotKeysOff;
};

// A front end whose picture is a plain widget at a 1:1 scale of its monitor.
class WidgetFrontend : public FrontendStub {
 public:
  WidgetFrontend(int id, std::shared_ptr<RDCClientBackend> backend) : FrontendStub(id, std::move(backend)) {}
  void Release() { Backend.reset(); }

  bool IsMouseTracking() override { return input && input->MouseTrack(); }
  bool GetScreenRects(RDCRect& image, RDCRect& visible) override {
    if (!picture || !picture->isVisible()) return false;
    const QPoint o = picture->mapToGlobal(QPoint(0, 0));
    image = visible = {o.x(), o.y(), picture->width(), picture->height()};
    return true;
  }
  RDCPoint ScreenToView(RDCPoint p) override {
    const QPoint v = picture->mapFromGlobal(QPoint(p.X, p.Y));
    return {v.x(), v.y()};
  }
  RDCPoint ViewToRemote(RDCPoint p) override {
    const RDCRect r = GetMonitorRect();
    return {p.X + r.X, p.Y + r.Y};
  }
  bool HasWindow() override { return window != nullptr; }

  QWidget* window = nullptr;
  QWidget* picture = nullptr;
  RDCWindowInput* input = nullptr;
  std::vector<ManualTimer*> timers;  // enter, leave, mouse
};

class InputHarness {
 public:
  // Two monitors side by side, 200 × 100 each; monitor 2 at x 200 of the host desktop.
  InputHarness() {
    RDCClientBackend::Options o;
    o.makeFrontend = [this](int id, std::shared_ptr<RDCClientBackend> b) {
      auto fe = std::make_shared<WidgetFrontend>(id, std::move(b));
      std::lock_guard<std::mutex> l(lock_);
      frontends_[id] = fe;
      return fe;
    };
    o.receivedFilesRoot = dir.path().string();
    session = CreateRDCClientBackend(o);
    session->Launch(kelmark::rdc::protocol::JPEG, 70, false, 10, nullptr, nullptr);
    session->AddTransport(host.ViewerTransport(), 10);
    host.Send(hostmsg::Monitors({{1, 0, 0, 0, 200, 100, 96, ""}, {2, 1, 200, 0, 200, 100, 96, ""}}));
    WaitFor([&] { return Frontend(1) && Frontend(2) && Frontend(2)->GetMonitorRect().Width == 200; });
    for (int id : {1, 2}) Attach(*Frontend(id), id);
    baseline_ = host.Messages().size();
  }

  ~InputHarness() {
    session->Close();
    for (int id : {1, 2})
      if (auto fe = Frontend(id)) {
        delete fe->window;
        fe->Release();
      }
  }

  std::shared_ptr<WidgetFrontend> Frontend(int id) {
    std::lock_guard<std::mutex> l(lock_);
    auto it = frontends_.find(id);
    return it == frontends_.end() ? nullptr : it->second;
  }

  // Sends an event to the picture of a monitor (or to its window).
  void Send(int id, QEvent* event, bool toWindow = false) {
    auto fe = Frontend(id);
    QApplication::sendEvent(toWindow ? fe->window : fe->picture, event);
  }
  bool Fire(int id, int timer) { return Frontend(id)->timers.at(timer)->Fire(); }
  RDCWindowInput& Input(int id) { return *Frontend(id)->input; }
  QPoint Global(int id, QPoint local) { return Frontend(id)->picture->mapToGlobal(local); }

  // What the host received since the harness was set up, as texts; waits for count of them.
  std::vector<std::string> Received(size_t count, int timeoutMs = 2000) {
    host.WaitFor(
        [&](const auto& all) {
          size_t n = 0;
          for (size_t i = baseline_; i < all.size(); ++i)
            n += std::holds_alternative<kelmark::rdc::protocol::KeyboardEvent>(all[i]) ||
                 std::holds_alternative<kelmark::rdc::protocol::MouseEvent>(all[i]);
          return n >= count;
        },
        timeoutMs);
    std::vector<std::string> out;
    auto all = host.Messages();
    for (size_t i = baseline_; i < all.size(); ++i) {
      char text[64];
      if (auto* k = std::get_if<kelmark::rdc::protocol::KeyboardEvent>(&all[i])) {
        std::snprintf(text, sizeof text, "key %u %s", k->usage, k->down ? "down" : "up");
      } else if (auto* m = std::get_if<kelmark::rdc::protocol::MouseEvent>(&all[i])) {
        std::snprintf(text, sizeof text, "mouse %d %d 0x%02x", m->x, m->y, m->buttons);
      } else {
        continue;
      }
      out.push_back(text);
    }
    return out;
  }
  void Forget() { baseline_ = host.Messages().size(); }

  TempDir dir;
  RdcHostFixture host;
  RDCClientBackendPtr session;
  FakeDesktop desktop;

 private:
  void Attach(WidgetFrontend& fe, int id) {
    fe.window = new QWidget;
    fe.window->setGeometry(id == 1 ? 0 : 300, 0, 240, 140);
    fe.picture = new QWidget(fe.window);
    fe.picture->setGeometry(20, 20, 200, 100);
    RDCInputPlatform platform;
    platform.setGlobalHotKeysOff = [this](bool off) { desktop.hotKeysOff.push_back(off); };
    platform.buttonsDown = [this] { return desktop.buttons; };
    platform.isKeyDown = [this](uint32_t key) { return desktop.keys.count(key) > 0; };
    RDCInputTimerFactory timers = [&fe](std::function<void()> onFire) -> std::unique_ptr<RDCInputTimer> {
      auto t = std::make_unique<ManualTimer>(std::move(onFire));
      fe.timers.push_back(t.get());
      return t;
    };
    auto input = std::make_unique<RDCWindowInput>(timers, platform);
    fe.input = input.get();
    input->SetOwner(&fe);
    new RDCInputFilter(fe.picture, {fe.window}, std::move(input), fe.window);
    fe.window->show();
  }

  std::mutex lock_;
  std::map<int, std::shared_ptr<WidgetFrontend>> frontends_;
  size_t baseline_ = 0;
};

}  // namespace vn::test
