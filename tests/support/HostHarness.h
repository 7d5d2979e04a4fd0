#pragma once
// A scripted viewer for host tests: one end of a socket pair is handed to an RDCServer,
// the test writes viewer messages on the other and a thread reads everything the host
// sends, parsed by the host-stream reader. The capture kit beside it is the shared fake.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "hubmodule/shared/common/IO/FdSocket.h"
#include "rdc/protocol/Readers.h"
#include "platform/capture/ScreenCapture.h"
#include "tests/support/FakeCaptureKit.h"
#include "tests/support/MessageKinds.h"

namespace vn::test {

class ScriptedViewer {
 public:
  ScriptedViewer() {
    tarvik::IO::CreateTransportPair("host", "viewer", host_, viewer_);
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~ScriptedViewer() {
    Close();
    reader_.join();
  }
  const tarvik::IO::Transport::Ptr& HostEnd() const { return host_; }

  bool Send(const kelmark::rdc::utils::BufferPtr& m) {
    return m && tarvik::IO::WriteAll(viewer_->GetSocket(), m->data(), m->size()) == int(m->size());
  }
  void Close() {
    Resume();
    viewer_->Terminate();
  }
  // Stops taking the host's messages after the one under way, until Resume: what the host
  // sends meanwhile stays in the socket, as with a viewer whose link takes nothing.
  void Pause() {
    std::lock_guard<std::mutex> g(lock_);
    paused_ = true;
  }
  void Resume() {
    std::lock_guard<std::mutex> g(lock_);
    paused_ = false;
    cond_.notify_all();
  }
  bool Closed() {
    std::lock_guard<std::mutex> g(lock_);
    return ended_;
  }

  std::vector<kelmark::rdc::protocol::HostMessage> Messages() {
    std::lock_guard<std::mutex> g(lock_);
    return messages_;
  }
  template <typename T>
  std::vector<T> Of() {
    return OfKind<T>(Messages());
  }
  template <typename T>
  bool WaitForCount(size_t count, int timeoutMs = 3000) {
    std::unique_lock<std::mutex> g(lock_);
    return cond_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return CountOfKind<T>(messages_) >= count; });
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock_);
    messages_.clear();
  }

 private:
  void ReadLoop() {
    auto reader = kelmark::rdc::protocol::CreateHostStreamReader();
    auto socket = viewer_->GetSocket();
    auto source = [socket](void* b, size_t n) { return tarvik::IO::ReadAll(socket, b, n) == int(n); };
    for (;;) {
      kelmark::rdc::protocol::HostMessage m;
      if (reader->Read(source, m) != kelmark::rdc::protocol::ReadStatus::Message) break;
      std::unique_lock<std::mutex> g(lock_);
      messages_.push_back(std::move(m));
      cond_.notify_all();
      cond_.wait(g, [this] { return !paused_; });
    }
    std::lock_guard<std::mutex> g(lock_);
    ended_ = true;
    cond_.notify_all();
  }

  tarvik::IO::Transport::Ptr host_, viewer_;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable cond_;
  std::vector<kelmark::rdc::protocol::HostMessage> messages_;
  bool ended_ = false;
  bool paused_ = false;
};

inline SL::Screen_Capture::Monitor MakeMonitor(int32_t id, int32_t x, int32_t w, int32_t h, const char* name) {
  SL::Screen_Capture::Monitor m = SL::Screen_Capture::MonitorWithId(id);
  m.Index = 0;
  m.Adapter = 0;
  m.OffsetX = m.OriginalOffsetX = x;
  m.Width = m.OriginalWidth = w;
  m.Height = m.OriginalHeight = h;
  snprintf(m.Name, sizeof m.Name, "%s", name);
  return m;
}

}  // namespace vn::test
