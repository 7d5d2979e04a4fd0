/*
 * Connects the host's capture settings to whichever kit is installed. StartCapturing takes the kit
 * from the process-wide slot and hands it the configuration. From then on the kit pulls monitors
 * through WantedMonitors and pushes frames, failures and pointer changes through the Notify
 * functions. The kit slot has one lock for the process, and each configuration has its own for its
 * callbacks.
 */
#include "platform/capture/ScreenCapture.h"

#include <cstring>
#include <utility>

namespace SL::Screen_Capture {

namespace {
// A function-local static is built on first use, so SetKit also works from another file's static
// initializer.
std::mutex& KitLock() {
  static std::mutex lock;
  return lock;
}
std::shared_ptr<Kit>& KitSlot() {
  static std::shared_ptr<Kit> kit;
  return kit;
}
}  // namespace

size_t NameLength(const char* name, size_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(name);
  const size_t n = strnlen(name, size);
  // The last character starts at the last byte that is not a continuation byte (10xxxxxx).
  size_t start = n;
  while (start > 0 && n - start < 4 && (bytes[start - 1] & 0xC0) == 0x80) --start;
  // No lead byte in reach: the name is empty or starts with continuation bytes only, so it is left
  // uncut.
  if (start == 0) return n;
  const unsigned char lead = bytes[start - 1];
  // "ab" followed by E2 82, a euro sign missing its last byte, has n = 4 and start = 3; lead E2
  // wants 3 bytes, have is 2, so the result is 2. An invalid lead wants 0 and cuts nothing.
  const size_t want = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
  const size_t have = n - (start - 1);
  return want > have ? start - 1 : n;
}

ScreenCaptureConfiguration::ScreenCaptureConfiguration(MonitorSource source, MonitorFilter filter)
    : source_(std::move(source)), filter_(std::move(filter)) {}

// A Notify call that has already copied the old callback can still run it after this returns.
void ScreenCaptureConfiguration::SetOnNewFrame(FrameCallback cb) {
  std::lock_guard<std::mutex> g(lock_);
  onNewFrame_ = std::move(cb);
}
void ScreenCaptureConfiguration::SetOnFrameChanged(FrameCallback cb) {
  std::lock_guard<std::mutex> g(lock_);
  onFrameChanged_ = std::move(cb);
}
void ScreenCaptureConfiguration::SetOnCaptureFailed(CaptureFailedCallback cb) {
  std::lock_guard<std::mutex> g(lock_);
  onCaptureFailed_ = std::move(cb);
}
void ScreenCaptureConfiguration::SetOnMouseChanged(MouseCallback cb) {
  std::lock_guard<std::mutex> g(lock_);
  onMouseChanged_ = std::move(cb);
}
bool ScreenCaptureConfiguration::HasFrameChangedCallback() const {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<bool>(onFrameChanged_);
}

std::shared_ptr<IScreenCaptureManager> ScreenCaptureConfiguration::StartCapturing() {
  auto kit = GetKit();
  if (!kit) return nullptr;
  // shared_from_this needs an object already owned by a shared_ptr, as CreateCaptureConfiguration
  // makes it.
  return kit->Start(shared_from_this());
}

// Takes no lock because source_ and filter_ are const. Without a source there are no monitors;
// without a filter all are wanted.
std::vector<Monitor> ScreenCaptureConfiguration::WantedMonitors() const {
  std::vector<Monitor> all = source_ ? source_() : std::vector<Monitor>{};
  if (!filter_) return all;
  std::vector<Monitor> wanted;
  for (const auto& m : all)
    if (filter_(m)) wanted.push_back(m);
  return wanted;
}

void ScreenCaptureConfiguration::NotifyNewFrame(const Image& image, const Monitor& monitor, bool changed) const {
  FrameCallback cb;
  {
    // The mutex is not recursive: calling the callback inside this block would deadlock one that
    // replaces a callback.
    std::lock_guard<std::mutex> g(lock_);
    cb = onNewFrame_;
  }
  if (cb) cb(image, monitor, changed);
}
void ScreenCaptureConfiguration::NotifyFrameChanged(const Image& image, const Monitor& monitor) const {
  FrameCallback cb;
  {
    std::lock_guard<std::mutex> g(lock_);
    cb = onFrameChanged_;
  }
  if (cb) cb(image, monitor, false);
}
void ScreenCaptureConfiguration::NotifyCaptureFailed(const Monitor& monitor, int64_t code) const {
  CaptureFailedCallback cb;
  {
    std::lock_guard<std::mutex> g(lock_);
    cb = onCaptureFailed_;
  }
  if (cb) cb(monitor, code);
}
void ScreenCaptureConfiguration::NotifyMouseChanged(const Image* image, const MousePoint& point) const {
  MouseCallback cb;
  {
    std::lock_guard<std::mutex> g(lock_);
    cb = onMouseChanged_;
  }
  if (cb) cb(image, point);
}

std::shared_ptr<ScreenCaptureConfiguration> CreateCaptureConfiguration(MonitorSource source, MonitorFilter filter) {
  return std::make_shared<ScreenCaptureConfiguration>(std::move(source), std::move(filter));
}

void SetKit(std::shared_ptr<Kit> kit) {
  std::lock_guard<std::mutex> g(KitLock());
  KitSlot() = std::move(kit);
}
std::shared_ptr<Kit> GetKit() {
  std::lock_guard<std::mutex> g(KitLock());
  return KitSlot();
}
std::vector<Monitor> GetMonitors() {
  auto kit = GetKit();
  // The local reference keeps the kit alive through the call even if SetKit replaces it meanwhile.
  return kit ? kit->GetMonitors() : std::vector<Monitor>{};
}

}  // namespace SL::Screen_Capture
