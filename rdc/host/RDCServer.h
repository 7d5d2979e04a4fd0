#pragma once
// RDCServer: the host side of the rdc module, through which remote viewers see and control
// this computer. The hub module hands it every incoming remote-control channel group
// addressed to this computer: per group one connection (AttachConnection) with a callback
// to run when it ends, per transport a reader thread (StartConnection) that opens the
// conversation and applies the viewer's messages. The server keeps the last monitor list
// and announces its changes, sends one message to all or some connections, ends single
// connections and stops everything when the hub module closes down.
//
// The capture side is optional: until Launch has run there is no capture configuration,
// capture manager or clipboard manager, and the "encoder" and "sender" work loops do not
// run. The server then still registers viewers, sends them the monitor list, applies their
// input and settings and stores files pushed to it; clipboard, file streams, pointer images
// and frames need what Launch creates.
//
// Files a viewer pushes to it (peer version 1) go to a folder of the host's own under the
// received-files root, which the viewer side of this program shares: "<root>/host/<serial
// number of the connection>/<stream id>". Only one stream per connection is kept; the
// transfer is bounded by the push limits, and the connection's end removes its folder,
// Stop the host's whole folder; nothing else under the root is touched.
//
// Threads: hub module threads (attach, start, remove, stop, monitor updates), one reader
// thread per transport (joined by Stop), the "encoder" and "sender" loops, the file-push thread, the
// clipboard manager's threads and the capture kit's thread. Every operation may be called
// from any of them. The server is always owned through a shared pointer; tasks and threads
// it starts hold a strong reference.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hubmodule/shared/common/IO/Transport.h"
#include "rdc/codecs/EncodingType.h"
#include "rdc/connection/RDCConnection.h"
#include "rdc/protocol/Buffer.h"
#include "rdc/protocol/ClipboardRecords.h"
#include "rdc/protocol/PushLimits.h"
#include "platform/capture/ScreenCapture.h"

namespace SL::Clipboard_Lite {
class IClipboard_Configuration;
class IClipboard_Manager;
}

class RDCServer : public std::enable_shared_from_this<RDCServer> {
 public:
  using OnStop = std::function<void()>;
  using Filter = std::function<bool(const RDCConnectionPtr&)>;
  using ClipboardFactory = std::function<std::shared_ptr<SL::Clipboard_Lite::IClipboard_Configuration>()>;

  // The process-wide server, made on the first call.
  static std::shared_ptr<RDCServer> Instance();
  // A server of its own (tests); the clipboard factory makes the clipboard at Launch
  // (empty: the system clipboard).
  static std::shared_ptr<RDCServer> Create(ClipboardFactory clipboardFactory = {});

  explicit RDCServer(ClipboardFactory clipboardFactory = {});  // held by a shared pointer
  ~RDCServer();
  RDCServer(const RDCServer&) = delete;
  RDCServer& operator=(const RDCServer&) = delete;

  // File-content answers queued for one viewer at most; further requests are refused
  // until it has taken what waits (a viewer that asks without reading grows nothing).
  static constexpr uint64_t kMaxQueuedAnswerBytes = 8u << 20;
  static constexpr uint64_t kQueuedAnswerCost = 1024;  // what one queued answer counts beyond its bytes

  // Frame updates queued for one viewer at most: one being written and one waiting, as the
  // encoder keeps at most one frame waiting. A pass that finds a viewer's queue full sends it
  // nothing; its changed regions keep gathering, its whole-frame needs stay, and a later pass
  // after the queue drained sends them, so the viewer's picture comes out current. Counted in
  // updates, not bytes: a byte budget would let many seconds of stale small updates wait on a
  // slow link, and one whole frame (33 MB raw at 3840 × 2160) must always fit. The bytes held
  // per viewer are then at most two updates, each at most a whole frame per monitor or the
  // gathered regions' bound below.
  static constexpr uint64_t kMaxQueuedFrameUpdates = 2;
  // The regions gathered for one viewer while its queue is full are dropped past this size
  // or count, and whole frames of their monitors asked for in their place: those show the
  // same changes in at most a picture's bytes each. The count stays well below what one
  // update can carry (65535 rectangles), past which a region would be left out.
  static constexpr uint64_t kMaxGatheredRegionBytes = 16u << 20;
  static constexpr size_t kMaxGatheredRegions = 4096;

  // Whether the person at this computer lets the viewer of one connection drive it now,
  // asked with the peer node the connection was attached for (its operator's node). Asked
  // on the reader threads before every key and pointer event, and by RecheckInputGate
  // (cheap, any thread; asked with the server's input lock held, so it must not call into
  // the server); while it answers false that viewer's keys and pointer are dropped and what
  // it holds down is released, other viewers unaffected. Without a gate nothing is
  // injected. Set by the program at start-up; any thread.
  using InputGate = std::function<bool(const std::string& peerNode)>;
  void SetInputGate(InputGate gate);
  // The gate's answer may have changed (control withdrawn here): asks it again for every
  // connection and releases at once what the refused viewers hold down, without waiting
  // for their next event. Any thread.
  void RecheckInputGate();

  // Session core. peerNode: the node the connection serves, which the input gate is asked
  // about.
  RDCConnectionPtr AttachConnection(OnStop onStop, const std::string& peerNode = {});
  void StartConnection(const RDCConnectionPtr& connection, const tarvik::IO::Transport::Ptr& transport, int priority);
  void RemoveTransport(const RDCConnectionPtr& connection, const tarvik::IO::Transport::Ptr& transport);
  void TerminateConnection(const RDCConnectionPtr& connection);
  void UpdateMonitors(const std::vector<SL::Screen_Capture::Monitor>& monitors);
  void BroadcastMessage(const kelmark::rdc::utils::BufferPtr& message, const Filter& filter, bool async);
  void Stop();

  // Capture and encode pipeline. Launch always returns true.
  bool Launch(kelmark::rdc::protocol::EncodingType encoding, int quality, bool jpegGrayscale, int frameRate);
  void ProcessNewFrame(const SL::Screen_Capture::Image& image, const SL::Screen_Capture::Monitor& monitor,
                       bool changed);
  void ProcessFrameChanged(const SL::Screen_Capture::Image& image, const SL::Screen_Capture::Monitor& monitor,
                           bool unused);
  void ProcessCaptureFail(const SL::Screen_Capture::Monitor& monitor, int64_t code);
  void ProcessMouseChanged(const SL::Screen_Capture::Image* cursor, const SL::Screen_Capture::MousePoint& point);

  // This computer's clipboard changed (the clipboard manager's callbacks).
  void ProcessClipboardChanged(const std::string& text);
  void ProcessClipboardChanged(const SL::Clipboard_Lite::Image& image);
  void ProcessClipboardChanged(int32_t streamId, const std::vector<SL::Clipboard_Lite::File::Ptr>& files);

  // Broadcast filters; each first requires a transport.
  static Filter AnyViewer();
  static Filter WantsMonitor(int32_t monitor);
  static Filter ClipboardViewers();
  static Filter PushModeClipboard();    // peer version below 2
  static Filter StreamModeClipboard();  // peer version 2 or more
  static Filter PointerViewers();
  // The connection of that serial number; *accepted is set when one was found.
  static Filter Addressed(uint32_t serial, std::shared_ptr<bool> accepted = nullptr);

  // The per-user folder of received files: "$XDG_RUNTIME_DIR/VN2/rdc" when that variable
  // is set, else "<temporary folder>/rdc-<uid>" (TMPDIR, TMP, TEMP, TEMPDIR, else /tmp);
  // made with mode 0700 and checked to be a real folder of this user; empty when that
  // cannot be ensured. The viewer side keeps its received files there too.
  static std::string ReceivedFilesRoot();
  // The folder of the files one connection's viewer pushes here, "<root>/host/<serial>"
  // ("" without a root); each transfer goes to a subfolder named by its stream id.
  static std::string PushedFilesFolder(uint32_t serial);

  // What one transfer a viewer pushes may take (bytes, files, path depth, free space left);
  // a transfer past a bound is stopped, the rest of its stream dropped and its folder
  // removed. Applies to transfers that start afterwards; any thread.
  void SetPushLimits(const kelmark::rdc::protocol::PushLimits& limits);

  // Inspection (tests, benchmarks).
  size_t ConnectionCount();
  uint64_t PendingEncodes() const;
  uint64_t QueuedSends() const;
  // Whether the monitor's picture copies have a free buffer of `bytes` ready.
  bool HasPictureMemory(int32_t monitorId, size_t bytes);
  std::shared_ptr<SL::Screen_Capture::IScreenCaptureManager> GetCaptureManager();

 private:
  friend struct RDCServerReader;
  void NetworkWorker(RDCConnectionPtr connection, tarvik::IO::Transport::Ptr transport);
  // Waits (bounded) for the reader threads to end and joins them; part of Stop.
  void JoinWorkers();
  // Releases the keys and buttons a viewer still holds, so that none stays down on this
  // computer after the viewer went away, and drops the keys it typed that still wait.
  // The Locked form with the input lock held.
  void ReleaseHeldInput(const RDCConnectionPtr& connection);
  void ReleaseHeldInputLocked(const RDCConnectionPtr& connection);
  // The gate's answer, asked with the input lock held. The first refusal after an answer
  // that allowed (or ever) logs a line and releases what the viewer holds.
  bool InputAllowed(const RDCConnectionPtr& connection);
  // Removes the folder of an earlier pushed transfer on the "files" loop (Stop drains it); at
  // once when several wait there or the loop stopped, so that a viewer switching streams
  // faster than folders go is slowed instead.
  void RemoveFolderLater(const std::string& path);
  // Registers the six clipboard callbacks on the configuration and starts it.
  std::shared_ptr<SL::Clipboard_Lite::IClipboard_Manager> StartClipboard(
      const std::shared_ptr<SL::Clipboard_Lite::IClipboard_Configuration>& config);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
