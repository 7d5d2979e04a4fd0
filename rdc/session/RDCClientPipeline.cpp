// The viewer's frame pipeline: reader -> "decoder" loop -> "renderer" loop -> front end,
// the acknowledgements, the frame watchdog and the drain after a host capture failure.
#include <algorithm>
#include <cstring>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/ThreadCheck.h"
#include "rdc/codecs/RDCICodec.h"
#include "rdc/protocol/Messages.h"
#include "rdc/session/ConnectionAccess.h"
#include "rdc/session/RDCClientBackend.h"
#include "rdc/session/SessionInternal.h"

namespace proto = kelmark::rdc::protocol;
using kelmark::rdc::session::HandOver;

bool RDCFrame::IsDrawable() const {
  if (Width <= 0 || Height <= 0 || !Pixels) return false;
  const uint64_t bytes = uint64_t(uint32_t(Width)) * uint32_t(Height) * 4;
  return Size == bytes && Pixels->size() >= bytes;
}

namespace {

// The BGRA size of a rectangle, or 0 when it is empty or larger than a receiver accepts.
uint64_t DecodedSize(const proto::FrameRect& rect) {
  const uint64_t pixels = uint64_t{rect.width} * rect.height;
  if (pixels == 0 || pixels > proto::DefaultLimits().frameRectPixels) return 0;
  return pixels * 4;
}

// The log of rectangles dropped as undrawable: a host can send them without end.
tarvik::Core::Logging::LogThrottle& DropThrottle() {
  static auto* throttle = new tarvik::Core::Logging::LogThrottle;
  return *throttle;
}

}  // namespace

// Reader thread: one rectangle of a FrameUpdate, as soon as it has been read.
void RDCClientBackend::OnFrameRect(const RDCConnectionPtr& connection, std::map<int32_t, uint32_t>& acks,
                                   proto::FrameRect&& rect) {
  const int32_t monitor = rect.monitorId;
  const bool picture = rect.data != nullptr;
  if (acks.find(monitor) == acks.end()) {
    auto self = shared_from_this();
    impl_->decoder->Post([self, monitor, picture] { self->ArmWatchdog(monitor, picture); });
  }
  if (!picture) return;  // an empty rectangle: a sign of life, neither decoded nor acknowledged
  acks[monitor] = rect.frameNumber;

  auto self = shared_from_this();
  HandOver(*impl_->decoder, impl_->decodesInFlight, self, kHandOverBound,
           [self, connection, rect = std::move(rect)] { self->Decode(connection, rect); });
}

// Reader thread: after the whole update was read, before any of it is decoded.
void RDCClientBackend::SendFrameAcks(const RDCConnectionPtr& connection, const std::map<int32_t, uint32_t>& acks) {
  if (acks.empty()) return;
  std::vector<uint8_t> batch;
  batch.reserve(acks.size() * 12);
  for (const auto& [monitor, frame] : acks) {
    auto ack = proto::MakeFrameAck(monitor, frame);
    if (ack) batch.insert(batch.end(), ack->begin(), ack->end());
  }
  if (!connection->HasTransports()) return;
  impl_->sendsInProgress.fetch_add(1);
  connection->Send(batch.data(), batch.size());
  impl_->sendsInProgress.fetch_sub(1);
}

// Decoder loop: one rectangle with data.
void RDCClientBackend::Decode(const RDCConnectionPtr& connection, const proto::FrameRect& rect) {
  VN_CHECK_ON_LOOP(*impl_->decoder);
  auto self = shared_from_this();
  const int32_t monitor = rect.monitorId;
  auto report45 = [&] {
    impl_->renderer->Post([self, monitor] { self->ReportError(monitor, 45); });
  };
  RDCFrame frame;
  frame.X = rect.x;
  frame.Y = rect.y;
  frame.Width = rect.width;
  frame.Height = rect.height;
  const uint64_t size = DecodedSize(rect);

  if (proto::IsCodecEncoding(rect.encoding)) {
    const auto encoding = static_cast<proto::EncodingType>(rect.encoding);
    std::shared_ptr<RDCICodec> codec = connection->GetCodec(monitor, &encoding);
    if (!codec) {
      report45();
      return;
    }
    if (size == 0) {
      if (uint64_t held; DropThrottle().Pass(held))
        TLOG.Warning("rectangle %ux%u of monitor %d cannot be drawn; dropped (%llu more not logged)", rect.width,
                     rect.height, monitor, static_cast<unsigned long long>(held));
      return;
    }
    if (!Drawable(monitor)) {
      if (uint64_t held; DropThrottle().Pass(held))
        TLOG.Warning("rectangle %ux%u of monitor %d, which is not shown; dropped (%llu more not logged)", rect.width,
                     rect.height, monitor, static_cast<unsigned long long>(held));
      return;
    }
    // The picture is allocated only for data whose header describes it: a few bytes must not
    // cost a whole rectangle's memory.
    if (!codec->CanDescribe(rect.data->data(), rect.data->size(), rect.width, rect.height)) {
      if (uint64_t held; DropThrottle().Pass(held))
        TLOG.Warning("rectangle %ux%u of monitor %d: its %zu bytes describe no such picture; dropped "
                     "(%llu more not logged)",
                     rect.width, rect.height, monitor, rect.data->size(), static_cast<unsigned long long>(held));
      AskAgainAfterLoss(monitor);
      return;
    }
    // Every byte is overwritten by the decoder (DecodeRect fails otherwise); a reused picture
    // of the same size is not zeroed first.
    frame.Pixels = impl_->decodedPixels.try_emplace(monitor, 4).first->second.Take();
    kelmark::rdc::utils::ResizePicture(*frame.Pixels, size);
    frame.Size = size;
    if (!codec->DecodeRect(rect.data->data(), rect.data->size(), frame.Pixels->data(), size, rect.width,
                           rect.height)) {
      // Dropped, yet acknowledged: what it changed stays stale, and a video stream's later
      // frames build on it and fail in turn. The whole picture is asked for again.
      AskAgainAfterLoss(monitor);
      return;
    }
    if (proto::IsVideoEncoding(encoding)) {
      // A host sends a video viewer whole pictures of the monitor only: while the screen
      // is slower than the stream, a picture with a newer one behind it in the queue is
      // skipped, and the screen goes straight to the newest (which is always drawn).
      auto& newest = impl_->newestVideoPicture[monitor];
      if (!newest) newest = std::make_shared<std::atomic<uint64_t>>(0);
      const uint64_t number = newest->fetch_add(1) + 1;
      HandOver(*impl_->renderer, impl_->rendersInFlight, self, kHandOverBound,
               [self, monitor, frame, newest = newest, number] {
                 if (newest->load() == number) self->DeliverFrame(monitor, frame);
               });
      return;
    }
    HandOver(*impl_->renderer, impl_->rendersInFlight, self, kHandOverBound,
             [self, monitor, frame] { self->DeliverFrame(monitor, frame); });
  } else if (rect.encoding == proto::Raw) {
    frame.Pixels = rect.data;
    frame.Size = rect.data->size();
    if (size == 0 || frame.Size != size) {
      if (uint64_t held; DropThrottle().Pass(held))
        TLOG.Warning("raw rectangle %ux%u of monitor %d carries %zu bytes; dropped (%llu more not logged)", rect.width,
                     rect.height, monitor, frame.Size, static_cast<unsigned long long>(held));
      return;
    }
    // Through the same loop as decoded rectangles: a raw rectangle drawn over the coded one
    // before it must not reach the screen first.
    HandOver(*impl_->renderer, impl_->rendersInFlight, self, kHandOverBound,
             [self, monitor, frame] { self->DeliverFrame(monitor, frame); });
  } else {
    report45();
  }
}

// Renderer loop: every rectangle, decoded or raw, in the order it was read.
void RDCClientBackend::DeliverFrame(int32_t monitorId, const RDCFrame& frame) {
  VN_CHECK_ON_LOOP(*impl_->renderer);
  RDCClientFrontendPtr frontend = FindFrontend(monitorId);
  if (!frontend) return;
  const bool delivered = frontend->IsFrameDelivered();
  frontend->OnFrame(frame);
  if (!delivered && frontend->IsFrameDelivered())
    if (on_monitor_changed_f callback = MonitorCallback())
      callback(SL::Screen_Capture::MonitorWithId(frontend->GetMonitorId()), frontend->HasWindow(), 0);
}

// Decoder loop: gives the monitor's decoded pictures the memory of a whole picture before its
// first rectangle arrives, while the host is still capturing it: faulting in a fresh
// 3840 × 2160 picture at that rectangle held up the first picture by tens of milliseconds,
// and by hundreds on a busy machine. A pool that already holds one keeps it.
void RDCClientBackend::PreparePicture(int32_t monitorId, int width, int height) {
  VN_CHECK_ON_LOOP(*impl_->decoder);
  if (!Drawable(monitorId)) return;
  proto::FrameRect whole;
  whole.width = static_cast<uint16_t>(std::clamp(width, 0, 0xFFFF));
  whole.height = static_cast<uint16_t>(std::clamp(height, 0, 0xFFFF));
  const uint64_t size = DecodedSize(whole);
  if (size == 0) return;
  auto& pool = impl_->decodedPixels.try_emplace(monitorId, 4).first->second;
  kelmark::rdc::utils::BufferPtr pixels = pool.Take();
  if (pixels->size() != size) kelmark::rdc::utils::ResizePicture(*pixels, size);
}

// Decoder loop: a monitor of the host's last list that has a front end; the pictures of no
// other are decoded or kept (a host may list 256 monitors, a session shows 16 at most).
bool RDCClientBackend::Drawable(int32_t monitorId) {
  VN_CHECK_ON_LOOP(*impl_->decoder);
  uint16_t width = 0, height = 0;
  return impl_->monitorTable->Find(monitorId, width, height) && FindFrontend(monitorId);
}

// Decoder loop: lets go of the picture memory of monitors no longer drawable.
void RDCClientBackend::ForgetPictures() {
  VN_CHECK_ON_LOOP(*impl_->decoder);
  std::erase_if(impl_->decodedPixels, [this](const auto& entry) { return !Drawable(entry.first); });
  std::erase_if(impl_->newestVideoPicture, [this](const auto& entry) { return !Drawable(entry.first); });
  std::erase_if(impl_->lossAsked, [this](const auto& entry) { return !Drawable(entry.first); });
}

// Decoder loop: pushes the monitor's deadline watchdogMs into the future. Deadlines are kept
// only for monitors of the host's last list: ids a host merely names in its updates would
// otherwise grow the table without end. A sign of life (an update without a picture) sets a
// deadline where none is, but pushes it only for a monitor whose window shows a picture: a
// screen that never drew, or was reported silent, waits for a picture, so that it ends in
// error 60 and asks for its whole frame instead of waiting for ever.
void RDCClientBackend::ArmWatchdog(int32_t monitorId, bool picture) {
  VN_CHECK_ON_LOOP(*impl_->decoder);
  auto known = [this](int32_t id) {
    uint16_t width = 0, height = 0;
    return impl_->monitorTable->Find(id, width, height);
  };
  for (auto entry = impl_->watchdogIds.begin(); entry != impl_->watchdogIds.end();) {
    if (known(entry->first)) {
      ++entry;
      continue;
    }
    impl_->renderer->Cancel(entry->second.id);
    entry = impl_->watchdogIds.erase(entry);
  }
  if (!known(monitorId)) return;
  auto it = impl_->watchdogIds.find(monitorId);
  if (it != impl_->watchdogIds.end() && !picture) {
    if (it->second.retryMs != 0) return;
    RDCClientFrontendPtr frontend = FindFrontend(monitorId);
    if (!frontend || !frontend->IsFrameDelivered()) return;
  }
  ScheduleWatchdog(monitorId, impl_->options.watchdogMs, 0);
}

// Decoder loop: (re)places the monitor's delayed check. retryMs 0: an ordinary deadline;
// otherwise the monitor stands reported and the check asks again for its picture.
void RDCClientBackend::ScheduleWatchdog(int32_t monitorId, uint64_t delayMs, uint64_t retryMs) {
  VN_CHECK_ON_LOOP(*impl_->decoder);
  Impl::Watchdog& entry = impl_->watchdogIds[monitorId];
  if (entry.id) impl_->renderer->Cancel(entry.id);
  const uint64_t arming = ++impl_->watchdogArmings;
  const bool reported = retryMs != 0;
  auto self = shared_from_this();
  entry.id = impl_->renderer->PostDelayed(
      delayMs, [self, monitorId, arming, reported] { self->CheckWatchdog(monitorId, arming, reported); });
  entry.arming = arming;
  entry.retryMs = retryMs;
}

// Renderer loop: the deadline passed without a FrameUpdate mentioning the monitor (or, once
// reported, without a picture). A host with nothing new sends no picture of its own, so the
// check asks for the monitor's whole frame: once the path carries again, the picture comes
// back and clears the error. Asked again, with a growing pause, while the error stands.
// A monitor the connection does not want (or that has no window) loses its deadline: the
// next update that mentions it sets a new one.
void RDCClientBackend::CheckWatchdog(int32_t monitorId, uint64_t arming, bool reported) {
  VN_CHECK_ON_LOOP(*impl_->renderer);
  RDCConnectionPtr connection = GetConnection();
  const bool wanted = connection && connection->HasMonitor(monitorId) && FindFrontend(monitorId);
  if (wanted) {
    if (!reported) ReportError(monitorId, 60);
    SendFrameUpdateRequest(false, monitorId, 0, 0, 0, 0);
  }
  auto self = shared_from_this();
  impl_->decoder->Post([self, monitorId, arming, wanted] {
    VN_CHECK_ON_LOOP(*self->impl_->decoder);
    auto it = self->impl_->watchdogIds.find(monitorId);
    // A picture or a capture failure came meanwhile: nothing to ask again.
    if (it == self->impl_->watchdogIds.end() || it->second.arming != arming) return;
    if (!wanted) {
      self->impl_->watchdogIds.erase(it);
      return;
    }
    const uint64_t period = self->impl_->options.watchdogMs;
    const uint64_t next =
        it->second.retryMs == 0 ? period : std::min(it->second.retryMs * 2, period * kWatchdogBackOffLimit);
    self->ScheduleWatchdog(monitorId, next, next);
  });
}

// Reader thread: the host could not capture a monitor. Drops what waits in both loops
// (watchdog checks included), then shows the host's code.
void RDCClientBackend::OnCaptureFailed(int32_t monitorId, int code) {
  auto self = shared_from_this();
  impl_->decoder->Clear();
  impl_->decoder->PostAndWait([self] {
    VN_CHECK_ON_LOOP(*self->impl_->decoder);  // the watchdog ids belong to the decoder loop
    self->impl_->renderer->Clear();
    self->impl_->watchdogIds.clear();
  });
  impl_->renderer->PostAndWait([self, monitorId, code] { self->ReportError(monitorId, code); });
  // The clears dropped the other monitors' rectangles waiting to be decoded or drawn, which
  // were acknowledged already: their whole pictures are asked for again. (Not the failed
  // monitor's: the host answers that with its failure again.)
  RequestWholeFrames(monitorId);
}

// Decoder loop: a rectangle that could not be decoded asks for the monitor's whole picture,
// at most once a second (each following frame of a broken video stream fails too, until
// the whole picture comes).
void RDCClientBackend::AskAgainAfterLoss(int32_t monitorId) {
  VN_CHECK_ON_LOOP(*impl_->decoder);
  const auto now = std::chrono::steady_clock::now();
  auto [it, added] = impl_->lossAsked.try_emplace(monitorId, now);
  if (!added && now - it->second < std::chrono::seconds(1)) return;
  it->second = now;
  SendFrameUpdateRequest(false, monitorId, 0, 0, 0, 0);
}
