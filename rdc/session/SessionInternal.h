#pragma once
// Helpers shared by the session's source files (internal).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "hubmodule/shared/common/Core/WorkLoop.h"
#include "rdc/protocol/PushLimits.h"
#include "rdc/protocol/Readers.h"
#include "rdc/session/RDCClientBackend.h"

namespace kelmark::rdc::session {

// Counts one job in flight from its hand-over until it has run or was dropped unrun (a
// loop's Clear or Terminate destroys the Operation, and with it the token).
class InFlightToken {
 public:
  // owner keeps the counter's object alive for as long as the token counts.
  InFlightToken(std::atomic<uint64_t>& counter, std::shared_ptr<const void> owner)
      : counter_(&counter), owner_(std::move(owner)) {}
  ~InFlightToken() { Release(); }
  InFlightToken(const InFlightToken&) = delete;
  InFlightToken& operator=(const InFlightToken&) = delete;
  void Release() {
    if (counter_) counter_->fetch_sub(1);
    counter_ = nullptr;
    owner_.reset();
  }

 private:
  std::atomic<uint64_t>* counter_;
  std::shared_ptr<const void> owner_;
};

// Hands a job to a loop with a bound: while fewer than `bound` jobs are in flight (this one
// included) it posts and returns; otherwise it waits until the job has run or was dropped,
// which slows the producer to the consumer's pace. The counter must outlive the job (the
// token keeps `owner` alive). False when the loop did not take the job.
template <typename Job>
bool HandOver(tarvik::Core::WorkLoop& loop, std::atomic<uint64_t>& inFlight, std::shared_ptr<const void> owner,
              uint64_t bound, Job job) {
  auto token = std::make_shared<InFlightToken>(inFlight, std::move(owner));
  const uint64_t count = inFlight.fetch_add(1) + 1;
  tarvik::Core::WorkLoop::Operation op = [token, job = std::move(job)]() mutable {
    job();
    token->Release();
  };
  if (count < bound) return loop.Post(std::move(op));
  return loop.PostAndWait(std::move(op));
}

}  // namespace kelmark::rdc::session

// The session's state, in the order of its data model.
struct RDCClientBackend::Impl {
  Options options;
  std::shared_ptr<RDCClipboardPort> clipboard;
  std::map<int32_t, std::vector<SL::Clipboard_Lite::File::Ptr>> offeredFiles;
  std::unique_ptr<std::thread> pushThread;
  std::mutex fileLock;
  std::atomic<bool> pushStop{false};
  RDCConnectionPtr connection;
  std::map<tarvik::IO::Transport::Ptr, std::thread> readers;
  on_monitor_changed_f onMonitorChanged;
  on_disconnected_f onDisconnected;
  std::mutex launchLock;
  std::map<int32_t, RDCClientFrontendPtr> frontends;
  // A monitor's frame deadline: the delayed check's id on the renderer, the arming it belongs
  // to, and while the monitor stands reported as silent (error 60) the pause before the next
  // whole-frame request (0 while it is not).
  struct Watchdog {
    uint64_t id = 0;
    uint64_t arming = 0;
    uint64_t retryMs = 0;
  };
  std::map<int32_t, Watchdog> watchdogIds;  // decoder loop only
  uint64_t watchdogArmings = 0;             // decoder loop only
  // Decoded pictures per monitor, reused once the front end has drawn them (decoder loop only).
  std::map<int32_t, kelmark::rdc::utils::BufferPool> decodedPixels;
  // Per monitor, the number of the newest video picture decoded (the map is the decoder
  // loop's; the renderer loop reads the counters): a picture that a newer one follows in
  // the renderer's queue is not drawn.
  std::map<int32_t, std::shared_ptr<std::atomic<uint64_t>>> newestVideoPicture;
  // When each monitor's whole picture was last asked for after a rectangle that failed to
  // decode (decoder loop).
  std::map<int32_t, std::chrono::steady_clock::time_point> lossAsked;
  bool frontendsWait = true;  // false once Shutdown began: front ends then never wait (frontendLock)
  std::mutex frontendLock;
  tarvik::Core::WorkLoop::Ptr decoder;
  std::atomic<uint64_t> decodesInFlight{0};
  tarvik::Core::WorkLoop::Ptr renderer;
  std::atomic<uint64_t> rendersInFlight{0};
  std::atomic<uint64_t> sendsInProgress{0};
  tarvik::Core::WorkLoop::Ptr remover;  // "files": folders of earlier transfers
  std::atomic<uint64_t> removalsInFlight{0};
  std::mutex connectionLock;  // guards connection and the callbacks against Shutdown
  std::shared_ptr<kelmark::rdc::protocol::MonitorTable> monitorTable;
  std::string receivedRoot;
  // The pushed transfer being received (guarded by fileLock): what it took so far, and
  // whether it was refused (its further headers and chunks are dropped).
  struct Pushed {
    kelmark::rdc::protocol::PushCount count;
    bool refused = false;
  } pushed;
};
