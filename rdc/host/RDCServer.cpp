// The host session core: connections and their transports, the monitor list, broadcasts
// and the orderly stop.
#include "rdc/host/RDCServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "platform/x11/CaptureKit.h"
#include "rdc/host/InputInjection.h"
#include "rdc/host/RDCServerImpl.h"
#include "rdc/protocol/Messages.h"

namespace proto = kelmark::rdc::protocol;
namespace SC = SL::Screen_Capture;
namespace fs = std::filesystem;

std::string RDCServer::ReceivedFilesRoot() { return SL::Clipboard_Lite::ReceivedFilesRoot(); }

// The viewer side keeps its sessions' folders under the same root (in "viewer"), and the
// virtual drive keeps its tree there: the host's folders are all in one subfolder that
// neither uses, so a viewer of this computer cannot name, overwrite or remove theirs.
std::string HostFilesRoot() {
  std::string root = RDCServer::ReceivedFilesRoot();
  return root.empty() ? root : root + "/host";
}

std::string RDCServer::PushedFilesFolder(uint32_t serial) {
  std::string host = HostFilesRoot();
  return host.empty() ? host : host + "/" + std::to_string(serial);
}

std::string HostStreamFolder(uint32_t serial, int32_t streamId) {
  std::string folder = RDCServer::PushedFilesFolder(serial);
  return folder.empty() ? folder : folder + "/" + std::to_string(uint32_t(streamId));
}

void RemoveFolder(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove_all(path, ec);  // does not follow links inside the folder
}

kelmark::rdc::utils::BufferPtr MakeCurrentSettings(const RDCConnection& c, const std::set<int32_t>* monitors) {
  proto::StreamSettings now;
  now.frameRate = now.pointerRate = static_cast<uint8_t>(c.FrameRate.load());
  now.quality = static_cast<uint8_t>(c.Quality.load());
  now.disableUIEffects = c.DisableUIEffects.load();
  now.adjustResolution = c.AdjustResolution.load();
  now.encoding = c.Encoding.load();
  return proto::MakeSettings(proto::SettingsType, now, monitors);
}

void RDCServer::RemoveFolderLater(const std::string& path) {
  if (path.empty()) return;
  if (impl_->removalsInFlight.load() < 4) {
    auto ticket = std::make_shared<CountedTicket>(impl_->removalsInFlight);
    if (impl_->remover->Post([ticket, path] { RemoveFolder(path); })) return;
  }
  RemoveFolder(path);
}

std::shared_ptr<RDCServer> RDCServer::Instance() {
  // Kept until the process ends: readers and loops may still hold it at exit.
  static auto* server = new std::shared_ptr<RDCServer>(Create());
  return *server;
}

std::shared_ptr<RDCServer> RDCServer::Create(ClipboardFactory clipboardFactory) {
  return std::make_shared<RDCServer>(std::move(clipboardFactory));
}

RDCServer::RDCServer(ClipboardFactory clipboardFactory) : impl_(std::make_unique<Impl>()) {
  impl_->clipboardFactory = std::move(clipboardFactory);
  impl_->remover->Start(1);
  // The monitor list comes from the capture kit even when capture never starts.
  if (!SC::GetKit()) SC::SetKit(platform::x11::CreateX11CaptureKit());
}

RDCServer::~RDCServer() { Stop(); }

RDCConnectionPtr RDCServer::AttachConnection(OnStop onStop, const std::string& peerNode) {
  auto connection = CreateRDCConnection();
  connection->PeerNode = peerNode;
  connection->FrameRate = impl_->frameRate.load();
  connection->Encoding = impl_->encoding.load();
  connection->Quality = impl_->quality.load();
  connection->JpegGrayscale = impl_->jpegGrayscale.load();
  {
    std::lock_guard<std::mutex> g(impl_->connectionLock);
    impl_->connections.emplace(connection, std::move(onStop));
  }
  std::lock_guard<std::mutex> g(impl_->connectionLock);
  if (impl_->captureManager) impl_->captureManager->Resume();
  return connection;
}

void RDCServer::StartConnection(const RDCConnectionPtr& connection, const tarvik::IO::Transport::Ptr& transport,
                                int priority) {
  {
    std::lock_guard<std::mutex> g(impl_->connectionLock);
    if (!impl_->connections.count(connection)) return;
  }
  connection->AddTransport(transport, priority);
  std::lock_guard<std::mutex> g(impl_->workerLock);
  impl_->ReapWorkers();
  auto& worker = impl_->workers.emplace_back();
  worker.thread = std::thread([self = shared_from_this(), connection, transport, &worker]() mutable {
    // The connection and transport go when the reader returns, before it counts as ended.
    self->NetworkWorker(std::move(connection), std::move(transport));
    std::lock_guard<std::mutex> g(self->impl_->workerLock);
    worker.ended = true;
    self->impl_->workerEnded.notify_all();
  });
}

void RDCServer::RemoveTransport(const RDCConnectionPtr& connection, const tarvik::IO::Transport::Ptr& transport) {
  connection->RemoveTransport(transport);
  if (transport) transport->Terminate();
}

void RDCServer::TerminateConnection(const RDCConnectionPtr& connection) {
  TLOG.Info("client disconnected");
  connection->CloseTransports();
  if (auto clipboard = impl_->Clipboard())
    clipboard->deliverFileContent(int32_t(connection->GetSerialNumber()), -1, -1, ~0ull, nullptr, 0);
  OnStop onStop;
  {
    std::lock_guard<std::mutex> g(impl_->connectionLock);
    auto it = impl_->connections.find(connection);
    if (it != impl_->connections.end()) {
      onStop = std::move(it->second);
      impl_->connections.erase(it);
    }
    if (impl_->captureManager) {
      if (impl_->connections.empty()) {
        impl_->captureManager->Pause();
        std::lock_guard<std::mutex> f(impl_->failLock);
        impl_->failing.clear();  // the kit reports them again after resuming
      }
      bool anyEffects = false, anyResolution = false;
      for (const auto& [c, stop] : impl_->connections) {
        anyEffects = anyEffects || c->DisableUIEffects;
        anyResolution = anyResolution || c->AdjustResolution;
      }
      if (!anyEffects) SC::RestoreUIEffects();
      if (!anyResolution) SC::RestoreDisplayModes();
    }
  }
  // Also when another reader ended the connection first: a press this reader applied
  // meanwhile is let go here.
  ReleaseHeldInput(connection);
  {
    // Regions gathered for it would otherwise keep the ended connection and its codecs.
    std::lock_guard<std::mutex> g(impl_->frameLock);
    impl_->prepared.erase(connection);
  }
  if (onStop) onStop();
  // The transports are closed: a reader still applying a file header sees that under the
  // file lock and writes nothing more, so the folder stays gone.
  Impl::PushedTransfer ended;
  {
    std::lock_guard<std::mutex> g(impl_->fileLock);
    if (auto it = impl_->pushed.find(connection->GetSerialNumber()); it != impl_->pushed.end()) {
      ended = std::move(it->second);
      impl_->pushed.erase(it);
    }
  }
  for (auto& f : ended.files)
    if (f) f->Close();
  RemoveFolder(PushedFilesFolder(connection->GetSerialNumber()));
}

void RDCServer::SetPushLimits(const kelmark::rdc::protocol::PushLimits& limits) {
  std::lock_guard<std::mutex> g(impl_->fileLock);
  impl_->pushLimits = limits;
}

void RDCServer::UpdateMonitors(const std::vector<SC::Monitor>& list) {
  std::map<int32_t, SC::Monitor> fresh;
  for (const auto& m : list) fresh.emplace(m.Id, m);
  bool changed;
  {
    std::lock_guard<std::mutex> g(impl_->monitorLock);
    changed = fresh.size() != impl_->monitors.size();
    for (auto it = fresh.begin(); !changed && it != fresh.end(); ++it) {
      auto old = impl_->monitors.find(it->first);
      changed = old == impl_->monitors.end() || std::memcmp(&old->second, &it->second, sizeof(SC::Monitor)) != 0;
    }
    impl_->monitors = std::move(fresh);
  }
  {
    // A monitor that is gone delivers no frame that would end its failure.
    std::lock_guard<std::mutex> g(impl_->failLock);
    for (auto it = impl_->failing.begin(); it != impl_->failing.end();) {
      const int32_t id = it->first;
      const bool listed = std::any_of(list.begin(), list.end(), [id](const SC::Monitor& m) { return m.Id == id; });
      it = listed ? std::next(it) : impl_->failing.erase(it);
    }
  }
  if (!changed) return;
  if (auto message = proto::MakeMonitors(list)) BroadcastMessage(message, AnyViewer(), true);
}

void RDCServer::BroadcastMessage(const kelmark::rdc::utils::BufferPtr& message, const Filter& filter, bool async) {
  auto send = [](const std::shared_ptr<RDCServer>& self, const RDCConnectionPtr& c,
                 const kelmark::rdc::utils::BufferPtr& m) {
    if (!m || m->empty()) return;
    if (!c->Send(m)) {
      TLOG.Error("send failed");
      self->TerminateConnection(c);
    }
  };
  auto self = shared_from_this();
  for (const auto& entry : impl_->SnapshotConnections()) {
    const RDCConnectionPtr& connection = entry.first;
    if (!filter || !filter(connection)) continue;
    if (async)
      impl_->sender->Post([self, connection, message, send] { send(self, connection, message); });
    else
      send(self, connection, message);
  }
}

void RDCServer::Stop() {
  impl_->encoder->Terminate(true);
  impl_->sender->Terminate(true);
  impl_->preparer->Terminate(true);
  std::shared_ptr<SC::ScreenCaptureConfiguration> config;
  std::shared_ptr<SC::IScreenCaptureManager> manager;
  std::shared_ptr<SL::Clipboard_Lite::IClipboard_Manager> clipboard;
  {
    std::lock_guard<std::mutex> g(impl_->connectionLock);
    config.swap(impl_->captureConfig);
    manager.swap(impl_->captureManager);
    clipboard.swap(impl_->clipboard);
  }
  if (manager) {
    manager->Pause();
    SC::RestoreUIEffects();
    // The connections are ended below without a capture manager, so their ends restore
    // nothing: a display left at a reduced mode would stay so after the host stopped.
    SC::RestoreDisplayModes();
  }
  manager.reset();
  config.reset();
  clipboard.reset();

  std::thread push;
  {
    std::lock_guard<std::mutex> g(impl_->fileLock);
    push.swap(impl_->pushThread);
  }
  impl_->pushStop = true;
  if (push.joinable()) {
    if (push.get_id() == std::this_thread::get_id())
      push.detach();
    else
      push.join();
  }

  for (;;) {
    RDCConnectionPtr first;
    {
      std::lock_guard<std::mutex> g(impl_->connectionLock);
      if (impl_->connections.empty()) break;
      first = impl_->connections.begin()->first;
    }
    TerminateConnection(first);
  }
  JoinWorkers();
  // Removals already handed over finish before the host's folder goes; later ones run on
  // their reader. The rest of the root is the viewer side's and the virtual drive's.
  impl_->remover->Terminate(false);
  RemoveFolder(HostFilesRoot());
}

void RDCServer::JoinWorkers() {
  // Every transport was terminated: the readers end soon. One that does not within the bound
  // (stuck in a call that ignores its terminated transport) is let go with a warning rather
  // than hanging the stop; a reader that is stopping the server itself is let go as well.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::unique_lock<std::mutex> lock(impl_->workerLock);
  for (auto& w : impl_->workers)
    if (w.thread.joinable() && w.thread.get_id() == std::this_thread::get_id()) w.thread.detach();
  const bool all = impl_->workerEnded.wait_until(lock, deadline, [&] {
    return std::all_of(impl_->workers.begin(), impl_->workers.end(),
                       [](const Impl::Worker& w) { return w.ended || !w.thread.joinable(); });
  });
  if (!all) {
    for (auto& w : impl_->workers) {
      if (w.ended || !w.thread.joinable()) continue;
      TLOG.Warning("a reader did not end within 20 s of the stop");
      w.thread.detach();  // it holds the server: its entry stays valid until it ends
    }
  }
  impl_->ReapWorkers();
}

RDCServer::Filter RDCServer::AnyViewer() {
  return [](const RDCConnectionPtr& c) { return c->HasTransports(); };
}
RDCServer::Filter RDCServer::WantsMonitor(int32_t monitor) {
  return [monitor](const RDCConnectionPtr& c) { return c->HasTransports() && c->HasMonitor(monitor); };
}
RDCServer::Filter RDCServer::ClipboardViewers() {
  return [](const RDCConnectionPtr& c) { return c->HasTransports() && c->ClipboardEnabled; };
}
RDCServer::Filter RDCServer::PushModeClipboard() {
  return [](const RDCConnectionPtr& c) { return c->HasTransports() && c->ClipboardEnabled && c->PeerVersion < 2; };
}
RDCServer::Filter RDCServer::StreamModeClipboard() {
  return [](const RDCConnectionPtr& c) { return c->HasTransports() && c->ClipboardEnabled && c->PeerVersion >= 2; };
}
RDCServer::Filter RDCServer::PointerViewers() {
  return [](const RDCConnectionPtr& c) { return c->HasTransports() && !c->PointerDisabled; };
}
RDCServer::Filter RDCServer::Addressed(uint32_t serial, std::shared_ptr<bool> accepted) {
  return [serial, accepted](const RDCConnectionPtr& c) {
    bool yes = c->HasTransports() && c->GetSerialNumber() == serial;
    if (yes && accepted) *accepted = true;
    return yes;
  };
}

size_t RDCServer::ConnectionCount() {
  std::lock_guard<std::mutex> g(impl_->connectionLock);
  return impl_->connections.size();
}
uint64_t RDCServer::PendingEncodes() const { return impl_->pendingEncodes.load(); }
uint64_t RDCServer::QueuedSends() const { return impl_->queuedSends.load(); }
bool RDCServer::HasPictureMemory(int32_t monitorId, size_t bytes) {
  std::lock_guard<std::mutex> g(impl_->frameLock);
  auto it = impl_->frames.find(monitorId);
  return it != impl_->frames.end() && it->second.pool.HasFree(bytes);
}
std::shared_ptr<SC::IScreenCaptureManager> RDCServer::GetCaptureManager() {
  std::lock_guard<std::mutex> g(impl_->connectionLock);
  return impl_->captureManager;
}
