#pragma once
// The screen-capture kit as the host relies on it: the monitor record, the monitor
// list of this computer, captured images and pointer positions, and the capture
// configuration and manager through which the host captures. The kit itself (how it
// captures, on which threads) plugs in behind the Kit interface; until one is installed
// the monitor list is empty and capturing cannot start.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace SL::Screen_Capture {

constexpr int kUnknownIndex = 0x7FFFFFFF;
constexpr size_t kNameSize = 128;

// One monitor. A default record is the one that carries only an id: Index and Adapter
// 0x7FFFFFFF, Scaling 1.0 and 0 elsewhere.
struct Monitor {
  int32_t Id = 0;
  int32_t Index = kUnknownIndex;
  int32_t Adapter = kUnknownIndex;
  int32_t Height = 0;
  int32_t Width = 0;
  int32_t OriginalHeight = 0;  // unscaled
  int32_t OriginalWidth = 0;
  int32_t OffsetX = 0;
  int32_t OffsetY = 0;
  int32_t OriginalOffsetX = 0;
  int32_t OriginalOffsetY = 0;
  char Name[kNameSize] = {};         // the kit's name, NUL-terminated when shorter than 128
  char DisplayName[kNameSize] = {};  // the display's product name
  float Scaling = 1.0f;
};

// The length of a monitor name held in `size` bytes: up to the first NUL, or all of them when
// there is none, shortened so that it never ends inside a UTF-8 character.
size_t NameLength(const char* name, size_t size = kNameSize);

// A record carrying only the id.
inline Monitor MonitorWithId(int32_t id) {
  Monitor m;
  m.Id = id;
  return m;
}

struct Point {
  int32_t x = 0;
  int32_t y = 0;
};

// A region of a monitor, in pixels relative to the monitor's top-left corner.
struct ImageRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

// A captured picture: Width × Height BGRA pixels, RowStride bytes from one row to the next
// (at least Width × 4). The pixels belong to the kit and are valid during the callback only.
struct Image {
  ImageRect Bounds;
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t RowStride = 0;
  const uint8_t* Data = nullptr;
};

struct MousePoint {
  Point Position;  // on the desktop
  Point HotSpot;   // of the cursor image
};

// A repeating interval: Duration, first due at Deadline.
struct Timer {
  explicit Timer(std::chrono::microseconds duration)
      : Duration(duration), Deadline(std::chrono::steady_clock::now() + duration) {}
  std::chrono::microseconds Duration;
  std::chrono::steady_clock::time_point Deadline;
};

// A kit timer of ms milliseconds, first due ms milliseconds from now.
inline std::shared_ptr<Timer> MakeTimer(int64_t ms) { return std::make_shared<Timer>(std::chrono::microseconds(ms * 1000)); }
// A kit timer of perSecond passes a second (below 1 taken as 1), exact to the microsecond:
// 60 makes 16667 µs, not a whole 16 ms.
inline std::shared_ptr<Timer> MakeRateTimer(int perSecond) {
  return std::make_shared<Timer>(std::chrono::microseconds((1000000 + (perSecond > 0 ? perSecond : 1) / 2) /
                                                           (perSecond > 0 ? perSecond : 1)));
}

// A running capture, made by Kit::Start. Any thread may call it, also from inside the
// capture's own callbacks. Whoever holds the last reference owns the capture: dropping it
// stops capturing (the kit's thread ends on its own when that happens inside a callback).
// Timers passed in are shared: the manager keeps its own reference.
class IScreenCaptureManager {
 public:
  virtual ~IScreenCaptureManager() = default;
  virtual void SetFrameChangeInterval(const std::shared_ptr<Timer>& timer) = 0;
  virtual void SetMouseChangeInterval(const std::shared_ptr<Timer>& timer) = 0;
  virtual void Pause() = 0;
  virtual bool IsPaused() const = 0;
  virtual void Resume() = 0;
};

using MonitorSource = std::function<std::vector<Monitor>()>;
using MonitorFilter = std::function<bool(const Monitor&)>;
using FrameCallback = std::function<void(const Image& image, const Monitor& monitor, bool changed)>;
using CaptureFailedCallback = std::function<void(const Monitor& monitor, int64_t code)>;
// image is null when only the position changed.
using MouseCallback = std::function<void(const Image* image, const MousePoint& point)>;

// The callbacks and monitor choice of one capture. Callbacks may be replaced at any time,
// also while capturing (the host swaps the frame-changed callback on a settings change);
// the kit reads them through the Notify functions, which call a copy taken under the lock,
// so a callback never runs with the lock held. Any thread.
class ScreenCaptureConfiguration : public std::enable_shared_from_this<ScreenCaptureConfiguration> {
 public:
  ScreenCaptureConfiguration(MonitorSource source, MonitorFilter filter);

  void SetOnNewFrame(FrameCallback cb);
  void SetOnFrameChanged(FrameCallback cb);  // an empty callback turns change reports off
  void SetOnCaptureFailed(CaptureFailedCallback cb);
  void SetOnMouseChanged(MouseCallback cb);
  bool HasFrameChangedCallback() const;

  // Starts capturing with the installed kit; empty when no kit is installed or it refuses.
  std::shared_ptr<IScreenCaptureManager> StartCapturing();

  // For the kit: the wanted monitors (source, then filter) and the callback calls. A new
  // frame is marked unchanged when the kit found nothing new on the monitor since the last
  // one: it still tells that capture runs and the screen answers.
  std::vector<Monitor> WantedMonitors() const;
  void NotifyNewFrame(const Image& image, const Monitor& monitor, bool changed = true) const;
  void NotifyFrameChanged(const Image& image, const Monitor& monitor) const;
  void NotifyCaptureFailed(const Monitor& monitor, int64_t code) const;
  void NotifyMouseChanged(const Image* image, const MousePoint& point) const;

 private:
  const MonitorSource source_;
  const MonitorFilter filter_;
  mutable std::mutex lock_;
  FrameCallback onNewFrame_;
  FrameCallback onFrameChanged_;
  CaptureFailedCallback onCaptureFailed_;
  MouseCallback onMouseChanged_;
};

std::shared_ptr<ScreenCaptureConfiguration> CreateCaptureConfiguration(MonitorSource source, MonitorFilter filter);

// The capture kit behind the interfaces above (the host installs its own). The process owns
// the installed kit through SetKit; a kit is called from any thread, concurrently, and must
// not call back into SetKit. Start keeps a reference to the configuration for as long as
// the capture runs and calls its Notify functions on the kit's own capture thread(s); it
// returns the capture's manager, owned by the caller, or empty when it cannot capture.
class Kit {
 public:
  virtual ~Kit() = default;
  // This computer's monitors with the display product names looked up. Any thread.
  virtual std::vector<Monitor> GetMonitors() = 0;
  virtual std::shared_ptr<IScreenCaptureManager> Start(const std::shared_ptr<ScreenCaptureConfiguration>& config) = 0;
};

// Installs the process-wide kit (an empty pointer removes it). Any thread.
void SetKit(std::shared_ptr<Kit> kit);
std::shared_ptr<Kit> GetKit();
// This computer's monitor list; empty without a kit.
std::vector<Monitor> GetMonitors();

}  // namespace SL::Screen_Capture
