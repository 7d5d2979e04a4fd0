#pragma once
// A viewer front end with no window, for tests, fuzz targets and benchmarks: every virtual
// does nothing or the obvious (the monitor's rectangle is kept, coordinates map 1:1), so a
// fake overrides only what it looks at.
#include <memory>
#include <mutex>
#include <string>

#include "rdc/session/RDCClientFrontendBase.h"

namespace vn::test {

class FrontendStub : public RDCClientFrontendBase {
 public:
  FrontendStub(int id, std::shared_ptr<RDCClientBackend> backend)
      : RDCClientFrontendBase(id, std::move(backend)), id_(id) {}

  void OnMonitorChanged(const SL::Screen_Capture::Monitor& m) override {
    std::lock_guard<std::mutex> l(stubLock_);
    rect_ = {m.OffsetX, m.OffsetY, m.Width, m.Height};
  }
  void OnError(int) override {}
  void OnFrame(const RDCFrame&) override {}
  void OnCursorImage(const RDCImage&, uint16_t, uint16_t) override {}
  void OnCursorPosition(int, int) override {}
  int GetMonitorId() override { return id_; }
  bool IsFrameDelivered() override { return false; }
  bool IsMouseTracking() override { return false; }
  RDCRect GetMonitorRect() override {
    std::lock_guard<std::mutex> l(stubLock_);
    return rect_;
  }
  bool GetScreenRects(RDCRect&, RDCRect&) override { return false; }
  RDCPoint ScreenToView(RDCPoint p) override { return p; }
  RDCPoint ViewToScreen(RDCPoint p) override { return p; }
  RDCPoint RemoteToView(RDCPoint p) override { return p; }
  RDCPoint ViewToRemote(RDCPoint p) override { return p; }
  bool HasWindow() override { return false; }
  void Hide() override {}
  void Close() override {}
  void OnOperationStarted() override {}
  void OnOperationFinished() override {}
  void OnNotice(const std::string&) override {}
  void StopWaiting() override {}

 private:
  const int id_;
  std::mutex stubLock_;
  RDCRect rect_;
};

}  // namespace vn::test
