// The host's clipboard and file offering: local clipboard changes go to the viewers; copied
// files are pushed whole to viewers of peer version 1 and offered as streams to version 2;
// content requests for files a viewer offered are routed to that viewer.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "rdc/host/RDCServerImpl.h"
#include "rdc/protocol/Messages.h"

namespace proto = kelmark::rdc::protocol;
using SL::Clipboard_Lite::File;

namespace {

// The name a file gets in one push: a second "a.txt" becomes "a(1).txt", a third "a(2).txt".
std::string UniqueName(const std::string& relative, std::map<std::string, int>& uses) {
  std::string name = relative;
  while (uses.count(name)) {
    const int n = uses[name]++;
    std::filesystem::path p(name);
    std::filesystem::path stem = p.parent_path() / p.stem();
    name = stem.generic_string() + "(" + std::to_string(n) + ")" + p.extension().generic_string();
  }
  uses[name] = 1;
  return name;
}

// The pause after a chunk: shorter as the viewer's quality rises.
void Throttle(int quality, uint64_t chunk) {
  const double q = quality / 100.0;
  const long every = std::lround(q * 10);
  const long ms = std::max(1L, long((1 - q) * 40));
  if (every > 0 && chunk % uint64_t(every) != 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

void RDCServer::ProcessClipboardChanged(const std::string& text) {
  if (auto m = proto::MakeClipboardText(proto::host::ClipboardText, text)) BroadcastMessage(m, ClipboardViewers(), false);
}

void RDCServer::ProcessClipboardChanged(const SL::Clipboard_Lite::Image& image) {
  if (auto m = proto::MakeClipboardImage(proto::host::ClipboardImage, image))
    BroadcastMessage(m, ClipboardViewers(), false);
}

void RDCServer::ProcessClipboardChanged(int32_t streamId, const std::vector<File::Ptr>& files) {
  std::set<RDCConnectionPtr> targets;
  {
    std::lock_guard<std::mutex> g(impl_->connectionLock);
    for (const auto& [c, stop] : impl_->connections)
      if (c->HasTransports() && c->ClipboardEnabled && c->PeerVersion <= 1) targets.insert(c);
  }
  if (targets.empty()) return;
  std::unique_lock<std::mutex> lock(impl_->fileLock);
  while (impl_->pushThread.joinable()) {
    std::thread running;
    running.swap(impl_->pushThread);
    impl_->pushStop = true;
    lock.unlock();
    if (running.get_id() == std::this_thread::get_id())
      running.detach();
    else
      running.join();
    lock.lock();
  }
  impl_->pushStop = false;
  impl_->pushThread = std::thread([self = shared_from_this(), targets, streamId, files] {
    tarvik::Core::SetThreadName("rdc:host:push");
    Impl& impl = *self->impl_;
    std::map<std::string, int> uses;
    for (const File::Ptr& listed : files) {
      if (impl.pushStop) break;
      if (!listed) continue;
      // The listed records are also offered as streams, whose content answers seek, read
      // and close them on the readers: the push reads through a record of its own, so that
      // neither moves the other's position or closes the other's descriptor.
      const File::Ptr file = File::Create(listed->GetBase(), listed->GetRelative());
      const std::string name = UniqueName(file->GetRelative(), uses);
      auto header = proto::MakeFileHeader(proto::FileHeaderType, uint32_t(streamId), file, name);
      if (!header) continue;
      self->BroadcastMessage(header, PushModeClipboard(), false);
      for (uint64_t chunkNo = 0; !impl.pushStop; ++chunkNo) {
        auto chunk = proto::MakeFileChunk(proto::FileChunkType, uint32_t(streamId), file, proto::kFileChunkSize);
        if (!chunk) break;
        for (const RDCConnectionPtr& c : targets) {
          if (impl.pushStop) break;
          if (!c->HasTransports() || !c->ClipboardEnabled) continue;
          // Frames go first.
          while (impl.queuedSends.load() != 0 && !impl.pushStop) std::this_thread::sleep_for(std::chrono::milliseconds(15));
          if (impl.pushStop) break;
          if (!c->Send(chunk)) TLOG.Debug("ProcessClipboardChanged: send failed");
          Throttle(c->Quality, chunkNo);
        }
      }
      file->Close();
    }
    if (!files.empty() && !impl.pushStop)
      self->BroadcastMessage(proto::MakeFileHeader(proto::FileHeaderType, uint32_t(streamId), nullptr), PushModeClipboard(),
                             false);
  });
}

// The six callbacks of the host's clipboard manager.
std::shared_ptr<SL::Clipboard_Lite::IClipboard_Manager> RDCServer::StartClipboard(
    const std::shared_ptr<SL::Clipboard_Lite::IClipboard_Configuration>& config) {
  std::weak_ptr<RDCServer> weak = weak_from_this();
  Impl* in = impl_.get();
  return config
      ->onText([weak](const std::string& text) {
        if (auto s = weak.lock()) s->ProcessClipboardChanged(text);
      })
      ->onImage([weak](const SL::Clipboard_Lite::Image& image) {
        if (auto s = weak.lock()) s->ProcessClipboardChanged(image);
      })
      ->onFiles([weak](int32_t generation, const std::vector<File::Ptr>& files) {
        if (auto s = weak.lock()) s->ProcessClipboardChanged(generation, files);
      })
      ->onFileStream([weak, in](int32_t generation, const File::Ptr& file) {
        auto s = weak.lock();
        if (!s) return;
        {
          std::lock_guard<std::mutex> g(in->fileLock);
          in->offered[generation].push_back(file);
        }
        if (auto m = proto::MakeFileStream(proto::FileStreamType, uint32_t(generation), file, 0))
          s->BroadcastMessage(m, RDCServer::StreamModeClipboard(), false);
      })
      ->onFileStreamEnd([weak](int32_t streamId) {
        auto s = weak.lock();
        if (!s) return;
        if (auto m = proto::MakeFileStreamEnd(proto::FileStreamEndType, uint32_t(streamId)))
          s->BroadcastMessage(m, RDCServer::StreamModeClipboard(), false);
      })
      ->onFileContent([weak, in](int32_t serial, int32_t streamId, int32_t index, uint64_t offset, size_t length) {
        auto s = weak.lock();
        if (!s) return;
        auto accepted = std::make_shared<bool>(false);
        if (auto m = proto::MakeFileContentRequest(proto::FileContentRequestType, uint32_t(streamId), uint32_t(index),
                                                   offset, uint32_t(std::min<size_t>(length, UINT32_MAX))))
          s->BroadcastMessage(m, RDCServer::Addressed(uint32_t(serial), accepted), false);
        if (!*accepted)
          if (auto clipboard = in->Clipboard()) clipboard->deliverFileContent(serial, streamId, index, offset, nullptr, 0);
      })
      ->start();
}
