#include "rdc/host/InputInjection.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/ThreadCheck.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Core/WorkLoop.h"
#include "platform/x11/Desktop.h"
#include "platform/x11/EventSink.h"
#include "rdc/keys/KeyTables.h"

using platform::x11::Desktop;
using platform::x11::EventSink;
using tarvik::Core::WorkLoop;

namespace kelmark::rdc::host {

uint64_t KeyPacer::Delay(uint64_t nowMs) {
  uint64_t next = next_.load();
  uint64_t wanted;
  do {
    wanted = next + kKeySpacingMs;
    if (wanted < nowMs) wanted = nowMs;
  } while (!next_.compare_exchange_weak(next, wanted));
  return wanted - nowMs;
}

namespace {

// The process-wide injection state; kept until exit, since its loop serves every host.
struct Injector {
  WorkLoop::Ptr loop = WorkLoop::Create("input");
  // Loop thread only:
  std::shared_ptr<EventSink> sink;
  std::shared_ptr<Desktop> desktop;
  bool targetsChosen = false;
  int32_t scrollX = 0, scrollY = 0;  // pixels not yet turned into clicks
  // Key pacing: keys wait their turn in `keys`; one "pump" operation at a time is queued on
  // the loop and sends the front key. Guarded by keyLock (readers enqueue, the loop sends).
  struct QueuedKey {
    uint32_t source;
    uint32_t keycode;
    bool down;
  };
  std::mutex keyLock;
  std::unique_ptr<KeyPacer> pacer;
  std::deque<QueuedKey> keys;
  // The key codes the pump has sent down to the sink and not up since (counted sent as they
  // leave `keys`): a release of one of them must reach X.
  std::set<uint32_t> downAtX;
  bool pumpPending = false;
  // The tweak records; empty while a tweak is off.
  std::atomic<std::shared_ptr<SL::Screen_Capture::DisabledUIEffects>> effects;
  std::atomic<std::shared_ptr<SL::Screen_Capture::ModifiedDisplayModes>> modes;

  Injector() { loop->Start(1); }

  void OpenTargets() {
    if (targetsChosen) return;
    targetsChosen = true;
    sink = platform::x11::CreateXTestSink();
    desktop = platform::x11::CreateX11Desktop();
    if (!sink) TLOG.Warning("no X event sink: viewer input is not applied");
  }
  EventSink* Sink() {
    OpenTargets();
    return sink.get();
  }
  Desktop* GetDesktop() {
    OpenTargets();
    return desktop.get();
  }

  // On the loop: at once when already there.
  void Run(WorkLoop::Operation op) {
    if (loop->IsLoopThread())
      op();
    else
      loop->Post(std::move(op));
  }
};

Injector& I() {
  static Injector* injector = new Injector;
  return *injector;
}

// Queues the pump for the next key at its paced time. keyLock held.
void SchedulePump(Injector& in);

// On the loop: sends the front key and schedules the next.
void Pump(Injector& in) {
  VN_CHECK_ON_LOOP(*in.loop);
  Injector::QueuedKey key{};
  bool have = false;
  {
    std::lock_guard<std::mutex> g(in.keyLock);
    in.pumpPending = false;
    if (!in.keys.empty()) {
      key = in.keys.front();
      in.keys.pop_front();
      have = true;
      if (key.down)
        in.downAtX.insert(key.keycode);
      else
        in.downAtX.erase(key.keycode);
    }
    if (!in.keys.empty()) SchedulePump(in);
  }
  if (have)
    if (EventSink* sink = in.Sink()) sink->Key(key.keycode, key.down);
}

void SchedulePump(Injector& in) {
  if (in.pumpPending) return;
  if (!in.pacer) in.pacer = std::make_unique<KeyPacer>(tarvik::Core::GetMonotonicMs());
  const uint64_t delay = in.pacer->Delay(tarvik::Core::GetMonotonicMs());
  auto op = [&in] { Pump(in); };
  in.pumpPending = delay == 0 ? in.loop->Post(op) : in.loop->PostDelayed(delay, op) != 0;
}

// Whether the key is down at X when the pump reaches position `end` of the queue, the entry
// at `skip` left out: as the sink has it now, then as the waiting keys before `end` leave it.
// keyLock held.
bool DownAt(const Injector& in, uint32_t keycode, size_t end, size_t skip) {
  bool down = in.downAtX.count(keycode) != 0;
  for (size_t i = 0; i < end; ++i)
    if (i != skip && in.keys[i].keycode == keycode) down = in.keys[i].down;
  return down;
}

// Drops the waiting press at `at`, and the source's next release of that key when, without
// the press, it would let nothing go: the key is not down at X and no other press of it
// waits ahead (a viewer that repeats a held key's press sends one release for all of them).
// A release left without its press is harmless; a press without its release would leave
// the key down. keyLock held.
void DropPress(Injector& in, size_t at) {
  const Injector::QueuedKey press = in.keys[at];
  for (size_t j = at + 1; j < in.keys.size(); ++j) {
    const Injector::QueuedKey& k = in.keys[j];
    if (!k.down && k.source == press.source && k.keycode == press.keycode) {
      if (!DownAt(in, press.keycode, j, at)) in.keys.erase(in.keys.begin() + std::ptrdiff_t(j));
      break;
    }
  }
  in.keys.erase(in.keys.begin() + std::ptrdiff_t(at));
}

// Makes room for one key: the oldest press still waiting goes (with its release when that
// lets nothing go). False when only releases wait. keyLock held.
bool DropOldestPress(Injector& in) {
  for (size_t i = 0; i < in.keys.size(); ++i)
    if (in.keys[i].down) {
      DropPress(in, i);
      return true;
    }
  return false;
}

// One axis of the wheel: adds pixels and returns whole clicks (signed), keeping the rest.
// A turn of direction drops what was collected the other way.
int32_t TakeClicks(int32_t& collected, int32_t pixels) {
  if ((collected > 0 && pixels < 0) || (collected < 0 && pixels > 0)) collected = 0;
  int64_t sum = int64_t(collected) + pixels;
  int64_t clicks = sum / kScrollPixelsPerClick;
  collected = int32_t(sum - clicks * kScrollPixelsPerClick);
  if (clicks > kMaxClicksPerScroll) clicks = kMaxClicksPerScroll;
  if (clicks < -kMaxClicksPerScroll) clicks = -kMaxClicksPerScroll;
  return int32_t(clicks);
}

void Click(EventSink* sink, uint32_t button, int32_t times) {
  for (int32_t i = 0; i < times; ++i) {
    sink->Button(button, true);
    sink->Button(button, false);
  }
}

}  // namespace

void SetInputTargets(std::shared_ptr<EventSink> sink, std::shared_ptr<Desktop> desktop) {
  auto& in = I();
  in.loop->PostAndWait([&in, sink, desktop] {
    in.sink = sink;
    in.desktop = desktop;
    in.targetsChosen = true;
    in.scrollX = in.scrollY = 0;
    std::lock_guard<std::mutex> g(in.keyLock);
    in.downAtX.clear();  // the new sink holds none of our keys
  });
}

size_t QueuedKeyCount() {
  std::lock_guard<std::mutex> g(I().keyLock);
  return I().keys.size();
}

bool WaitInputIdle(int timeoutMs) {
  auto& in = I();
  const uint64_t end = tarvik::Core::GetMonotonicMs() + uint64_t(timeoutMs);
  auto idle = [&in] { return in.loop->GetQueuedCount() == 0 && QueuedKeyCount() == 0; };
  for (;;) {
    while (!idle()) {
      if (tarvik::Core::GetMonotonicMs() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // An operation taken off the queue may still be running: a pump that sent one key and
    // is about to queue the next one's delayed pump. Once it has ended, idle only holds
    // when it left nothing behind.
    if (!in.loop->PostAndWait([] {})) return false;
    if (idle()) return true;
  }
}

void ResetTweakState() {
  I().effects.store(nullptr);
  I().modes.store(nullptr);
}

}  // namespace kelmark::rdc::host

using namespace kelmark::rdc::host;

bool InjectKeyboardEvent(bool down, uint8_t usage, uint32_t source) {
  auto& in = I();
  const uint32_t keycode = kelmark::rdc::keys::UsageToX11KeyCode(usage);
  if (!keycode) {
    TLOG.Debug("usage %u has no X key", unsigned(usage));
    return false;
  }
  std::lock_guard<std::mutex> g(in.keyLock);
  if (in.keys.size() >= kMaxQueuedKeys && !DropOldestPress(in) && down) return false;
  in.keys.push_back({source, keycode, down});
  SchedulePump(in);
  return true;
}

void DropQueuedKeys(uint32_t source) {
  auto& in = I();
  std::lock_guard<std::mutex> g(in.keyLock);
  // One pass in the pump's order, following what each key left at X: the source's presses
  // go, and so does each of its releases that then finds its key up.
  std::set<uint32_t> down = in.downAtX;
  std::deque<Injector::QueuedKey> kept;
  for (const auto& k : in.keys) {
    if (k.source == source && (k.down || !down.count(k.keycode))) continue;
    if (k.down)
      down.insert(k.keycode);
    else
      down.erase(k.keycode);
    kept.push_back(k);
  }
  in.keys.swap(kept);
}

void InjectMouseButton(int32_t count, uint8_t button) {
  static constexpr uint32_t kXButtons[] = {1, 2, 3, 8, 9};
  if (button > 4 || count < 0) return;
  // X has no click count: the double-click marker follows the clicks that already arrived.
  if (count >= 2) return;
  auto& in = I();
  in.loop->Post([&in, count, b = kXButtons[button]] {
    if (EventSink* sink = in.Sink()) sink->Button(b, count == 1);
  });
}

void InjectScroll(int32_t dx, int32_t dy) {
  auto& in = I();
  in.loop->Post([&in, dx, dy] {
    EventSink* sink = in.Sink();
    if (!sink) return;
    const int32_t up = TakeClicks(in.scrollY, dy);
    Click(sink, up > 0 ? 4 : 5, up > 0 ? up : -up);
    const int32_t right = TakeClicks(in.scrollX, dx);
    Click(sink, right > 0 ? 7 : 6, right > 0 ? right : -right);
  });
}

void InjectMouseMoveTo(int32_t x, int32_t y) {
  auto& in = I();
  in.loop->Post([&in, x, y] {
    if (EventSink* sink = in.Sink()) sink->MoveTo(x, y);
  });
}

void InjectMouseMoveBy(int32_t dx, int32_t dy) {
  auto& in = I();
  in.loop->Post([&in, dx, dy] {
    EventSink* sink = in.Sink();
    int32_t x, y;
    if (sink && sink->GetPointer(x, y)) sink->MoveTo(x + dx, y + dy);
  });
}

namespace SL::Screen_Capture {

void DisableUIEffects() {
  auto& in = I();
  in.Run([&in] {
    auto record = std::make_shared<DisabledUIEffects>();
    std::shared_ptr<DisabledUIEffects> empty;
    if (!in.effects.compare_exchange_strong(empty, record)) return;  // already in force
    Desktop* desktop = in.GetDesktop();
    if (!desktop) return;
    for (int screen : desktop->Screens()) {
      uint32_t saved = 0;
      if (desktop->BlackenBackground(screen, saved)) (*record)[uint32_t(screen)] = saved;
    }
  });
}

void RestoreUIEffects() {
  auto& in = I();
  in.Run([&in] {
    auto record = in.effects.load();
    if (!record || !in.effects.compare_exchange_strong(record, nullptr)) return;
    Desktop* desktop = in.GetDesktop();
    if (!desktop) return;
    for (int screen : desktop->Screens()) {
      auto it = record->find(uint32_t(screen));
      if (it != record->end()) desktop->RestoreBackground(screen, it->second);
    }
  });
}

void ModifyDisplayModes() {
  auto& in = I();
  in.Run([&in] {
    auto record = std::make_shared<ModifiedDisplayModes>();
    std::shared_ptr<ModifiedDisplayModes> empty;
    if (!in.modes.compare_exchange_strong(empty, record)) return;
    Desktop* desktop = in.GetDesktop();
    if (!desktop) return;
    for (uint32_t display : desktop->Displays()) {
      platform::x11::DisplayMode current;
      if (!desktop->CurrentMode(display, current)) continue;
      auto modes = desktop->Modes(display);
      auto chosen = platform::x11::ChooseSmallerMode(current, modes);
      if (!chosen) continue;
      if (desktop->SetMode(display, modes[*chosen].id)) {
        (*record)[display] = current.id;
        TLOG.Info("display %u: %dx%d -> %dx%d", display, current.width, current.height, modes[*chosen].width,
                  modes[*chosen].height);
      }
    }
  });
}

void RestoreDisplayModes() {
  auto& in = I();
  in.Run([&in] {
    auto record = in.modes.load();
    if (!record || !in.modes.compare_exchange_strong(record, nullptr)) return;
    Desktop* desktop = in.GetDesktop();
    if (!desktop) return;
    for (const auto& [display, mode] : *record) desktop->SetMode(display, mode);
  });
}

}  // namespace SL::Screen_Capture
