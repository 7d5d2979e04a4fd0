#pragma once
// Recording stand-ins of the host's X11 targets: an event sink that notes every event with
// the time it was posted, and a desktop with scripted screens and displays.
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "platform/x11/Desktop.h"
#include "platform/x11/EventSink.h"

namespace vn::test {

struct SinkEvent {
  std::string kind;  // "key", "button", "move"
  uint32_t code = 0;
  bool down = false;
  int32_t x = 0, y = 0;
  std::chrono::steady_clock::time_point at;
  bool operator==(const SinkEvent& o) const {
    return kind == o.kind && code == o.code && down == o.down && x == o.x && y == o.y;
  }
};

class RecordingSink : public platform::x11::EventSink {
 public:
  void Key(uint32_t keycode, bool down) override {
    {
      std::unique_lock<std::mutex> g(lock_);
      keyWaiting_ = held_;
      holdEnded_.wait(g, [this] { return !held_; });
      keyWaiting_ = false;
    }
    Add({"key", keycode, down, 0, 0, {}});
  }
  // While held, a key stops in Key() (and the input loop with it) until Resume, so the keys
  // injected meanwhile wait their turn behind it.
  void Hold() {
    std::lock_guard<std::mutex> g(lock_);
    held_ = true;
  }
  void Resume() {
    {
      std::lock_guard<std::mutex> g(lock_);
      held_ = false;
    }
    holdEnded_.notify_all();
  }
  // Whether a key stopped in Key() waits for Resume.
  bool KeyWaiting() {
    std::lock_guard<std::mutex> g(lock_);
    return keyWaiting_;
  }
  void Button(uint32_t button, bool down) override { Add({"button", button, down, 0, 0, {}}); }
  void MoveTo(int32_t x, int32_t y) override {
    Add({"move", 0, false, x, y, {}});
    std::lock_guard<std::mutex> g(lock_);
    px_ = x;
    py_ = y;
  }
  bool GetPointer(int32_t& x, int32_t& y) override {
    std::lock_guard<std::mutex> g(lock_);
    x = px_;
    y = py_;
    return true;
  }
  void Flush() override {}

  std::vector<SinkEvent> Events() {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock_);
    events_.clear();
  }

 private:
  void Add(SinkEvent e) {
    e.at = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(lock_);
    events_.push_back(e);
  }
  std::mutex lock_;
  std::condition_variable holdEnded_;
  bool held_ = false, keyWaiting_ = false;
  std::vector<SinkEvent> events_;
  int32_t px_ = 0, py_ = 0;
};

class FakeDesktop : public platform::x11::Desktop {
 public:
  std::vector<int> screens = {0, 1};
  std::map<int, uint32_t> background;  // screen -> picture; 0xB1AC for black
  std::set<int> refuse;                // screens whose background cannot change
  std::map<uint32_t, platform::x11::DisplayMode> current;
  std::map<uint32_t, std::vector<platform::x11::DisplayMode>> modes;
  std::vector<std::string> log;

  std::vector<int> Screens() override { return screens; }
  bool BlackenBackground(int screen, uint32_t& saved) override {
    if (refuse.count(screen)) return false;
    saved = background[screen];
    background[screen] = 0xB1AC;
    log.push_back("blacken " + std::to_string(screen));
    return true;
  }
  void RestoreBackground(int screen, uint32_t saved) override {
    background[screen] = saved;
    log.push_back("restore " + std::to_string(screen));
  }
  std::vector<uint32_t> Displays() override {
    std::vector<uint32_t> out;
    for (auto& [id, m] : current) out.push_back(id);
    return out;
  }
  bool CurrentMode(uint32_t display, platform::x11::DisplayMode& mode) override {
    auto it = current.find(display);
    if (it == current.end()) return false;
    mode = it->second;
    return true;
  }
  std::vector<platform::x11::DisplayMode> Modes(uint32_t display) override { return modes[display]; }
  bool SetMode(uint32_t display, uint64_t id) override {
    for (auto& m : modes[display])
      if (m.id == id) {
        current[display] = m;
        log.push_back("mode " + std::to_string(display) + " " + std::to_string(m.width) + "x" +
                      std::to_string(m.height));
        return true;
      }
    return false;
  }
};

}  // namespace vn::test
