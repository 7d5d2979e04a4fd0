#pragma once
// The members of RDCServer, shared by the files that implement its parts: the session
// core, the message reader, the clipboard and file offering, and the capture pipeline.
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "hubmodule/shared/common/Core/WorkLoop.h"
#include "rdc/clipboard/Clipboard_Lite.h"
#include "rdc/host/RDCServer.h"

// A whole-frame copy of a monitor. The pixel buffer is shared: an encode that copied the
// record keeps it alive while a newer copy replaces it.
struct HostFrame {
  int32_t left = 0, top = 0, width = 0, height = 0;
  std::shared_ptr<const uint8_t> pixels;
  size_t length = 0;
  uint64_t version = 0;  // the monitor's picture it shows (MonitorFrames::version)
};

// The host's picture of one monitor. The capture's pixels live only during its callback, so
// a whole frame is copied out of them, but only on a pass where some viewer needs one (a
// frame request, a video viewer whose last whole frame is older than the picture): a change
// sent as regions copies nothing beyond those regions.
struct MonitorFrames {
  uint64_t version = 0;  // counts the passes that changed the picture
  HostFrame latest;      // the newest copy; older than version until one is needed again
  kelmark::rdc::utils::BufferPool pool{3};  // latest's buffers, reused once no encode holds them
};

// The regions gathered for one viewer since its last frame update, and per monitor the
// newest picture version they come from (a pass's regions arrive before its frame counts
// the version up).
struct PreparedRegions {
  kelmark::rdc::utils::BufferPtr message;
  std::map<int32_t, uint64_t> upTo;
  size_t appended = 0;  // the rectangles appended (some may since have been dropped as covered)
};

// Counts `amount` for as long as it lives: a task posted to a loop holds one, so the
// count drops both when the task ran and when the loop dropped it unrun (Clear, Stop).
// `owner` keeps the counter's object alive (a connection's counter) until then.
class CountedTicket {
 public:
  explicit CountedTicket(std::atomic<uint64_t>& counter, uint64_t amount = 1, std::shared_ptr<const void> owner = {})
      : counter_(&counter), amount_(amount), owner_(std::move(owner)) {
    counter_->fetch_add(amount_);
  }
  ~CountedTicket() { counter_->fetch_sub(amount_); }
  CountedTicket(const CountedTicket&) = delete;
  CountedTicket& operator=(const CountedTicket&) = delete;

 private:
  std::atomic<uint64_t>* counter_;
  uint64_t amount_;
  std::shared_ptr<const void> owner_;
};

struct RDCServer::Impl {
  ClipboardFactory clipboardFactory;

  // Guarded by connectionLock.
  std::shared_ptr<SL::Screen_Capture::ScreenCaptureConfiguration> captureConfig;
  std::shared_ptr<SL::Screen_Capture::IScreenCaptureManager> captureManager;
  std::shared_ptr<SL::Clipboard_Lite::IClipboard_Manager> clipboard;
  std::map<RDCConnectionPtr, OnStop> connections;
  std::mutex connectionLock;

  std::map<int32_t, SL::Screen_Capture::Monitor> monitors;
  std::mutex monitorLock;

  std::atomic<int> pointerRate{30};
  std::atomic<int> frameRate{10};
  std::atomic<kelmark::rdc::protocol::EncodingType> encoding{kelmark::rdc::protocol::VP8};
  std::atomic<int> quality{70};
  std::atomic<bool> jpegGrayscale{false};

  // Monitors whose capture failed and that have not delivered a frame since, with their code
  // and the viewers (serial numbers) already told. A viewer that starts wanting such a
  // monitor is told at once: the kit reports a failing monitor only once per resume, and
  // capture runs on when a second viewer attaches. Cleared when capture pauses (the kit
  // reports again after resuming). Guarded by failLock, taken after connectionLock and
  // never held while taking it.
  struct FailingMonitor {
    int64_t code = 0;
    std::set<uint32_t> told;
  };
  std::map<int32_t, FailingMonitor> failing;
  std::mutex failLock;

  // Gives the picture copies of each listed monitor a whole picture's memory on the
  // "pictures" loop, ahead of the monitor's first capture (any thread; the job holds `owner`).
  void PreparePictures(const std::set<int32_t>& ids, std::shared_ptr<RDCServer> owner);
  // Sets the monitors a viewer wants; returns the failure reports it is owed for the ones
  // it did not want before, to be sent after the Settings reply, and tells in `added`
  // whether it wants one it did not want before. Its reader thread.
  std::vector<kelmark::rdc::utils::BufferPtr> SetWantedMonitors(const RDCConnectionPtr& connection,
                                                                const std::set<int32_t>& wanted, bool& added);

  // Guarded by frameLock (with every connection's FrameRequests).
  std::map<RDCConnectionPtr, PreparedRegions> prepared;
  // Per monitor, the viewers (serial numbers) whose regions of the pass under way were not
  // made because they wait for a whole frame: that pass's frame asks for it again for them,
  // in case an older pass's encode has taken the request meanwhile.
  std::map<int32_t, std::set<uint32_t>> regionsSkipped;
  kelmark::rdc::utils::BufferPtr lastPointerImage;
  std::map<int32_t, MonitorFrames> frames;
  std::mutex frameLock;

  // Guards every connection's pressed keys and button state (its readers, its end and
  // RecheckInputGate); held from the gate's answer to the injection of an event.
  std::mutex inputLock;
  // Guarded by gateLock (taken inside inputLock, never the other way): who may drive this
  // computer, and the connections told so already.
  RDCServer::InputGate inputGate;
  std::set<uint32_t> refusedInput;
  std::mutex gateLock;

  // "encoder" loop thread only.
  std::map<uint32_t, uint64_t> resend;
  // Set when clearing the "encoder" loop dropped pending re-sends: their entries are stale,
  // and a quiet monitor (frames marked unchanged only) would never be re-armed.
  std::atomic<bool> resendsDropped{false};

  // The transfer a viewer is pushing here: its stream, its files (the last one being
  // written), its count against the limits, and whether it went past one (the rest of the
  // stream is then dropped). Files a viewer offers as streams (FileStream) are not counted
  // here: their content is only asked for.
  struct PushedTransfer {
    int32_t stream = 0;
    std::vector<SL::Clipboard_Lite::File::Ptr> files;
    kelmark::rdc::protocol::PushCount count;
    bool stopped = false;
  };

  // Guarded by fileLock: the files this host offers, per stream; the pushed transfer of each
  // connection by its serial number, from its first file header to its end; the limits of
  // transfers to come.
  std::map<int32_t, std::vector<SL::Clipboard_Lite::File::Ptr>> offered;
  std::map<uint32_t, PushedTransfer> pushed;
  kelmark::rdc::protocol::PushLimits pushLimits;
  std::thread pushThread;
  std::mutex fileLock;
  std::atomic<bool> pushStop{false};

  // The reader threads, one per transport (guarded by workerLock). A reader marks itself
  // ended as its last step; Stop joins them, so that none outlives it (a thread that used
  // TLS keeps per-thread library state until it has really ended).
  struct Worker {
    std::thread thread;
    bool ended = false;
  };
  std::list<Worker> workers;
  std::mutex workerLock;
  std::condition_variable workerEnded;
  // Joins and forgets the readers that have ended (a detached one is forgotten once it
  // ended); workerLock held.
  void ReapWorkers() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (!it->ended) {
        ++it;
        continue;
      }
      if (it->thread.joinable()) it->thread.join();
      it = workers.erase(it);
    }
  }

  tarvik::Core::WorkLoop::Ptr encoder = tarvik::Core::WorkLoop::Create("encoder");
  std::atomic<uint64_t> pendingEncodes{0};
  tarvik::Core::WorkLoop::Ptr sender = tarvik::Core::WorkLoop::Create("sender");
  std::atomic<uint64_t> queuedSends{0};
  // "pictures": the picture memory made ready ahead of a monitor's first capture, beside the
  // encoder (on its loop it held up the first encode by as long as the making took). Runs
  // from Launch to Stop.
  tarvik::Core::WorkLoop::Ptr preparer = tarvik::Core::WorkLoop::Create("pictures");
  // "files": folders of earlier pushed transfers; runs from construction to Stop.
  tarvik::Core::WorkLoop::Ptr remover = tarvik::Core::WorkLoop::Create("files");
  std::atomic<uint64_t> removalsInFlight{0};

  std::map<RDCConnectionPtr, OnStop> SnapshotConnections() {
    std::lock_guard<std::mutex> g(connectionLock);
    return connections;
  }
  std::shared_ptr<SL::Clipboard_Lite::IClipboard_Manager> Clipboard() {
    std::lock_guard<std::mutex> g(connectionLock);
    return clipboard;
  }
};

// The host's own folder under the received-files root, "<root>/host" ("" without a root):
// everything the host writes there, and nothing else, is its to remove.
std::string HostFilesRoot();
// The folder of one connection's pushed stream, "<root>/host/<serial>/<stream id>".
std::string HostStreamFolder(uint32_t serial, int32_t streamId);
// Removes a folder and everything in it, ignoring errors.
void RemoveFolder(const std::string& path);
// The Settings message that tells the viewer what the connection streams now (the frame
// rate in both rate fields), with the given monitor list or none.
kelmark::rdc::utils::BufferPtr MakeCurrentSettings(const RDCConnection& c, const std::set<int32_t>* monitors);
