/*
 * Sends a message by walking a private copy of the priority-ordered transport list until one
 * transport takes all of its bytes, and builds a monitor's codecs when they are first asked for. A
 * write runs under the send lock alone, so other threads can still add, remove or terminate
 * transports meanwhile. The transport list, the monitor set and the codecs leave their locks only
 * as copies or shared pointers, so a caller's result stays usable when the connection's own state
 * changes.
 */
#include "rdc/connection/RDCConnection.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <utility>

#include "hubmodule/shared/common/Core/Logging.h"
#include "rdc/codecs/RDCCodecFactory.h"
#include "rdc/protocol/Messages.h"

namespace {
// fetch_add returns the value before the addition, so the constructor's + 1 gives the first
// connection 1 and the second 2.
std::atomic<uint32_t> serialCounter{0};
}  // namespace

struct RDCConnection::Impl {
  using Entry = std::pair<int, tarvik::IO::Transport::Ptr>;

  mutable std::mutex monitorLock;
  std::set<int32_t> monitors;

  mutable std::mutex codecLock;
  // Monitor id, then encoding number, to codec.
  std::map<int32_t, std::map<int32_t, std::shared_ptr<RDCICodec>>> codecs;

  mutable std::mutex transportLock;
  std::list<Entry> transports;  // descending priority
  std::atomic<int> sendTimeoutMs{kDefaultSendTimeoutMs};

  std::mutex sendLock;

  std::list<Entry> CopyTransports() const {
    std::lock_guard<std::mutex> g(transportLock);
    return transports;
  }
};

RDCConnection::RDCConnection() : SerialNumber(serialCounter.fetch_add(1) + 1), impl_(std::make_unique<Impl>()) {}

RDCConnection::~RDCConnection() { CloseTransports(); }

void RDCConnection::AddTransport(const tarvik::IO::Transport::Ptr& transport, int priority) {
  if (!transport) return;
  // Done before the transport is listed, so no Send finds it without the time-out. A later
  // SetSendTimeout does not reach transports already listed.
  if (auto socket = transport->GetSocket()) socket->SetWriteTimeout(impl_->sendTimeoutMs.load());
  std::lock_guard<std::mutex> g(impl_->transportLock);
  auto& list = impl_->transports;
  // Strictly lower, so equal priorities keep their order of arrival: adding 3 to 5, 3, 1 gives 5,
  // 3, 3, 1, with the new entry just before the 1.
  auto it = std::find_if(list.begin(), list.end(), [priority](const Impl::Entry& e) { return e.first < priority; });
  list.insert(it, {priority, transport});
}

bool RDCConnection::RemoveTransport(const tarvik::IO::Transport::Ptr& transport) {
  std::lock_guard<std::mutex> g(impl_->transportLock);
  auto& list = impl_->transports;
  auto it = std::find_if(list.begin(), list.end(), [&](const Impl::Entry& e) { return e.second == transport; });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

void RDCConnection::CloseTransports() {
  std::lock_guard<std::mutex> g(impl_->transportLock);
  // Runs with the transport lock held, and that mutex is not recursive: nothing Terminate calls on
  // this thread may come back into AddTransport, RemoveTransport or another method that locks the
  // list.
  for (auto& e : impl_->transports) e.second->Terminate();
  impl_->transports.clear();
}

bool RDCConnection::HasTransports() const {
  std::lock_guard<std::mutex> g(impl_->transportLock);
  return !impl_->transports.empty();
}

std::vector<tarvik::IO::Transport::Ptr> RDCConnection::GetTransports() const {
  std::vector<tarvik::IO::Transport::Ptr> out;
  for (auto& e : impl_->CopyTransports()) out.push_back(e.second);
  return out;
}

void RDCConnection::SetSendTimeout(int ms) { impl_->sendTimeoutMs = ms < 0 ? 0 : ms; }

bool RDCConnection::Send(const void* data, size_t length) {
  // The copy keeps its transports alive until the send ends, whatever happens to the list.
  const auto transports = impl_->CopyTransports();
  // Held for the whole walk, so a message finishes its failover before the next one starts.
  std::lock_guard<std::mutex> g(impl_->sendLock);
  for (const auto& [priority, transport] : transports) {
    auto socket = transport->GetSocket();
    if (!socket || !socket->IsConnected()) continue;
    int error = 0;
    const int written = tarvik::IO::WriteAll(socket, data, length, &error);
    if (written >= 0 && static_cast<size_t>(written) == length && error == 0) return true;
    // If 40 of 100 bytes went out, this transport is dropped and the next one gets all 100 from
    // the beginning. With 0 or a negative result it stays listed, and a later Send tries it again
    // while its socket is connected.
    if (written > 0) {
      // Part of the message is on this stream already; whatever follows would be misread
      // by the peer, so this transport is finished.
      TLOG.Warning("'%s': %d of %zu bytes written (error %d), transport dropped", transport->GetName().c_str(),
                   written, length, error);
      transport->Terminate();
      // Takes the transport lock under the send lock, so no code may take the two in the opposite
      // order. The loop walks the copy, so erasing from the real list does not disturb it.
      RemoveTransport(transport);
    } else {
      TLOG.Warning("'%s': write of %zu bytes failed (error %d)", transport->GetName().c_str(), length, error);
    }
  }
  return false;
}

bool RDCConnection::RecvExact(const tarvik::IO::Transport::Ptr& transport, void* buffer, size_t length) {
  if (!transport) return false;
  auto socket = transport->GetSocket();
  if (!socket || !socket->IsConnected()) return false;
  int error = 0;
  const int read = tarvik::IO::ReadAll(socket, buffer, length, &error);
  return read >= 0 && static_cast<size_t>(read) == length && error == 0;
}

void RDCConnection::SetMonitors(const std::set<int32_t>& monitors) {
  std::lock_guard<std::mutex> g(impl_->monitorLock);
  if (&monitors == &impl_->monitors) return;
  impl_->monitors = monitors;
}

bool RDCConnection::HasMonitor(int32_t monitor) const {
  std::lock_guard<std::mutex> g(impl_->monitorLock);
  return impl_->monitors.count(monitor) != 0;
}

std::set<int32_t> RDCConnection::GetMonitors() const {
  std::lock_guard<std::mutex> g(impl_->monitorLock);
  return impl_->monitors;
}

std::shared_ptr<RDCICodec> RDCConnection::GetCodec(int32_t monitor,
                                                   const kelmark::rdc::protocol::EncodingType* encoding) {
  using namespace kelmark::rdc::protocol;
  std::lock_guard<std::mutex> g(impl_->codecLock);
  auto it = impl_->codecs.find(monitor);
  if (it == impl_->codecs.end()) {
    // Monitor ids come from the peer (frame rectangles, acknowledgements): keep no more codec
    // sets than a monitor list may name, so a peer cannot make us allocate without limit.
    if (impl_->codecs.size() >= DefaultLimits().monitors) {
      TLOG.Warning("no codecs for monitor %d: already %zu monitors have codecs", monitor, impl_->codecs.size());
      return nullptr;
    }
    // The rate, quality and grayscale setting are read once for the whole set. This method does
    // not pass later changes to existing codecs; ResetCodecs makes the next call build new ones.
    auto& set = impl_->codecs[monitor];
    const int rate = FrameRate.load(), quality = Quality.load();
    const bool gray = JpegGrayscale.load();
    for (const auto& e : kEncodings) {
      if (!e.codecPerMonitor) continue;
      // An encoding whose codec could not be made gets no entry, so asking for it returns null
      // until the set is reset.
      if (auto codec = CreateRDCCodec(e.type, rate, quality, gray)) set[e.type] = codec;
    }
    it = impl_->codecs.find(monitor);
  }
  const int32_t wanted = encoding ? *encoding : Encoding.load();
  auto c = it->second.find(wanted);
  return c == it->second.end() ? nullptr : c->second;
}

// Callers that still hold a codec from GetCodec keep it alive; only the connection's reference
// goes.
void RDCConnection::ResetCodecs(int monitor) {
  std::lock_guard<std::mutex> g(impl_->codecLock);
  if (monitor == -1)
    impl_->codecs.clear();
  else
    impl_->codecs.erase(monitor);
}
