// The host's reader: one thread per transport of a viewer's connection. It opens the
// conversation (version byte, monitor list, pointer image) and applies the viewer's
// messages one at a time. Messages are read by the bounded viewer-stream reader: a length
// beyond its limits or sizes that contradict each other close the connection.
#include <filesystem>
#include <set>
#include <thread>
#include <type_traits>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "rdc/codecs/RDCJpegCodec.h"
#include "rdc/connection/RDCMessageIO.h"
#include "rdc/host/InputInjection.h"
#include "rdc/host/RDCServerImpl.h"
#include "rdc/protocol/Messages.h"

namespace proto = kelmark::rdc::protocol;
namespace SC = SL::Screen_Capture;
using SL::Clipboard_Lite::File;

// The handlers of one reader; every member runs on the reader's thread.
struct RDCServerReader {
  RDCServer& server;
  RDCServer::Impl& impl;
  const RDCConnectionPtr& c;
  // Buffers of file content answers, taken again once the sender let go of them: a file
  // read in a stream of equal answers then costs no allocation, zeroing or fresh pages.
  kelmark::rdc::utils::BufferPool answers{8};

  // Marks a whole frame as wanted for the monitor. Ids come from the viewer: no more are kept
  // than a monitor list may name, so a viewer cannot grow the table without end. frameLock held.
  void RequestFrame(int32_t monitorId) {
    auto it = c->FrameRequests.find(monitorId);
    if (it != c->FrameRequests.end())
      it->second = true;
    else if (c->FrameRequests.size() < proto::DefaultLimits().monitors)
      c->FrameRequests[monitorId] = true;
  }

  void operator()(const proto::FrameUpdateRequest& m) {
    // A video viewer of the monitor gets a key frame from the encoder it has: the viewer
    // asks at start-up several times (its window, its settings, a new transport) and again
    // whenever its watchdog fires, and a new encoder for each request would set the library
    // up again and start over on a first frame that may take seconds on a busy machine.
    std::shared_ptr<RDCICodec> video;
    if (c->HasMonitor(m.monitorId) && proto::IsVideoEncoding(c->Encoding.load())) video = c->GetCodec(m.monitorId);
    if (video && proto::IsVideoEncoding(video->GetEncodingType()))
      video->RequestKeyFrame();
    else
      c->ResetCodecs(m.monitorId);
    std::lock_guard<std::mutex> g(impl.frameLock);
    RequestFrame(m.monitorId);
  }

  // Keys and pointer are applied with inputLock held, the gate asked under it: a refusal
  // (here, on another reader of the connection, or by RecheckInputGate) releases what the
  // viewer holds under the same lock, so no event of it is injected after that release.
  void operator()(const proto::KeyboardEvent& m) {
    std::lock_guard<std::mutex> g(impl.inputLock);
    if (!server.InputAllowed(c)) return;
    // Usages are 8-bit: a larger value names no key and is not kept.
    if (m.usage > 0xFF) {
      TLOG.Debug("skip input %d", int(m.usage));
      return;
    }
    if (m.down) {
      // Held only once queued: a press that found no room has no release to send.
      if (InjectKeyboardEvent(true, uint8_t(m.usage), c->GetSerialNumber())) c->PressedKeys[m.usage] = true;
      return;
    }
    auto it = c->PressedKeys.find(m.usage);
    if (it == c->PressedKeys.end() || !it->second) {
      TLOG.Debug("skip input %d", int(m.usage));
      return;
    }
    it->second = false;
    InjectKeyboardEvent(false, uint8_t(m.usage), c->GetSerialNumber());
  }

  void operator()(const proto::MouseEvent& m) {
    std::lock_guard<std::mutex> g(impl.inputLock);
    if (!server.InputAllowed(c)) return;
    if (m.buttons & 0x08)
      InjectScroll(0, m.y);
    else if (m.buttons & 0x10)
      InjectScroll(m.x, 0);
    else if (m.x != -1 && m.y != -1)
      InjectMouseMoveTo(m.x, m.y);

    static constexpr uint16_t kBits[] = {0x01, 0x02, 0x04, 0x20, 0x40};
    if (m.buttons & 0x8000) {
      for (uint8_t b = 0; b < 3; ++b)
        if (m.buttons & kBits[b]) InjectMouseButton(2, b);
      return;
    }
    const uint16_t last = c->LastButtonMask;
    for (uint8_t b = 0; b < 5; ++b) {
      const bool now = m.buttons & kBits[b];
      if (now != bool(last & kBits[b])) InjectMouseButton(now ? 1 : 0, b);
    }
    c->LastButtonMask = uint16_t(m.buttons & ~0x18);
  }

  void operator()(const proto::ClipboardText& m) {
    if (auto clipboard = impl.Clipboard()) clipboard->setText(m.text);
  }

  void operator()(const proto::ClipboardImage& m) {
    auto clipboard = impl.Clipboard();
    if (!clipboard || !m.data) return;
    SL::Clipboard_Lite::Image image;
    image.width = m.width;
    image.height = m.height;
    const uint64_t pixels = uint64_t(m.width) * m.height;
    if (m.encoding == proto::Raw) {
      // The body itself, used in place; it must hold every pixel it claims.
      if (m.bytesPerPixel < 3 || m.bytesPerPixel > 4 || m.data->size() < pixels * m.bytesPerPixel) {
        TLOG.Warning("clipboard image of %ux%u dropped: %zu bytes", m.width, m.height, m.data->size());
        return;
      }
      image.bytesPerPixel = m.bytesPerPixel;
      image.data = std::shared_ptr<unsigned char[]>(m.data, m.data->data());
      clipboard->setImage(image, m.data->size());
    } else if (m.encoding == proto::JPEG) {
      if (pixels == 0) return;
      RDCJpegCodec codec(0, 100, false);
      if (!codec.CanDescribe(m.data->data(), m.data->size(), m.width, m.height)) {
        TLOG.Warning("clipboard image of %ux%u dropped: its data describe no such picture", m.width, m.height);
        return;
      }
      const size_t size = size_t(pixels) * 4;  // the decoder writes BGRA
      std::shared_ptr<unsigned char[]> out(new unsigned char[size]);
      if (!codec.DecodeRect(m.data->data(), m.data->size(), out.get(), size, m.width, m.height)) return;
      image.bytesPerPixel = 4;
      image.data = out;
      clipboard->setImage(image, size);
    }
  }

  // A pushed transfer past a bound: what it wrote goes, the rest of its stream is dropped.
  // fileLock held.
  void StopPush(RDCServer::Impl::PushedTransfer& t, const std::string& reason) {
    for (auto& f : t.files)
      if (f) f->Close();
    t.files.clear();
    t.stopped = true;
    server.RemoveFolderLater(HostStreamFolder(c->GetSerialNumber(), t.stream));
    TLOG.Warning("files pushed by viewer %u (stream %u) refused and removed: %s", c->GetSerialNumber(),
                 uint32_t(t.stream), reason.c_str());
  }

  void operator()(const proto::FileHeader& m) {
    const uint32_t serial = c->GetSerialNumber();
    if (m.path.empty()) {
      // The end of the transfer: its files go to the clipboard, unless one of them failed
      // (its close included), which refuses the transfer. The stream stays current, with its
      // count, so that a transfer cut into parts by end marks is still one.
      std::vector<File::Ptr> files;
      {
        std::lock_guard<std::mutex> g(impl.fileLock);
        auto it = impl.pushed.find(serial);
        if (it == impl.pushed.end() || it->second.stopped) return;
        RDCServer::Impl::PushedTransfer& t = it->second;
        if (!t.files.empty() && t.files.back()) t.files.back()->Close();
        for (const auto& f : t.files)
          if (f && f->IsValid() && f->IsFailed()) {
            StopPush(t, "'" + f->GetRelative() + "' could not be written");
            return;
          }
        files.swap(t.files);
      }
      std::vector<File::Ptr> kept;
      for (auto& f : files)
        if (f && f->IsValid()) kept.push_back(f);
      if (auto clipboard = impl.Clipboard(); clipboard && !kept.empty()) clipboard->setFiles(kept);
      return;
    }
    const int32_t id = int32_t(m.streamId);
    const std::string folder = HostStreamFolder(serial, id);
    std::lock_guard<std::mutex> g(impl.fileLock);
    // After the connection's end its folder is gone and stays so.
    if (!c->HasTransports()) return;
    auto [it, first] = impl.pushed.try_emplace(serial);
    RDCServer::Impl::PushedTransfer& t = it->second;
    if (first || t.stream != id) {
      if (first) {
        // A folder of this serial number left by an earlier run of the program.
        RemoveFolder(RDCServer::PushedFilesFolder(serial));
      } else {
        for (auto& f : t.files)
          if (f) f->Close();
        server.RemoveFolderLater(HostStreamFolder(serial, t.stream));
      }
      t = RDCServer::Impl::PushedTransfer{id, {}, proto::PushCount(impl.pushLimits), false};
      std::error_code ec;
      if (!folder.empty()) std::filesystem::create_directories(folder, ec);
      if (folder.empty() || ec)
        TLOG.Error("!!!!! create_directories failed: '%s'", folder.empty() ? "no private folder" : ec.message().c_str());
    }
    if (t.stopped) return;
    if (!t.files.empty() && t.files.back()) t.files.back()->Close();
    if (std::string refused = t.count.AddFile(m.path); !refused.empty()) {
      StopPush(t, refused);
      return;
    }
    // Without a private folder nothing is written: an empty entry takes the file's chunks.
    File::Ptr file;
    if (!folder.empty()) {
      file = File::Create(folder, m.path, true);
      if (!file->IsValid()) TLOG.Warning("pushed path refused: '%s'", m.path.c_str());
      // A file that cannot be made (its path names a folder, no room for it) would be
      // offered incomplete: the transfer is refused.
      if (file->IsValid() && file->IsFailed()) {
        StopPush(t, "'" + m.path + "' could not be created");
        return;
      }
    }
    t.files.push_back(file);
  }

  void operator()(const proto::FileChunk& m) {
    if (!m.data) return;
    std::lock_guard<std::mutex> g(impl.fileLock);
    auto it = impl.pushed.find(c->GetSerialNumber());
    if (it == impl.pushed.end()) return;
    RDCServer::Impl::PushedTransfer& t = it->second;
    if (t.stopped || t.files.empty() || t.stream != int32_t(m.streamId)) return;
    if (std::string refused = t.count.AddBytes(m.data->size(), HostStreamFolder(c->GetSerialNumber(), t.stream));
        !refused.empty()) {
      StopPush(t, refused);
      return;
    }
    // Chunks of a refused path (or without a private folder) have nowhere to go; a write
    // that fails (a full disk) leaves the file incomplete and refuses the transfer.
    const File::Ptr& file = t.files.back();
    if (file && file->IsValid() && !file->Write(m.data->data(), m.data->size()))
      StopPush(t, "writing '" + file->GetRelative() + "' failed");
  }

  // One of the connection's transports failed while the viewer pushed a file: the chunks it
  // had put into that transport are lost, and those that follow over the others would leave
  // a hole. The transfer is refused, as the viewer side does for a host's push.
  void TransportBroke() {
    std::lock_guard<std::mutex> g(impl.fileLock);
    auto it = impl.pushed.find(c->GetSerialNumber());
    if (it == impl.pushed.end() || it->second.stopped || it->second.files.empty()) return;
    StopPush(it->second, proto::kPushCutReason);
  }

  void operator()(const proto::Settings& m) {
    std::shared_ptr<SC::ScreenCaptureConfiguration> config;
    std::shared_ptr<SC::IScreenCaptureManager> manager;
    {
      std::lock_guard<std::mutex> g(impl.connectionLock);
      config = impl.captureConfig;
      manager = impl.captureManager;
    }
    const proto::StreamSettings& asked = m.stream;
    if (asked.frameRate) {
      const int rate = *asked.frameRate ? *asked.frameRate : 1;  // 0 would divide by zero
      impl.frameRate = rate;
      if (manager) manager->SetFrameChangeInterval(SC::MakeRateTimer(rate));
      // The codecs count their windows in frames of this rate, so a new rate makes them
      // afresh; the same rate again (the viewer repeats its settings, e.g. when a transport
      // joins) keeps the running encoders.
      if (c->FrameRate.exchange(rate) != rate) c->ResetCodecs(-1);
    }
    if (asked.pointerRate && manager) manager->SetMouseChangeInterval(SC::MakeRateTimer(*asked.pointerRate));
    if (asked.encoding && *asked.encoding != c->Encoding.load() && proto::IsAcceptedFromViewer(*asked.encoding)) {
      c->Encoding = *asked.encoding;
      c->ResetCodecs(-1);
      if (config) RDCServerReader::RegisterFrameChanged(server, impl, config);
    }
    if (asked.quality && *asked.quality != c->Quality.load()) {
      c->Quality = *asked.quality;
      c->ResetCodecs(-1);
    }
    if (asked.disableUIEffects) {
      c->DisableUIEffects = *asked.disableUIEffects;
      if (manager) *asked.disableUIEffects ? SC::DisableUIEffects() : SC::RestoreUIEffects();
    }
    if (asked.adjustResolution) {
      c->AdjustResolution = *asked.adjustResolution;
      if (manager) *asked.adjustResolution ? SC::ModifyDisplayModes() : SC::RestoreDisplayModes();
    }
    std::set<int32_t> wanted;
    std::vector<kelmark::rdc::utils::BufferPtr> failures;
    bool added = false;
    if (m.monitors) {
      wanted.insert(m.monitors->begin(), m.monitors->end());
      failures = impl.SetWantedMonitors(c, wanted, added);
      std::lock_guard<std::mutex> g(impl.frameLock);
      for (int32_t id : wanted) RequestFrame(id);
    }
    // A monitor newly wanted is captured at once, not at the capture's next tick (up to a
    // frame interval away): the viewer is waiting for its first picture. The interval and
    // the budget of changed frames stay; the ticks start from now.
    if (added) impl.PreparePictures(wanted, server.shared_from_this());
    if (added && manager) {
      auto timer = SC::MakeRateTimer(impl.frameRate);
      timer->Deadline = std::chrono::steady_clock::now();
      manager->SetFrameChangeInterval(timer);
    }
    auto reply = MakeCurrentSettings(*c, m.monitors ? &wanted : nullptr);
    if (reply) c->Send(reply);
    for (const auto& failure : failures) c->Send(failure);
  }

  void operator()(const proto::FrameAck& m) {
    if (auto codec = c->GetCodec(m.monitorId)) codec->OnFrameAck(m.frameNumber);
  }

  // A file the viewer offers; its content is asked for by the clipboard when needed. The
  // pushed transfer's stream is not this one and stays as it is.
  void operator()(const proto::FileStream& m) {
    if (auto clipboard = impl.Clipboard())
      clipboard->addFileStream(int32_t(c->GetSerialNumber()), int32_t(m.streamId), m.path,
                               m.path.empty() ? 0 : m.size, m.flag);
  }

  void operator()(const proto::FileStreamEnd& m) {
    std::lock_guard<std::mutex> g(impl.fileLock);
    // Only streams this host offered have a list; an unknown id adds nothing.
    if (auto it = impl.offered.find(int32_t(m.streamId)); it != impl.offered.end()) it->second.clear();
  }

  void operator()(const proto::FileContentRequest& m) {
    if (c->QueuedAnswerBytes.load() >= RDCServer::kMaxQueuedAnswerBytes) {
      static tarvik::Core::Logging::LogThrottle throttle;
      if (uint64_t held; throttle.Pass(held))
        TLOG.Warning("file content request refused: %llu bytes of answers wait for viewer %u (%llu more not logged)",
                     static_cast<unsigned long long>(c->QueuedAnswerBytes.load()), c->GetSerialNumber(),
                     static_cast<unsigned long long>(held));
      return;
    }
    const uint32_t length = std::min<uint32_t>(m.length, proto::kMaxFileContentAnswer);
    kelmark::rdc::utils::BufferPtr answer;
    {
      std::lock_guard<std::mutex> g(impl.fileLock);
      File::Ptr file;
      auto it = impl.offered.find(int32_t(m.streamId));
      if (it != impl.offered.end() && m.fileIndex < it->second.size()) file = it->second[m.fileIndex];
      answer = proto::MakeFileContent(proto::FileContentType, m.streamId, m.fileIndex, file, m.offset, length,
                                      answers.Take());
    }
    if (!answer) return;
    // Counted until sent, or dropped unsent by the loop; an answer's queue entry costs
    // memory too, so even an empty one counts for a share.
    const uint64_t size = answer->size() + RDCServer::kQueuedAnswerCost;
    auto counted = std::make_shared<CountedTicket>(c->QueuedAnswerBytes, size, c);
    impl.sender->Post([self = server.shared_from_this(), c = c, answer, counted] { c->Send(answer); });
  }

  void operator()(const proto::FileContent& m) {
    if (auto clipboard = impl.Clipboard())
      clipboard->deliverFileContent(int32_t(c->GetSerialNumber()), int32_t(m.streamId), int32_t(m.fileIndex),
                                    m.offset, m.data ? m.data->data() : nullptr, m.data ? m.data->size() : 0);
  }

  // Version bytes are applied by the message reader; type 100 and unknown bytes are skipped.
  void operator()(const proto::ReservedMessage&) {}
  void operator()(const proto::ProtocolVersion&) {}
  void operator()(const proto::UnknownType&) {}

  // The frame-changed callback serves still-image and raw viewers only: registered when
  // some connection uses such an encoding, empty when all use video.
  static void RegisterFrameChanged(RDCServer& server, RDCServer::Impl& impl,
                                   const std::shared_ptr<SC::ScreenCaptureConfiguration>& config);
};

void RDCServerReader::RegisterFrameChanged(RDCServer& server, RDCServer::Impl& impl,
                                           const std::shared_ptr<SC::ScreenCaptureConfiguration>& config) {
  bool stills = false;
  {
    std::lock_guard<std::mutex> g(impl.connectionLock);
    for (const auto& [c, stop] : impl.connections) {
      const int e = c->Encoding.load();
      stills = stills || !proto::IsVideoEncoding(e);
    }
  }
  if (!stills) {
    config->SetOnFrameChanged({});
    return;
  }
  std::weak_ptr<RDCServer> weak = server.weak_from_this();
  config->SetOnFrameChanged([weak](const SC::Image& image, const SC::Monitor& monitor, bool flag) {
    if (auto self = weak.lock()) self->ProcessFrameChanged(image, monitor, flag);
  });
}

void RDCServer::SetInputGate(InputGate gate) {
  std::lock_guard<std::mutex> g(impl_->gateLock);
  impl_->inputGate = std::move(gate);
}

bool RDCServer::InputAllowed(const RDCConnectionPtr& c) {
  InputGate gate;
  {
    std::lock_guard<std::mutex> g(impl_->gateLock);
    gate = impl_->inputGate;
  }
  const bool allowed = gate && gate(c->PeerNode);
  const uint32_t serial = c->GetSerialNumber();
  bool first;
  {
    std::lock_guard<std::mutex> g(impl_->gateLock);
    if (allowed) {
      impl_->refusedInput.erase(serial);
      return true;
    }
    // One entry per refused viewer; the table forgets them all past a bound.
    if (impl_->refusedInput.size() >= 1024) impl_->refusedInput.clear();
    first = impl_->refusedInput.insert(serial).second;
  }
  if (first) {
    TLOG.Warning("remote control refused: input of viewer %u dropped, control is not granted at this computer to node '%s'",
                 serial, c->PeerNode.c_str());
    ReleaseHeldInputLocked(c);
  }
  return false;
}

void RDCServer::RecheckInputGate() {
  for (const auto& [c, stop] : impl_->SnapshotConnections()) {
    std::lock_guard<std::mutex> g(impl_->inputLock);
    InputAllowed(c);
  }
}

void RDCServer::ReleaseHeldInput(const RDCConnectionPtr& c) {
  std::lock_guard<std::mutex> g(impl_->inputLock);
  ReleaseHeldInputLocked(c);
}

void RDCServer::ReleaseHeldInputLocked(const RDCConnectionPtr& c) {
  static constexpr uint16_t kBits[] = {0x01, 0x02, 0x04, 0x20, 0x40};
  for (auto& [usage, down] : c->PressedKeys)
    if (down) {
      down = false;
      InjectKeyboardEvent(false, uint8_t(usage), c->GetSerialNumber());
    }
  // Typing still waiting its turn goes with the viewer; releases of sent presses stay.
  DropQueuedKeys(c->GetSerialNumber());
  const uint16_t held = c->LastButtonMask.exchange(0);
  for (uint8_t b = 0; b < 5; ++b)
    if (held & kBits[b]) InjectMouseButton(0, b);
}

void RDCServer::NetworkWorker(RDCConnectionPtr connection, tarvik::IO::Transport::Ptr transport) {
  tarvik::Core::SetThreadName("rdc:host:" + (transport ? transport->GetName() : std::string()));
  const auto monitors = SC::GetMonitors();
  const uint8_t version = proto::ProtocolVersion2;
  connection->Send(&version, 1);
  auto list = proto::MakeMonitors(monitors);
  if (list && !list->empty() && !connection->Send(list)) {
    TLOG.Error("send monitors failed");
    TerminateConnection(connection);
    return;
  }
  kelmark::rdc::utils::BufferPtr pointer;
  {
    std::lock_guard<std::mutex> g(impl_->frameLock);
    pointer = impl_->lastPointerImage;
  }
  if (pointer && !pointer->empty() && !connection->Send(pointer)) {
    TLOG.Error("send pointer image failed");
    TerminateConnection(connection);
    return;
  }

  auto reader = proto::CreateViewerStreamReader();
  RDCServerReader handle{*this, *impl_, connection};
  while (transport && transport->IsConnected()) {
    proto::ViewerMessage message;
    if (kelmark::rdc::ReadViewerMessage(connection, transport, *reader, message) != proto::ReadStatus::Message) {
      // What was in the transport is lost while the others carry the session on: a push
      // under way is refused before the transport leaves the list, so that no reader of the
      // others finishes it first.
      if (connection->GetTransports().size() > 1) handle.TransportBroke();
      RemoveTransport(connection, transport);
      transport.reset();
      break;
    }
    std::visit(handle, message);
  }
  if (!connection->HasTransports())
    TerminateConnection(connection);
  else if (transport)
    handle.TransportBroke();  // a failed write dropped the transport first

}
