// The viewer session: launch, transports and their readers, monitors, pointer, errors,
// senders, shutdown and close. Frames are in RDCClientPipeline.cpp, clipboard and files in
// RDCClientFiles.cpp.
#include "rdc/session/RDCClientBackend.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <type_traits>
#include <variant>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/ThreadCheck.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Net/SSLSocket.h"
#include "hubmodule/shared/common/Net/TCP.h"
#include "rdc/codecs/RDCCodecFactory.h"
#include "rdc/connection/RDCMessageIO.h"
#include "rdc/protocol/Messages.h"
#include "rdc/protocol/PushLimits.h"
#include "rdc/protocol/Readers.h"
#include "rdc/session/ConnectionAccess.h"
#include "rdc/session/SessionInternal.h"

namespace proto = kelmark::rdc::protocol;
namespace conn = kelmark::rdc::session::conn;
using SL::Screen_Capture::Monitor;

namespace {

std::mutex g_defaultsLock;
RDCClientBackend::FrontendFactory g_defaultFrontendFactory;
RDCClientBackend::ClipboardFactory g_defaultClipboardFactory;

}  // namespace

void RDCClientBackend::SetDefaultFrontendFactory(FrontendFactory factory) {
  std::lock_guard<std::mutex> lock(g_defaultsLock);
  g_defaultFrontendFactory = std::move(factory);
}

void RDCClientBackend::SetDefaultClipboardFactory(ClipboardFactory factory) {
  std::lock_guard<std::mutex> lock(g_defaultsLock);
  g_defaultClipboardFactory = std::move(factory);
}

RDCClientBackendPtr CreateRDCClientBackend(RDCClientBackend::Options options) {
  return std::make_shared<RDCClientBackend>(std::move(options));
}

RDCClientBackend::RDCClientBackend() : RDCClientBackend(Options{}) {}

RDCClientBackend::RDCClientBackend(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->decoder = tarvik::Core::WorkLoop::Create("decoder");
  impl_->renderer = tarvik::Core::WorkLoop::Create("renderer");
  impl_->remover = tarvik::Core::WorkLoop::Create("files");
  impl_->monitorTable = std::make_shared<proto::MonitorTable>();
  {
    std::lock_guard<std::mutex> lock(g_defaultsLock);
    if (!impl_->options.makeFrontend) impl_->options.makeFrontend = g_defaultFrontendFactory;
    if (!impl_->options.makeClipboard) impl_->options.makeClipboard = g_defaultClipboardFactory;
  }
  if (impl_->options.watchdogMs == 0) impl_->options.watchdogMs = 5000;
  // Each session's transfers have a folder of their own: the stream ids are the host's, and
  // two sessions (two hosts) name the same ones. The host side keeps its own under "host".
  static std::atomic<uint32_t> sessions{0};
  const std::string root =
      impl_->options.receivedFilesRoot.empty() ? ReceivedFilesRoot() : impl_->options.receivedFilesRoot;
  if (!root.empty()) impl_->receivedRoot = root + "/viewer/" + std::to_string(++sessions);
}

RDCClientBackend::~RDCClientBackend() {
  Close();
  impl_.reset();
  // The session's frames and codec buffers are free now: give the allocator's free pages
  // back to the system, or each new session grows the arenas a little more (a few
  // milliseconds, once per session).
  ::malloc_trim(0);
}

uint64_t RDCClientBackend::DecodesInFlight() const { return impl_->decodesInFlight.load(); }
uint64_t RDCClientBackend::RendersInFlight() const { return impl_->rendersInFlight.load(); }
size_t RDCClientBackend::WatchdogCount() {
  VN_CHECK_THREAD(!impl_->decoder->IsLoopThread(), "any thread but the decoder loop");
  size_t count = 0;
  impl_->decoder->PostAndWait([this, &count] { count = impl_->watchdogIds.size(); });
  return count;
}

bool RDCClientBackend::HasPictureMemory(int32_t monitorId, size_t bytes) {
  VN_CHECK_THREAD(!impl_->decoder->IsLoopThread(), "any thread but the decoder loop");
  bool ready = false;
  impl_->decoder->PostAndWait([this, monitorId, bytes, &ready] {
    auto it = impl_->decodedPixels.find(monitorId);
    ready = it != impl_->decodedPixels.end() && it->second.HasFree(bytes);
  });
  return ready;
}

RDCConnectionPtr RDCClientBackend::GetConnection() {
  std::lock_guard<std::mutex> lock(impl_->connectionLock);
  return impl_->connection;
}

bool RDCClientBackend::Launch(proto::EncodingType encoding, int quality, bool grayscale, int /*frameRate*/,
                              on_monitor_changed_f onMonitorChanged, on_disconnected_f onDisconnected) {
  std::lock_guard<std::mutex> launch(impl_->launchLock);
  {
    std::lock_guard<std::mutex> lock(impl_->connectionLock);
    if (impl_->clipboard || impl_->connection) {
      TLOG.Warning("already launched");
      return true;
    }
  }
  impl_->decoder->Start(1);
  impl_->renderer->Start(1);
  impl_->remover->Start(1);

  std::shared_ptr<RDCClipboardPort> clipboard;
  if (impl_->options.makeClipboard) {
    std::weak_ptr<RDCClientBackend> weak = weak_from_this();
    RDCClipboardCallbacks cb;
    cb.onText = [weak](const std::string& text) {
      if (auto self = weak.lock())
        if (!self->SendClipboardChanged(text)) TLOG.Warning("SendClipboardChanged(text) failed");
    };
    cb.onImage = [weak](const SL::Clipboard_Lite::Image& image) {
      if (auto self = weak.lock())
        if (!self->SendClipboardChanged(image)) TLOG.Warning("SendClipboardChanged(image) failed");
    };
    cb.onFiles = [weak](int32_t id, const std::vector<SL::Clipboard_Lite::File::Ptr>& files) {
      if (auto self = weak.lock())
        if (!self->SendClipboardChanged(id, files)) TLOG.Warning("SendClipboardChanged(files) failed");
    };
    cb.onFileStream = [weak](int32_t id, const SL::Clipboard_Lite::File::Ptr& file) {
      if (auto self = weak.lock())
        if (!self->SendFileStream(id, file, 0)) TLOG.Warning("SendFileStream failed");
    };
    cb.onFileStreamEnd = [weak](int32_t id) {
      if (auto self = weak.lock())
        if (!self->SendFileStreamEnd(id)) TLOG.Warning("SendFileStreamEnd failed");
    };
    cb.onFileContent = [weak](int32_t serial, int32_t id, int32_t index, uint64_t offset, size_t length) {
      auto self = weak.lock();
      if (!self || self->SendFileContentRequest(id, index, offset, static_cast<uint32_t>(length))) return;
      TLOG.Warning("SendFileContentRequest(%d, %d) failed", id, index);
      // No answer can come to a request that never left: the read ends now, as on an empty
      // answer, rather than at its time-out.
      if (auto clipboard = self->GetClipboard()) clipboard->deliverFileContent(serial, id, index, offset, nullptr, 0);
    };
    clipboard = impl_->options.makeClipboard(cb);
  }

  auto connection = std::make_shared<RDCConnection>();
  conn::ApplyLaunchSettings(*connection, encoding, quality, grayscale);

  std::lock_guard<std::mutex> lock(impl_->connectionLock);
  impl_->clipboard = std::move(clipboard);
  impl_->connection = std::move(connection);
  impl_->onMonitorChanged = std::move(onMonitorChanged);
  impl_->onDisconnected = std::move(onDisconnected);
  return true;
}

bool RDCClientBackend::Launch(const std::string& host, const std::string& port, proto::EncodingType encoding,
                              int quality, bool grayscale, int frameRate, on_monitor_changed_f onMonitorChanged,
                              on_disconnected_f onDisconnected) {
  {
    std::lock_guard<std::mutex> lock(impl_->connectionLock);
    if (impl_->clipboard || impl_->connection) {
      TLOG.Warning("already launched");
      return true;
    }
  }
  auto self = shared_from_this();
  std::thread([self, host, port, encoding, quality, grayscale, frameRate, onMonitorChanged, onDisconnected] {
    tarvik::Core::SetThreadName("rdc:connect");
    auto connector = tarvik::Net::CreateTCPConnector(2);  // directly only
    tarvik::Core::Semaphore::Handle done = nullptr;
    tarvik::Core::Semaphore::Create(done);
    int socket = 0;
    std::string peer;
    const bool started = connector->Connect(host, port, [&](int s, const std::string& address) {
      socket = s;
      peer = address;
      tarvik::Core::Semaphore::Post(done);
    });
    if (started) tarvik::Core::Semaphore::Wait(done);
    connector->Terminate();
    tarvik::Core::Semaphore::Destroy(done);
    if (socket < 1) {
      TLOG.Error("cannot connect to %s:%s", host.c_str(), port.c_str());
      return;
    }
    auto transport = tarvik::Net::CreateSSLTransport(peer, socket, tarvik::SSL::CreateContextDH(-1), false);
    if (!transport) {
      TLOG.Error("TLS with %s failed", peer.c_str());
      ::close(socket);
      return;
    }
    self->Launch(encoding, quality, grayscale, frameRate, onMonitorChanged, onDisconnected);
    self->AddTransport(transport, 5);
  }).detach();
  return true;
}

void RDCClientBackend::AddTransport(const tarvik::IO::Transport::Ptr& transport, int priority) {
  RDCConnectionPtr connection = GetConnection();
  if (!connection || !transport) return;
  connection->AddTransport(transport, priority);
  {
    std::lock_guard<std::mutex> lock(impl_->launchLock);
    auto it = impl_->readers.find(transport);
    if (it != impl_->readers.end()) {
      // A transport handed over again: its first reader still serves it, or has ended
      // because the transport failed; a failed transport gets no second reader and stays
      // out of the list.
      TLOG.Debug("transport %s already has a reader", transport->GetName().c_str());
      if (!transport->IsConnected()) connection->RemoveTransport(transport);
    } else {
      auto self = shared_from_this();
      impl_->readers.emplace(transport, std::thread([self, transport] { self->NetworkWorker(transport); }));
    }
  }
  RequestWholeFrames();
}

void RDCClientBackend::RequestWholeFrames(std::optional<int32_t> except) {
  for (auto& [id, frontend] : CopyFrontends()) {
    (void)frontend;
    if (id != except) SendFrameUpdateRequest(false, id, 0, 0, 0, 0);
  }
}

void RDCClientBackend::RemoveTransport(const tarvik::IO::Transport::Ptr& transport) {
  if (!transport) return;
  // Out of the list first, so that its reader, woken by the termination, sees whether a
  // transport remains.
  if (RDCConnectionPtr connection = GetConnection()) connection->RemoveTransport(transport);
  transport->Terminate();
}

void RDCClientBackend::CloseTransports() {
  if (RDCConnectionPtr connection = GetConnection()) connection->CloseTransports();
}

bool RDCClientBackend::SendBuffer(const RDCConnectionPtr& connection, const kelmark::rdc::utils::BufferPtr& message,
                                  bool countAsPriority) {
  if (!connection || !message || !connection->HasTransports()) return false;
  if (countAsPriority) impl_->sendsInProgress.fetch_add(1);
  const bool sent = connection->Send(message->data(), message->size());
  if (countAsPriority) impl_->sendsInProgress.fetch_sub(1);
  return sent;
}

bool RDCClientBackend::SendKeyboardEvent(uint32_t usage, bool down) {
  RDCConnectionPtr connection = GetConnection();
  if (!connection || conn::KeyboardDisabled(*connection)) return false;
  return SendBuffer(connection, proto::MakeKeyboardEvent(usage, down), false);
}

bool RDCClientBackend::SendMouseEvent(int16_t x, int16_t y, uint16_t buttons) {
  RDCConnectionPtr connection = GetConnection();
  if (!connection || conn::PointerDisabled(*connection)) return false;
  return SendBuffer(connection, proto::MakeMouseEvent(x, y, buttons), true);
}

bool RDCClientBackend::SendFrameUpdateRequest(bool incremental, int32_t monitorId, uint16_t x, uint16_t y,
                                              uint16_t width, uint16_t height) {
  return SendBuffer(GetConnection(), proto::MakeFrameUpdateRequest(incremental, monitorId, x, y, width, height),
                    false);
}

bool RDCClientBackend::SendSettings(const proto::StreamSettings& settings, const std::set<int32_t>* monitors) {
  RDCConnectionPtr connection = GetConnection();
  proto::StreamSettings wire = settings;
  if (!wire.pointerRate) wire.pointerRate = wire.frameRate;  // the pointer follows the frames
  const bool sent = SendBuffer(connection, proto::MakeSettings(proto::SettingsType, wire, monitors), false);
  if (sent && monitors)
    for (int32_t id : *monitors) SendFrameUpdateRequest(false, id, 0, 0, 0, 0);
  return sent;
}

RDCClientFrontendPtr RDCClientBackend::FindFrontend(int32_t monitorId) {
  std::lock_guard<std::mutex> lock(impl_->frontendLock);
  auto it = impl_->frontends.find(monitorId);
  return it == impl_->frontends.end() ? nullptr : it->second;
}

std::map<int32_t, RDCClientFrontendPtr> RDCClientBackend::CopyFrontends() {
  std::lock_guard<std::mutex> lock(impl_->frontendLock);
  return impl_->frontends;
}

std::vector<RDCClientFrontendPtr> RDCClientBackend::GetFrontends() {
  std::vector<RDCClientFrontendPtr> out;
  for (auto& [id, fe] : CopyFrontends()) out.push_back(fe);
  return out;
}

// ---- the reader ----

void RDCClientBackend::NetworkWorker(tarvik::IO::Transport::Ptr transport) {
  tarvik::Core::SetThreadName("rdc:reader");
  RDCConnectionPtr connection = GetConnection();
  if (!connection) return;
  const uint8_t version = proto::ProtocolVersion2;
  connection->Send(&version, 1);

  if (transport) {
    auto reader = proto::CreateHostStreamReader(proto::DefaultLimits(), impl_->monitorTable);
    std::map<int32_t, uint32_t> acks;
    proto::FrameRectSink sink = [this, &connection, &acks](proto::FrameRect&& rect) {
      OnFrameRect(connection, acks, std::move(rect));
    };
    while (transport->IsConnected()) {
      proto::HostMessage message;
      acks.clear();
      // A refused message closes the whole connection: the stream can no longer be trusted.
      if (kelmark::rdc::ReadHostMessage(connection, transport, *reader, message, sink) != proto::ReadStatus::Message)
        break;
      HandleMessage(connection, message, acks);
    }
  }

  // A transport whose read failed leaves the connection at once, as on the host side:
  // nothing more is sent into it and the others carry the session on. (One that a failed
  // write, the hub module or a shutdown removed is no longer listed.)
  const bool failed = transport && connection->RemoveTransport(transport);
  if (failed) transport->Terminate();
  RDCConnectionPtr current = GetConnection();
  if (!current) return;
  if (!current->HasTransports()) {
    Shutdown();
    return;
  }
  // Whoever removed it, what the host had put into the transport is lost with it: it may
  // have ended in the middle of an update, so every monitor's whole picture comes again over
  // the others.
  TLOG.Warning("transport %s %s; the session goes on over the others", transport->GetName().c_str(),
               failed ? "failed" : "was removed");
  RequestWholeFrames();
  // And in the middle of a pushed file: chunks the host had sent into it are lost, so what
  // follows over the others would make a file with a hole that looks whole.
  std::optional<int32_t> cut;
  {
    std::lock_guard<std::mutex> lock(impl_->fileLock);
    if (!impl_->pushed.refused && !conn::ReceivedFiles(*current).empty()) {
      cut = conn::CurrentStream(*current);
      if (cut) RefusePushLocked(current, *cut);
    }
  }
  if (cut) TellPushRefused(*cut, proto::kPushCutReason);
}

// Reader thread. One handler per host message type, with no catch-all: a new message type
// does not compile until it is decided here what the viewer does with it.
void RDCClientBackend::HandleMessage(const RDCConnectionPtr& connection, proto::HostMessage& message,
                                     std::map<int32_t, uint32_t>& acks) {
  struct Handler {
    RDCClientBackend& self;
    const RDCConnectionPtr& connection;
    std::map<int32_t, uint32_t>& acks;

    // The rectangles went to the pipeline while they were read; what is left is the answer.
    void operator()(proto::FrameUpdate&) { self.SendFrameAcks(connection, acks); }
    void operator()(proto::ClipboardText& m) {
      if (!m.text.empty()) self.SetClipboardText(m.text);
    }
    void operator()(proto::ClipboardImage& m) { self.OnClipboardImage(m); }
    void operator()(proto::Monitors& m) { self.OnMonitors(m); }
    void operator()(proto::PointerPosition& m) { self.OnPointerPosition(m.x, m.y); }
    void operator()(proto::PointerImage& m) {
      if (!m.pixels || m.width <= 0 || m.height <= 0) return;
      RDCImage image;
      image.Width = m.width;
      image.Height = m.height;
      image.Pixels = m.pixels;
      self.OnPointerImage(image, m.hotX, m.hotY);
    }
    void operator()(proto::FileHeader& m) { self.OnFileHeader(connection, m); }
    void operator()(proto::FileChunk& m) { self.OnFileChunk(connection, m); }
    void operator()(proto::Settings& m) {
      conn::ApplyHostSettings(*connection, m.stream);
      if (m.monitors) connection->SetMonitors(std::set<int32_t>(m.monitors->begin(), m.monitors->end()));
    }
    void operator()(proto::CaptureFailed& m) { self.OnCaptureFailed(m.monitorId, static_cast<int>(m.code)); }
    void operator()(proto::FileStream& m) { self.OnFileStream(connection, m); }
    void operator()(proto::FileStreamEnd& m) {
      std::lock_guard<std::mutex> lock(self.impl_->fileLock);
      auto it = self.impl_->offeredFiles.find(static_cast<int32_t>(m.streamId));
      if (it != self.impl_->offeredFiles.end()) it->second.clear();
    }
    void operator()(proto::FileContentRequest& m) { self.OnFileContentRequest(connection, m); }
    void operator()(proto::FileContent& m) {
      std::shared_ptr<RDCClipboardPort> clipboard;
      {
        std::lock_guard<std::mutex> lock(self.impl_->connectionLock);
        clipboard = self.impl_->clipboard;
      }
      if (clipboard)
        clipboard->deliverFileContent(static_cast<int32_t>(conn::Serial(*connection)),
                                      static_cast<int32_t>(m.streamId), static_cast<int32_t>(m.fileIndex), m.offset,
                                      m.data ? m.data->data() : nullptr, m.data ? m.data->size() : 0);
    }
    // Read and ignored: the viewer has no colour map and no bell, and the version byte, the
    // reserved type and unknown bytes carry nothing for it.
    void operator()(proto::SetColourMapEntries&) {}
    void operator()(proto::Bell&) {}
    void operator()(proto::ReservedMessage&) {}
    void operator()(proto::ProtocolVersion&) {}
    void operator()(proto::UnknownType&) {}
  };
  std::visit(Handler{*this, connection, acks}, message);
}

void RDCClientBackend::OnClipboardImage(const proto::ClipboardImage& m) {
  if (!m.data || m.data->empty()) return;
  SL::Clipboard_Lite::Image image;
  image.width = m.width;
  image.height = m.height;
  image.bytesPerPixel = m.bytesPerPixel;
  const uint64_t bytes = uint64_t{m.width} * m.height * m.bytesPerPixel;
  if (bytes == 0 || bytes > proto::DefaultLimits().clipboardImageBytes) return;
  if (m.encoding == proto::Raw) {
    if (m.data->size() != bytes) return;
    image.data = std::shared_ptr<unsigned char[]>(new unsigned char[bytes]);
    std::memcpy(image.data.get(), m.data->data(), bytes);
  } else if (m.encoding == proto::JPEG) {
    if (m.bytesPerPixel != 4) return;
    auto codec = CreateRDCCodec(proto::JPEG, 0, 100, false);
    if (!codec) return;
    image.data = std::shared_ptr<unsigned char[]>(new unsigned char[bytes]);
    if (!codec->DecodeRect(m.data->data(), m.data->size(), image.data.get(), bytes, m.width, m.height)) return;
  } else {
    return;
  }
  SetClipboardImage(image);
}

// ---- monitors, pointer, errors ----

void RDCClientBackend::OnMonitors(const proto::Monitors& m) {
  std::set<int32_t> listed;
  size_t opened = 0;
  for (const Monitor& monitor : m.monitors) {
    if (opened == kMaxMonitorWindows) {
      TLOG.Warning("host lists %zu monitors; showing the first %zu", m.monitors.size(), kMaxMonitorWindows);
      break;
    }
    ++opened;
    listed.insert(monitor.Id);
    AddMonitor(monitor);
    // A listed monitor's deadline runs from now: a host that never sends it a picture, not
    // even an update, is reported as well.
    auto self = shared_from_this();
    impl_->decoder->Post([self, id = monitor.Id, w = monitor.Width, h = monitor.Height] {
      self->ArmWatchdog(id, false);
      self->PreparePicture(id, w, h);
    });
  }
  // The pictures of monitors the list no longer names go (a host may name new ids each time).
  impl_->decoder->Post([self = shared_from_this()] { self->ForgetPictures(); });
  std::vector<RDCClientFrontendPtr> gone;
  {
    std::lock_guard<std::mutex> lock(impl_->frontendLock);
    for (auto& [id, fe] : impl_->frontends)
      if (!listed.count(id)) gone.push_back(fe);
  }
  on_monitor_changed_f callback = MonitorCallback();
  for (auto& fe : gone) {
    fe->Hide();
    if (callback) callback(SL::Screen_Capture::MonitorWithId(fe->GetMonitorId()), false, 0);
  }
}

RDCClientBackend::on_monitor_changed_f RDCClientBackend::MonitorCallback() {
  std::lock_guard<std::mutex> lock(impl_->connectionLock);
  return impl_->onMonitorChanged;
}

void RDCClientBackend::AddMonitor(const Monitor& monitor) {
  if (!GetConnection()) return;
  RDCClientFrontendPtr frontend;
  bool stopWaiting = false;
  {
    std::lock_guard<std::mutex> lock(impl_->frontendLock);
    auto it = impl_->frontends.find(monitor.Id);
    if (it != impl_->frontends.end()) {
      frontend = it->second;
    } else if (impl_->frontends.size() >= kMaxMonitorWindows) {
      // Monitors a host listed before keep their (hidden) windows: bound them all together.
      TLOG.Warning("already %zu monitor windows; monitor %d gets none", impl_->frontends.size(), monitor.Id);
      return;
    } else if (impl_->options.makeFrontend) {
      frontend = impl_->options.makeFrontend(monitor.Id, shared_from_this());
      if (frontend) impl_->frontends[monitor.Id] = frontend;
    }
    stopWaiting = !impl_->frontendsWait;
  }
  if (!frontend) {
    TLOG.Error("no front end for monitor %d", monitor.Id);
    return;
  }
  if (stopWaiting) frontend->StopWaiting();  // the session is shutting down
  frontend->OnMonitorChanged(monitor);
  if (on_monitor_changed_f callback = MonitorCallback()) callback(monitor, frontend->HasWindow(), 0);
}

void RDCClientBackend::OnPointerPosition(int x, int y) {
  RDCClientFrontendPtr target;
  for (auto& [id, fe] : CopyFrontends()) {
    if (fe->GetMonitorRect().Contains(x, y)) {
      target = fe;
      break;
    }
  }
  if (target) target->OnCursorPosition(x, y);
}

void RDCClientBackend::OnPointerImage(const RDCImage& image, uint16_t hotX, uint16_t hotY) {
  for (auto& [id, fe] : CopyFrontends()) fe->OnCursorImage(image, hotX, hotY);
}

void RDCClientBackend::ReportError(int32_t monitorId, int code) {
  RDCClientFrontendPtr frontend = FindFrontend(monitorId);
  if (!frontend) return;
  frontend->OnError(code);
  if (on_monitor_changed_f callback = MonitorCallback())
    callback(SL::Screen_Capture::MonitorWithId(frontend->GetMonitorId()), frontend->HasWindow(),
             static_cast<uint32_t>(code));
}

void RDCClientBackend::OnWindowClosed(int32_t monitorId) {
  TLOG.Debug("window for monitor %d closed", monitorId);
  RDCClientFrontendPtr removed;
  size_t remaining = 0;
  {
    std::lock_guard<std::mutex> lock(impl_->frontendLock);
    auto it = impl_->frontends.find(monitorId);
    if (it != impl_->frontends.end()) {
      removed = it->second;
      impl_->frontends.erase(it);
    }
    remaining = impl_->frontends.size();
  }
  if (on_monitor_changed_f callback = MonitorCallback())
    callback(SL::Screen_Capture::MonitorWithId(monitorId), false, 0);
  if (remaining == 0) Close();
  if (removed) removed->OnOperationFinished();
}

void RDCClientBackend::OnWindowHidden(int32_t monitorId) {
  TLOG.Debug("window for monitor %d closed", monitorId);
  RDCClientFrontendPtr frontend = FindFrontend(monitorId);
  on_monitor_changed_f callback = MonitorCallback();
  if (frontend && callback && GetConnection())
    callback(SL::Screen_Capture::MonitorWithId(frontend->GetMonitorId()), frontend->HasWindow(), 0);
}

bool RDCClientBackend::IsMouseTracking() {
  for (auto& [id, fe] : CopyFrontends())
    if (fe->IsMouseTracking()) return true;
  return false;
}

bool RDCClientBackend::ScreenToRemotePoint(RDCPoint screen, RDCPoint& out) {
  for (auto& [id, fe] : CopyFrontends()) {
    RDCRect image, visible;
    if (!fe->GetScreenRects(image, visible)) continue;
    if (!visible.Contains(screen.X, screen.Y)) continue;
    if (image.Width <= 0 || image.Height <= 0) continue;
    const RDCRect monitor = fe->GetMonitorRect();
    const RDCPoint view = fe->ScreenToView(screen);
    const float r = static_cast<float>(monitor.Width) / static_cast<float>(image.Width);
    const float s = static_cast<float>(monitor.Height) / static_cast<float>(image.Height);
    out.X = monitor.X + static_cast<int32_t>(static_cast<float>(view.X) * r);
    out.Y = monitor.Y + static_cast<int32_t>(static_cast<float>(view.Y) * s);
    return true;
  }
  return false;
}

// ---- shutdown and close ----

void RDCClientBackend::Shutdown() {
  TLOG.Debug("disconnected from server");
  // First of all no front end waits for the main thread any more: this thread may be one
  // that the main thread waits for (the hub module's, or the main thread itself), and the
  // readers and loops joined below may be waiting there.
  std::map<int32_t, RDCClientFrontendPtr> frontends;
  {
    std::lock_guard<std::mutex> lock(impl_->frontendLock);
    impl_->frontendsWait = false;
    frontends = impl_->frontends;
  }
  for (auto& [id, fe] : frontends) fe->StopWaiting();
  frontends.clear();
  {
    std::shared_ptr<RDCClipboardPort> clipboard;
    {
      std::lock_guard<std::mutex> lock(impl_->connectionLock);
      clipboard.swap(impl_->clipboard);
    }
  }  // clipboard watching stops when the last reference goes

  std::unique_ptr<std::thread> push;
  {
    std::lock_guard<std::mutex> lock(impl_->fileLock);
    push.swap(impl_->pushThread);
  }
  if (push) {
    impl_->pushStop.store(true);
    if (push->get_id() == std::this_thread::get_id())
      push->detach();
    else if (push->joinable())
      push->join();
  }

  impl_->decoder->Terminate(true);
  impl_->renderer->Terminate(true);
  // The in-flight counts settle to 0 by themselves: every dropped job releases its token.

  // The disconnect callback goes with the connection: when a reader that found no transport
  // left and the hub module shut down at the same time, only the one that took the
  // connection calls it, and it is never lost to the other.
  RDCConnectionPtr connection;
  on_disconnected_f disconnected;
  {
    std::lock_guard<std::mutex> lock(impl_->connectionLock);
    connection.swap(impl_->connection);
    if (connection) disconnected.swap(impl_->onDisconnected);
  }
  std::map<tarvik::IO::Transport::Ptr, std::thread> readers;
  {
    std::lock_guard<std::mutex> lock(impl_->launchLock);
    readers.swap(impl_->readers);
  }
  if (connection) connection->CloseTransports();
  for (auto& [transport, thread] : readers) {
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else if (thread.joinable())
      thread.join();
  }
  // Once no reader writes any more: one still taking in a chunk would make its file again.
  if (connection) {
    std::optional<int32_t> stream;
    {
      std::lock_guard<std::mutex> lock(impl_->fileLock);
      stream = conn::CurrentStream(*connection);
    }
    if (stream) {
      std::error_code ec;
      std::filesystem::remove_all(ReceivedFolder(*stream), ec);
    }
    // The session's own folder goes once empty (a removal handed over may still be under way:
    // its last step takes the folder then).
    std::error_code ec;
    if (!impl_->receivedRoot.empty()) std::filesystem::remove(impl_->receivedRoot, ec);
  }
  // Removals already handed over still run; later ones run on their reader.
  impl_->remover->Terminate(false);
  for (auto& [id, fe] : CopyFrontends()) {
    ReportError(id, 57);
    fe->OnOperationFinished();
  }
  if (connection && disconnected) disconnected();
}

void RDCClientBackend::Close() {
  Shutdown();
  for (;;) {
    RDCClientFrontendPtr frontend;
    {
      std::lock_guard<std::mutex> lock(impl_->frontendLock);
      if (impl_->frontends.empty()) break;
      auto it = impl_->frontends.begin();
      frontend = it->second;
      impl_->frontends.erase(it);
    }
    frontend->OnOperationFinished();
    frontend->Close();
  }
}
