// The capture and encode pipeline: the kit's frames become FrameUpdate messages per viewer
// and monitor, encoded on the "encoder" loop and sent on the "sender" loop; quiet monitors
// get an empty update every 1.5 s; pointer changes and capture failures are broadcast.
#include <cstring>
#include <tuple>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/ThreadCheck.h"
#include "rdc/clipboard/Clipboard_Lite.h"
#include "rdc/host/RDCServerImpl.h"
#include "rdc/protocol/Messages.h"

namespace proto = kelmark::rdc::protocol;
namespace SC = SL::Screen_Capture;
using kelmark::rdc::utils::BufferPtr;

namespace {

constexpr uint64_t kResendMs = 1500;

// A packed copy (width × 4 bytes per row) of an image's pixels, in a buffer of the pool when
// one is given.
std::shared_ptr<const uint8_t> PackPixels(const SC::Image& image, size_t& length,
                                          kelmark::rdc::utils::BufferPool* pool = nullptr) {
  const size_t row = size_t(image.Width) * 4;
  length = row * size_t(image.Height);
  BufferPtr buffer = pool ? pool->Take() : std::make_shared<kelmark::rdc::utils::Buffer>();
  kelmark::rdc::utils::ResizePicture(*buffer, length ? length : 1);  // a reused buffer of the same size is not touched
  if (image.RowStride == int32_t(row))
    std::memcpy(buffer->data(), image.Data, length);
  else
    for (int32_t y = 0; y < image.Height; ++y)
      std::memcpy(buffer->data() + row * size_t(y), image.Data + size_t(image.RowStride) * size_t(y), row);
  return std::shared_ptr<const uint8_t>(buffer, buffer->data());
}

// Whether a video viewer needs a whole frame of the picture `version`: its last whole frame
// showed an older picture, or its codec was made afresh (new settings) and has encoded
// nothing yet. frameLock held.
bool VideoBehind(RDCConnection& c, int32_t m, uint64_t version, const std::shared_ptr<RDCICodec>& codec) {
  auto sent = c.SentPictures.find(m);
  return sent == c.SentPictures.end() || sent->second != version || (codec && codec->GetCurrentFrame() == 0);
}

}  // namespace

bool RDCServer::Launch(proto::EncodingType encoding, int quality, bool jpegGrayscale, int frameRate) {
  impl_->pointerRate = 30;
  impl_->frameRate = frameRate > 0 ? frameRate : 1;
  impl_->encoding = encoding;
  impl_->quality = quality;
  impl_->jpegGrayscale = jpegGrayscale;
  impl_->encoder->Start(1);
  impl_->sender->Start(1);
  impl_->preparer->Start(1);

  std::weak_ptr<RDCServer> weak = weak_from_this();
  {
    std::lock_guard<std::mutex> g(impl_->connectionLock);
    if (!impl_->captureManager) {
      auto config = SC::CreateCaptureConfiguration(
          [weak] {
            auto list = SC::GetMonitors();
            if (auto self = weak.lock()) self->UpdateMonitors(list);
            return list;
          },
          [weak](const SC::Monitor& m) {
            // Held while its members are read: the server may be going away meanwhile.
            auto self = weak.lock();
            if (!self) return false;
            std::lock_guard<std::mutex> g(self->impl_->connectionLock);
            for (const auto& [c, stop] : self->impl_->connections)
              if (c->HasMonitor(m.Id)) return true;
            return false;
          });
      config->SetOnNewFrame([weak](const SC::Image& image, const SC::Monitor& m, bool changed) {
        if (auto self = weak.lock()) self->ProcessNewFrame(image, m, changed);
      });
      config->SetOnCaptureFailed([weak](const SC::Monitor& m, int64_t code) {
        if (auto self = weak.lock()) self->ProcessCaptureFail(m, code);
      });
      config->SetOnMouseChanged([weak](const SC::Image* cursor, const SC::MousePoint& point) {
        if (auto self = weak.lock()) self->ProcessMouseChanged(cursor, point);
      });
      if (!proto::IsVideoEncoding(encoding))
        config->SetOnFrameChanged([weak](const SC::Image& image, const SC::Monitor& m, bool flag) {
          if (auto self = weak.lock()) self->ProcessFrameChanged(image, m, flag);
        });
      impl_->captureConfig = config;
      impl_->captureManager = config->StartCapturing();
      if (impl_->captureManager) {
        impl_->captureManager->SetMouseChangeInterval(SC::MakeRateTimer(impl_->pointerRate));
        impl_->captureManager->SetFrameChangeInterval(SC::MakeRateTimer(impl_->frameRate));
        // Capture runs only while a connection is attached.
        if (impl_->connections.empty()) impl_->captureManager->Pause();
      } else {
        TLOG.Error("screen capture could not start");
      }
    }
  }
  if (!impl_->Clipboard()) {
    auto config = impl_->clipboardFactory ? impl_->clipboardFactory() : SL::Clipboard_Lite::CreateClipboard();
    auto manager = config ? StartClipboard(config) : nullptr;
    std::lock_guard<std::mutex> g(impl_->connectionLock);
    if (!impl_->clipboard) impl_->clipboard = manager;
  }
  return true;
}

// The copy of a monitor's first picture went into fresh memory, whose page faults held up
// that picture (tens of milliseconds at 3840 × 2160, hundreds on a busy machine): the
// memory is made ready while the capture kit grabs the picture. The pool keeps the buffer;
// its first copy finds it at the right size. A monitor with a free buffer of that size
// already costs nothing.
void RDCServer::Impl::PreparePictures(const std::set<int32_t>& ids, std::shared_ptr<RDCServer> owner) {
  preparer->Post([this, owner = std::move(owner), ids] {
    // The sizes of the kit's list, as the viewers were told them (asked here: the kit's
    // X round trip would hold up the viewer's reader).
    for (const SC::Monitor& m : SC::GetMonitors()) {
      if (!ids.count(m.Id) || m.Width <= 0 || m.Height <= 0) continue;
      const size_t size = size_t(m.Width) * size_t(m.Height) * 4;
      BufferPtr buffer;
      {
        std::lock_guard<std::mutex> g(frameLock);
        MonitorFrames& f = frames[m.Id];
        if (f.pool.HasFree(size)) continue;
        buffer = f.pool.Take();
      }
      if (buffer->size() != size) kelmark::rdc::utils::ResizePicture(*buffer, size);
    }
  });
}

void RDCServer::ProcessNewFrame(const SC::Image& image, const SC::Monitor& monitor, bool changed) {
  if (!image.Data || image.Width <= 0 || image.Height <= 0 || image.RowStride < image.Width * 4) return;
  {
    std::lock_guard<std::mutex> g(impl_->failLock);
    impl_->failing.erase(monitor.Id);  // captured again
  }
  const int32_t m = monitor.Id;
  // The viewers of this monitor, with the codec of those that use a video encoding.
  std::vector<std::tuple<RDCConnectionPtr, bool, std::shared_ptr<RDCICodec>>> viewers;
  for (const auto& [c, stop] : impl_->SnapshotConnections()) {
    if (!c->HasMonitor(m)) continue;
    const bool video = proto::IsVideoEncoding(c->Encoding.load());
    viewers.emplace_back(c, video, video ? c->GetCodec(m) : nullptr);
  }
  {
    std::lock_guard<std::mutex> g(impl_->frameLock);
    MonitorFrames& f = impl_->frames[m];
    if (changed || f.version == 0) ++f.version;  // the first pass (its memory may be prepared)
    if (auto skipped = impl_->regionsSkipped.find(m); skipped != impl_->regionsSkipped.end()) {
      for (const auto& [c, video, codec] : viewers)
        if (skipped->second.count(c->GetSerialNumber())) c->FrameRequests[m] = true;
      impl_->regionsSkipped.erase(skipped);
    }
    // The whole picture is copied only when a viewer needs it from this pass.
    bool needed = false;
    for (const auto& [c, video, codec] : viewers) {
      auto req = c->FrameRequests.find(m);
      needed = needed || (req != c->FrameRequests.end() && req->second) || (video && VideoBehind(*c, m, f.version, codec));
    }
    if (needed && f.latest.version != f.version) {
      f.latest = HostFrame{};  // gives its buffer back to the pool unless an encode holds it
      HostFrame copy;
      copy.left = image.Bounds.left;
      copy.top = image.Bounds.top;
      copy.width = image.Width;
      copy.height = image.Height;
      copy.pixels = PackPixels(image, copy.length, &f.pool);
      copy.version = f.version;
      f.latest = std::move(copy);
    }
  }
  auto self = shared_from_this();
  // Encoding never falls more than one frame behind: with one encode running and one
  // waiting, the waiting one makes room for this newer frame.
  auto ticket = std::make_shared<CountedTicket>(impl_->pendingEncodes);
  if (impl_->pendingEncodes.load() > 2) {
    impl_->encoder->Clear();
    impl_->resendsDropped = true;
  }
  impl_->encoder->Post([self, ticket, m, changed] {
    Impl& in = *self->impl_;
    VN_CHECK_ON_LOOP(*in.encoder);  // the resend map is the encoder loop's
    if (in.resendsDropped.exchange(false)) in.resend.clear();
    if (changed) {
      auto it = in.resend.find(uint32_t(m));
      if (it != in.resend.end()) {
        uint64_t id = it->second;
        in.encoder->Cancel(id);
        in.resend.erase(it);
      }
    }
    for (const auto& [c, stop] : in.SnapshotConnections()) {
      if (!c->HasMonitor(m)) continue;
      // A viewer whose queue is full gets nothing from this pass, and nothing is taken from
      // it: its regions keep gathering and its whole-frame request, or its video stream's
      // lag behind the picture, stays, for the first pass after its queue drained.
      if (c->QueuedFrameUpdates.load() >= kMaxQueuedFrameUpdates) continue;
      auto codec = c->GetCodec(m);
      const bool video = codec && proto::IsVideoEncoding(codec->GetEncodingType());
      // A whole frame goes to a viewer that asked for one and to a video viewer behind the
      // picture: also on a pass without a change, so a frame that was dropped (a congested
      // codec, encodes cleared to catch up) or a codec made afresh gets the still screen. Only a copy of the current picture goes; an older one waits for
      // the next pass to copy it.
      HostFrame frame;
      bool whole = false;
      BufferPtr message;
      {
        std::lock_guard<std::mutex> g(in.frameLock);
        auto fit = in.frames.find(m);
        if (fit != in.frames.end() && fit->second.latest.pixels && fit->second.latest.version == fit->second.version) {
          auto req = c->FrameRequests.find(m);
          const bool asked = req != c->FrameRequests.end() && req->second;
          whole = asked || (video && VideoBehind(*c, m, fit->second.version, codec));
          if (whole) {
            frame = fit->second.latest;  // keeps the pixels alive while encoding
            if (asked) req->second = false;
          }
        }
        // Regions gathered up to the picture sent whole are in it; newer ones, and those of
        // other monitors, go after it.
        auto it = in.prepared.find(c);
        const auto covered = [&](const PreparedRegions& p) {
          return p.upTo.size() == 1 && p.upTo.begin()->first == m && p.upTo.begin()->second <= frame.version;
        };
        if (it != in.prepared.end() && (!whole || covered(it->second))) {
          if (!whole) message.swap(it->second.message);
          in.prepared.erase(it);  // taken out whole: an entry left behind would keep an ended connection
        }
      }
      if (whole) {
        const int before = codec ? codec->GetQuality() : 0;
        message = proto::MakeFrameUpdate(c->FrameMessages.try_emplace(m, 2).first->second.Take());
        proto::FrameRegion region{frame.left, frame.top, frame.width, frame.height, frame.pixels, frame.length};
        // A viewer's first picture of the monitor goes in an encoding far quicker to make and
        // to show where its own is slow (video, PNG; see FirstPictureEncoding). A video stream
        // starts with the next pass, which finds the viewer's encoder still behind the picture.
        const proto::EncodingType own = codec ? codec->GetEncodingType() : proto::Raw;
        const proto::EncodingType firstEncoding = proto::FirstPictureEncoding(own);
        bool first = false;
        if (firstEncoding != own) {
          std::lock_guard<std::mutex> g(in.frameLock);
          first = !c->SentPictures.count(m);
        }
        const std::shared_ptr<RDCICodec> used = first ? c->GetCodec(m, &firstEncoding) : codec;
        const bool appended = message && proto::AppendFrameRect(message, region, m, used);
        // A cut made while the codec dropped this frame is told as well: the next frame
        // would find the quality already lowered and the viewer would never learn of it.
        if (codec && codec->GetQuality() != before) {
          c->Quality = codec->GetQuality();
          if (auto s = MakeCurrentSettings(*c, nullptr)) c->Send(s);
        }
        if (!appended) continue;
        if (video || first) {
          std::lock_guard<std::mutex> g(in.frameLock);
          c->SentPictures[m] = frame.version;
        }
      }
      if (!message || message->empty()) continue;
      auto sendTicket = std::make_shared<CountedTicket>(in.queuedSends);
      auto frameTicket = std::make_shared<CountedTicket>(c->QueuedFrameUpdates, 1, c);
      in.sender->Post([self, sendTicket, frameTicket, c = c, message] {
        if (!c->Send(message)) {
          TLOG.Error("ScreenCaptureManager::onNewFrame: send failed");
          self->TerminateConnection(c);
        }
      });
    }
    if (!in.resend.count(uint32_t(m))) {
      if (auto empty = proto::MakeEmptyFrameUpdate(m)) {
        uint64_t id = in.encoder->PostDelayed(kResendMs, [self, m, empty] {
          self->BroadcastMessage(empty, WantsMonitor(m), false);
          VN_CHECK_ON_LOOP(*self->impl_->encoder);
          self->impl_->resend.erase(uint32_t(m));
        });
        if (id) in.resend[uint32_t(m)] = id;
      }
    }
  });
}

void RDCServer::ProcessFrameChanged(const SC::Image& image, const SC::Monitor& monitor, bool) {
  if (!image.Data || image.Width <= 0 || image.Height <= 0 || image.RowStride < image.Width * 4) return;
  proto::FrameRegion region;
  region.x = image.Bounds.left;
  region.y = image.Bounds.top;
  region.width = image.Width;
  region.height = image.Height;
  // Every viewer's rectangle is made from the packed copy before this returns, so one
  // buffer per calling thread (the kit's capture thread) serves pass after pass: a fresh
  // one per region would be faulted in, zeroed and copied into each time.
  thread_local kelmark::rdc::utils::BufferPool regionBuffers(1);
  // A viewer waiting for a whole frame gets this pass's frame whole (its regions would be
  // dropped as covered by it): encoding them would only hold up that frame, the first
  // picture of a viewer that has just started. Called with the frame lock held.
  const auto waitsForWhole = [&](const RDCConnectionPtr& c) {
    auto req = c->FrameRequests.find(monitor.Id);
    if (req == c->FrameRequests.end() || !req->second) return false;
    impl_->regionsSkipped[monitor.Id].insert(c->GetSerialNumber());
    return true;
  };
  for (const auto& [c, stop] : impl_->SnapshotConnections()) {
    if (!c->HasMonitor(monitor.Id)) continue;
    auto codec = c->GetCodec(monitor.Id);
    // Video viewers get whole frames only: a region would restart their stream.
    if (codec && proto::IsVideoEncoding(codec->GetEncodingType())) continue;
    // The pixels are packed once a viewer takes them, outside the lock: on a first pass
    // every viewer waits for the whole frame, and a whole picture packed into memory never
    // used before would cost its page faults (hundreds of milliseconds for 3840 × 2160 on
    // a busy machine) ahead of that frame, for nothing.
    if (!region.data) {
      {
        std::lock_guard<std::mutex> g(impl_->frameLock);
        if (waitsForWhole(c)) continue;
      }
      region.data = PackPixels(image, region.length, &regionBuffers);
    }
    std::lock_guard<std::mutex> g(impl_->frameLock);
    if (waitsForWhole(c)) continue;
    PreparedRegions& prepared = impl_->prepared[c];
    if (!prepared.message && !(prepared.message = proto::MakeFrameUpdate())) continue;
    // The pass under way: its frame counts the version up after its regions.
    auto f = impl_->frames.find(monitor.Id);
    prepared.upTo[monitor.Id] = (f != impl_->frames.end() ? f->second.version : 0) + 1;
    proto::AppendFrameRect(prepared.message, region, monitor.Id, codec);
    ++prepared.appended;
    // Regions gathered past the bounds while the viewer's queue stays full give way to whole
    // frames of their monitors, which show every change they held. The pass under way is
    // marked as waiting, so that its frame asks again should an older pass's encode take the
    // request first.
    if (c->QueuedFrameUpdates.load() >= kMaxQueuedFrameUpdates &&
        (prepared.message->size() > kMaxGatheredRegionBytes || prepared.appended > kMaxGatheredRegions)) {
      for (const auto& [id, upTo] : prepared.upTo) c->FrameRequests[id] = true;
      impl_->regionsSkipped[monitor.Id].insert(c->GetSerialNumber());
      impl_->prepared.erase(c);
    }
  }
}

// Each report of the kit goes to every viewer that wants the monitor, also to one told
// before; a viewer whose Settings start wanting it meanwhile is told by only one of the two.
void RDCServer::ProcessCaptureFail(const SC::Monitor& monitor, int64_t code) {
  auto message = proto::MakeCaptureFailed(monitor.Id, code);
  if (!message) return;
  {
    std::lock_guard<std::mutex> g(impl_->failLock);
    impl_->failing[monitor.Id] = Impl::FailingMonitor{code, {}};
  }
  const Filter wants = WantsMonitor(monitor.Id);
  for (const auto& [c, stop] : impl_->SnapshotConnections()) {
    if (!wants(c)) continue;
    {
      std::lock_guard<std::mutex> g(impl_->failLock);
      auto it = impl_->failing.find(monitor.Id);
      if (it != impl_->failing.end() && !it->second.told.insert(c->GetSerialNumber()).second) continue;
    }
    if (!c->Send(message)) {
      TLOG.Error("send failed");
      TerminateConnection(c);
    }
  }
}

std::vector<BufferPtr> RDCServer::Impl::SetWantedMonitors(const RDCConnectionPtr& connection,
                                                          const std::set<int32_t>& wanted, bool& added) {
  std::vector<BufferPtr> owed;
  std::lock_guard<std::mutex> g(failLock);
  const std::set<int32_t> before = connection->GetMonitors();
  connection->SetMonitors(wanted);
  added = false;
  for (int32_t id : wanted) {
    added = added || !before.count(id);
    auto it = failing.find(id);
    if (before.count(id) || it == failing.end()) continue;
    if (!it->second.told.insert(connection->GetSerialNumber()).second) continue;
    if (auto m = proto::MakeCaptureFailed(id, it->second.code)) owed.push_back(std::move(m));
  }
  return owed;
}

void RDCServer::ProcessMouseChanged(const SC::Image* cursor, const SC::MousePoint& point) {
  if (auto m = proto::MakePointerPosition(point.Position.x, point.Position.y)) BroadcastMessage(m, PointerViewers(), false);
  if (!cursor) return;
  auto image = proto::MakePointerImage(*cursor, point.HotSpot.x, point.HotSpot.y);
  if (!image) return;
  BroadcastMessage(image, PointerViewers(), false);
  std::lock_guard<std::mutex> g(impl_->frameLock);
  impl_->lastPointerImage = image;
}
