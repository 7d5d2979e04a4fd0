/*
 * Session callbacks become recorded state that a test thread can wait on. A callback takes the
 * log's mutex, appends to a vector or bumps a counter, and notifies the condition variable; a
 * pending WaitFor then runs its predicate again under the same mutex. Frames first pass an
 * optional gate, so a test can stall delivery and wait until a given number of callers are stuck.
 * The clipboard side records and notifies in the same way with a mutex of its own, and holds the
 * session's callbacks so that a test can play the user's side.
 */
#pragma once
// A recording front end for session tests, with a gate that can hold OnFrame (a slow
// screen) and a fake clipboard manager.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <tuple>
#include <vector>

#include "rdc/session/RDCClientBackend.h"
#include "tests/support/FrontendStub.h"

namespace vn::test {

struct FrontendLog {
  std::mutex lock;
  std::condition_variable cond;
  std::vector<int> errors;
  std::vector<RDCFrame> frames;
  std::vector<SL::Screen_Capture::Monitor> monitors;
  std::vector<RDCPoint> cursorPositions;
  int cursorImages = 0;
  int hides = 0, closes = 0, started = 0, finished = 0;
  std::vector<std::string> notices;

  // The predicate runs with lock held, so it reads the fields directly and must not lock again, as
  // std::mutex is not recursive. False means the time ran out with the condition unmet.
  template <typename Pred>
  bool WaitFor(Pred pred, int ms = 3000) {
    std::unique_lock<std::mutex> l(lock);
    return cond.wait_for(l, std::chrono::milliseconds(ms), [&] { return pred(*this); });
  }
};

// Holds every OnFrame while closed.
struct Gate {
  std::mutex lock;
  std::condition_variable cond;
  bool open = true;
  int waiting = 0;  // callers held now
  void Close() {
    std::lock_guard<std::mutex> l(lock);
    // Nobody is notified, since closing cannot satisfy a waiter in Pass.
    open = false;
  }
  void Open() {
    std::lock_guard<std::mutex> l(lock);
    open = true;
    cond.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> l(lock);
    // Counted and notified before blocking, so that WaitHeld sees the caller arrive. With the gate
    // open the wait returns without giving up the lock, so the count's step up and down stays
    // invisible to WaitHeld.
    ++waiting;
    cond.notify_all();
    cond.wait(l, [&] { return open; });
    --waiting;
  }
  bool WaitHeld(int n) {
    std::unique_lock<std::mutex> l(lock);
    // The match is exact: while two callers stay held, WaitHeld(1) gives up after three seconds
    // and returns false.
    return cond.wait_for(l, std::chrono::seconds(3), [&] { return waiting == n; });
  }
};

class FakeFrontend : public FrontendStub {
 public:
  FakeFrontend(int id, std::shared_ptr<RDCClientBackend> backend, std::shared_ptr<Gate> gate)
      : FrontendStub(id, std::move(backend)), gate_(std::move(gate)) {}

  FrontendLog log;
  // Atomic because IsFrameDelivered and IsMouseTracking read these without log.lock.
  std::atomic<bool> delivered{false};
  std::atomic<bool> tracking{false};
  RDCRect rect;
  // Set by the test and read without a lock, so fill these in before another thread can ask for
  // them.
  RDCRect screenImage, screenVisible;
  bool shown = false;

  // The session's Close may close this front end on a thread of its own at the same time.
  void Release() {
    // Close resets the same pointer under this lock; two unsynchronised resets would be a data
    // race.
    std::lock_guard<std::mutex> l(log.lock);
    Backend.reset();
  }

  void OnMonitorChanged(const SL::Screen_Capture::Monitor& m) override {
    std::lock_guard<std::mutex> l(log.lock);
    // Changed under the same lock as the log entry, so a waiter that sees the monitor also gets
    // its rectangle.
    rect = {m.OffsetX, m.OffsetY, m.Width, m.Height};
    log.monitors.push_back(m);
    log.cond.notify_all();
  }
  void OnError(int code) override {
    delivered = false;
    std::lock_guard<std::mutex> l(log.lock);
    log.errors.push_back(code);
    log.cond.notify_all();
  }
  void OnFrame(const RDCFrame& frame) override {
    // Passed before log.lock is taken: a held frame blocks its own caller, while other callbacks
    // and WaitFor still reach the log and delivered keeps its earlier value.
    if (gate_) gate_->Pass();
    delivered = true;
    std::lock_guard<std::mutex> l(log.lock);
    log.frames.push_back(frame);
    log.cond.notify_all();
  }
  void OnCursorImage(const RDCImage&, uint16_t, uint16_t) override {
    std::lock_guard<std::mutex> l(log.lock);
    ++log.cursorImages;
    log.cond.notify_all();
  }
  void OnCursorPosition(int x, int y) override {
    std::lock_guard<std::mutex> l(log.lock);
    log.cursorPositions.push_back({x, y});
    log.cond.notify_all();
  }
  bool IsFrameDelivered() override { return delivered; }
  bool IsMouseTracking() override { return tracking; }
  RDCRect GetMonitorRect() override {
    std::lock_guard<std::mutex> l(log.lock);
    return rect;
  }
  bool GetScreenRects(RDCRect& image, RDCRect& visible) override {
    image = screenImage;
    visible = screenVisible;
    return shown;
  }
  // Shifts without scaling: with screenImage at (100, 50), the point (130, 70) becomes (30, 20).
  RDCPoint ScreenToView(RDCPoint p) override { return {p.X - screenImage.X, p.Y - screenImage.Y}; }
  bool HasWindow() override { return true; }
  void Hide() override {
    std::lock_guard<std::mutex> l(log.lock);
    ++log.hides;
    log.cond.notify_all();
  }
  void Close() override {
    std::lock_guard<std::mutex> l(log.lock);
    ++log.closes;
    Backend.reset();
    log.cond.notify_all();
  }
  void OnOperationStarted() override {
    std::lock_guard<std::mutex> l(log.lock);
    ++log.started;
    log.cond.notify_all();
  }
  void OnOperationFinished() override {
    std::lock_guard<std::mutex> l(log.lock);
    ++log.finished;
    log.cond.notify_all();
  }
  void OnNotice(const std::string& text) override {
    std::lock_guard<std::mutex> l(log.lock);
    log.notices.push_back(text);
    log.cond.notify_all();
  }

 private:
  std::shared_ptr<Gate> gate_;
};

class FakeClipboard : public RDCClipboardPort {
 public:
  std::mutex lock;
  std::condition_variable cond;
  std::vector<std::string> texts;
  std::vector<SL::Clipboard_Lite::Image> images;
  std::vector<std::vector<SL::Clipboard_Lite::File::Ptr>> fileSets;
  std::vector<std::pair<int32_t, std::string>> streams;  // (stream id, path)
  std::vector<std::vector<uint8_t>> contents;
  std::vector<std::tuple<int32_t, int32_t, int32_t, uint64_t>> answered;  // (serial, stream, index, offset)
  RDCClipboardCallbacks callbacks;

  void setText(const std::string& t) override { Add([&] { texts.push_back(t); }); }
  void setImage(const SL::Clipboard_Lite::Image& i) override { Add([&] { images.push_back(i); }); }
  void setFiles(const std::vector<SL::Clipboard_Lite::File::Ptr>& f) override { Add([&] { fileSets.push_back(f); }); }
  void addFileStream(int32_t, int32_t id, const std::string& path, uint64_t, uint8_t) override {
    Add([&] { streams.emplace_back(id, path); });
  }
  void deliverFileContent(int32_t serial, int32_t id, int32_t index, uint64_t offset, const uint8_t* d,
                          size_t n) override {
    // Both pushes share one Add, so contents[i] and answered[i] describe the same delivery. A size
    // of 0 is recorded as an empty vector.
    Add([&] {
      contents.emplace_back(d, d + n);
      answered.emplace_back(serial, id, index, offset);
    });
  }
  template <typename Pred>
  bool WaitFor(Pred pred, int ms = 3000) {
    std::unique_lock<std::mutex> l(lock);
    return cond.wait_for(l, std::chrono::milliseconds(ms), pred);
  }

 private:
  // Runs f under the lock, so f must not call another setter or WaitFor.
  template <typename F>
  void Add(F f) {
    std::lock_guard<std::mutex> l(lock);
    f();
    cond.notify_all();
  }
};

}  // namespace vn::test
