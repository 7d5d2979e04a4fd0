#pragma once
// A capture kit for tests, fuzz targets and benchmarks: its monitor list is what the test
// sets, Start records the configuration and hands out a manager that only records what it
// is told (or refuses, when asked to). Install it with SL::Screen_Capture::SetKit.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/capture/ScreenCapture.h"

namespace vn::test {

class FakeCaptureManager : public SL::Screen_Capture::IScreenCaptureManager {
 public:
  void SetFrameChangeInterval(const std::shared_ptr<SL::Screen_Capture::Timer>& t) override {
    frameMs = t ? int(t->Duration.count() / 1000) : 0;
    if (t) frameDue = t->Deadline;
  }
  void SetMouseChangeInterval(const std::shared_ptr<SL::Screen_Capture::Timer>& t) override {
    mouseMs = t ? int(t->Duration.count() / 1000) : 0;
  }
  void Pause() override { paused = true; }
  bool IsPaused() const override { return paused; }
  void Resume() override { paused = false; }

  std::atomic<int> frameMs{0}, mouseMs{0};
  // When the last frame timer set is first due.
  std::atomic<std::chrono::steady_clock::time_point> frameDue{};
  std::atomic<bool> paused{false};
};

class FakeCaptureKit : public SL::Screen_Capture::Kit {
 public:
  FakeCaptureKit() = default;
  explicit FakeCaptureKit(std::vector<SL::Screen_Capture::Monitor> list) : monitors(std::move(list)) {}

  std::vector<SL::Screen_Capture::Monitor> GetMonitors() override {
    std::lock_guard<std::mutex> g(lock);
    return monitors;
  }
  std::shared_ptr<SL::Screen_Capture::IScreenCaptureManager> Start(
      const std::shared_ptr<SL::Screen_Capture::ScreenCaptureConfiguration>& c) override {
    config = c;
    if (refuseStart) return nullptr;
    manager = std::make_shared<FakeCaptureManager>();
    return manager;
  }

  std::mutex lock;  // guards monitors against GetMonitors
  std::vector<SL::Screen_Capture::Monitor> monitors;
  bool refuseStart = false;
  // The last Start's configuration and manager.
  std::shared_ptr<SL::Screen_Capture::ScreenCaptureConfiguration> config;
  std::shared_ptr<FakeCaptureManager> manager;
};

}  // namespace vn::test
