#pragma once
// RDCClientBackend: the viewer side of one remote-desktop session with one host computer.
//
// The hub module creates a session per remote-control channel group, launches it and hands
// it the group's transports. The session reads the host's messages on one reader thread per
// transport, keeps one front end per host monitor, acknowledges and decodes frames on its
// "decoder" work loop and hands them through its "renderer" loop to the front ends, and
// sends the operator's keys, pointer, settings, clipboard and files back. A transport whose
// read fails leaves the session at once; the others carry it on, and the last one's end shuts
// the session down.
//
// Hand-overs between threads are bounded: while fewer than four jobs are in flight a
// producer posts and goes on; otherwise it waits for its job to run, so a slow decoder
// slows the reader of the transport instead of piling up frames.
//
// Threads: the hub module's threads (Launch, AddTransport, RemoveTransport, SendSettings,
// Shutdown, Close); one reader per transport; the decoder and renderer loops; the file-push
// thread and the clipboard watcher; the main thread (front ends and windows: input, window
// closed or hidden, pointer tracking, point conversion). Locks: the launch lock, the front-end
// lock and the file lock; never two at once, and front-end operations are called with the
// front-end lock released.
//
// Always made as a shared object (CreateRDCClientBackend); every thread and queued operation
// holds a shared reference while it runs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hubmodule/shared/common/Core/WorkLoop.h"
#include "hubmodule/shared/common/IO/Transport.h"
#include "rdc/codecs/EncodingType.h"
#include "rdc/protocol/ClipboardRecords.h"
#include "rdc/protocol/PushLimits.h"
#include "rdc/protocol/Readers.h"
#include "platform/capture/ScreenCapture.h"
#include "rdc/session/RDCClientFrontendBase.h"

class RDCConnection;
using RDCConnectionPtr = std::shared_ptr<RDCConnection>;

// The six clipboard callbacks a session installs on its clipboard manager.
struct RDCClipboardCallbacks {
  std::function<void(const std::string&)> onText;
  std::function<void(const SL::Clipboard_Lite::Image&)> onImage;
  std::function<void(int32_t, const std::vector<SL::Clipboard_Lite::File::Ptr>&)> onFiles;
  std::function<void(int32_t, const SL::Clipboard_Lite::File::Ptr&)> onFileStream;
  std::function<void(int32_t)> onFileStreamEnd;
  std::function<void(int32_t serial, int32_t streamId, int32_t index, uint64_t offset, size_t length)> onFileContent;
};

// What the session asks of its clipboard manager (the reader thread calls these).
class RDCClipboardPort {
 public:
  virtual ~RDCClipboardPort() = default;
  virtual void setText(const std::string& text) = 0;
  virtual void setImage(const SL::Clipboard_Lite::Image& image) = 0;
  virtual void setFiles(const std::vector<SL::Clipboard_Lite::File::Ptr>& files) = 0;
  virtual void addFileStream(int32_t serial, int32_t streamId, const std::string& path, uint64_t size,
                             uint8_t flag) = 0;
  virtual void deliverFileContent(int32_t serial, int32_t streamId, int32_t index, uint64_t offset,
                                  const uint8_t* data, size_t length) = 0;
};

class RDCClientBackend : public std::enable_shared_from_this<RDCClientBackend> {
 public:
  // (monitor, whether its window is open: false once the host stopped listing the monitor or
  // its window closed, error number or 0). Called on the session's threads.
  using on_monitor_changed_f = std::function<void(const SL::Screen_Capture::Monitor&, bool windowOpen, uint32_t code)>;
  using on_disconnected_f = std::function<void()>;
  using FrontendFactory = RDCFrontendFactory;
  // Makes the clipboard manager with the session's callbacks and starts it.
  using ClipboardFactory = std::function<std::shared_ptr<RDCClipboardPort>(const RDCClipboardCallbacks&)>;

  // What a session is made with beyond the protocol; tests replace the parts they play.
  struct Options {
    FrontendFactory makeFrontend;    // empty: the process default (SetDefaultFrontendFactory)
    ClipboardFactory makeClipboard;  // empty: the process default (no clipboard without one)
    // A wanted monitor without a FrameUpdate this long gets error 60 and a whole-frame
    // request, asked again while no picture comes (the pause doubling up to
    // kWatchdogBackOffLimit × watchdogMs). The deadline runs from the monitor's listing;
    // until its window shows a picture, only a picture pushes it.
    uint64_t watchdogMs = 5000;
    std::string receivedFilesRoot;   // empty: ReceivedFilesRoot()
    std::function<void(int ms)> sleepMs;  // the file push's pauses; empty: a real sleep
    // What one transfer the host pushes unasked may take: bytes, files, path elements of a
    // file, and the free space it must leave in the received-files folder (whose file
    // system is often in memory). A transfer past a bound is stopped and its folder removed.
    using PushLimits = kelmark::rdc::protocol::PushLimits;
    PushLimits pushLimits;
  };

  static constexpr int kHandOverBound = 4;      // a producer waits for the 4th job in flight
  static constexpr size_t kMaxMonitorWindows = 16;  // monitor windows a session opens at most
  static constexpr uint64_t kWatchdogBackOffLimit = 6;  // a silent monitor is asked again within 6 periods

  static void SetDefaultFrontendFactory(FrontendFactory factory);
  static void SetDefaultClipboardFactory(ClipboardFactory factory);

  RDCClientBackend();
  explicit RDCClientBackend(Options options);
  ~RDCClientBackend();
  RDCClientBackend(const RDCClientBackend&) = delete;
  RDCClientBackend& operator=(const RDCClientBackend&) = delete;

  // Called by the hub module.
  bool Launch(kelmark::rdc::protocol::EncodingType encoding, int quality, bool grayscale, int frameRate,
              on_monitor_changed_f onMonitorChanged, on_disconnected_f onDisconnected);
  // A session over one direct TLS connection (anonymous Diffie-Hellman) to host:port, made
  // on a detached thread; true at once. Logs "already launched" when it was launched before.
  bool Launch(const std::string& host, const std::string& port, kelmark::rdc::protocol::EncodingType encoding,
              int quality, bool grayscale, int frameRate, on_monitor_changed_f onMonitorChanged,
              on_disconnected_f onDisconnected);
  void AddTransport(const tarvik::IO::Transport::Ptr& transport, int priority);
  void RemoveTransport(const tarvik::IO::Transport::Ptr& transport);
  // One Settings message (the pointer rate, when not given, is the frame rate) and, for each
  // monitor of the set, a full frame request. False without a transport or when the send failed.
  bool SendSettings(const kelmark::rdc::protocol::StreamSettings& settings, const std::set<int32_t>* monitors);
  void Shutdown();
  // Shuts down and lets every front end go, each told to close its window (which happens on
  // the window's own thread later); waits for no front end.
  void Close();
  void CloseTransports();

  // Called by the front ends and windows, on the main thread.
  bool SendKeyboardEvent(uint32_t usage, bool down);
  bool SendMouseEvent(int16_t x, int16_t y, uint16_t buttons);
  bool SendFrameUpdateRequest(bool incremental, int32_t monitorId, uint16_t x, uint16_t y, uint16_t width,
                              uint16_t height);
  void OnWindowClosed(int32_t monitorId);
  void OnWindowHidden(int32_t monitorId);
  bool IsMouseTracking();
  bool ScreenToRemotePoint(RDCPoint screen, RDCPoint& out);

  // Clipboard and files.
  bool SendClipboardChanged(const std::string& text);
  bool SendClipboardChanged(const SL::Clipboard_Lite::Image& image);
  bool SendClipboardChanged(int32_t streamId, const std::vector<SL::Clipboard_Lite::File::Ptr>& files);
  bool SendFileStream(int32_t streamId, const SL::Clipboard_Lite::File::Ptr& file, int flag);
  bool SendFileStreamEnd(int32_t streamId);
  bool SendFileContentRequest(int32_t streamId, int32_t index, uint64_t offset, uint32_t length);
  void SetClipboardText(const std::string& text);
  void SetClipboardImage(const SL::Clipboard_Lite::Image& image);
  void SetClipboardFiles(const std::vector<SL::Clipboard_Lite::File::Ptr>& files);

  // Hands one frame to the monitor's front end.
  void DeliverFrame(int32_t monitorId, const RDCFrame& frame);
  void ReportError(int32_t monitorId, int code);

  // Inspection (tests, diagnostics).
  RDCConnectionPtr GetConnection();
  std::vector<RDCClientFrontendPtr> GetFrontends();
  uint64_t DecodesInFlight() const;
  uint64_t RendersInFlight() const;
  // The monitors with a frame deadline (waits for the decoder loop; not from its thread).
  size_t WatchdogCount();
  // Whether the monitor's decoded pictures have a free buffer of `bytes` ready (waits for the
  // decoder loop; not from its thread).
  bool HasPictureMemory(int32_t monitorId, size_t bytes);
  // The folder of one pushed transfer's received files: "<root>/viewer/<session>/<stream>",
  // the session numbered in this process.
  std::string ReceivedFolder(int32_t streamId) const;

  // The per-user folder for received files: "$XDG_RUNTIME_DIR/VN2/rdc" when that variable is
  // set, else "<temporary folder>/rdc-<uid>"; made with mode 0700 and checked to be a folder
  // of ours (not a link); empty when that cannot be ensured.
  static std::string ReceivedFilesRoot();

 private:
  void NetworkWorker(tarvik::IO::Transport::Ptr transport);
  // Asks the host for every monitor's whole picture but `except` (a new or a remaining
  // transport, a capture failure's queues dropped).
  void RequestWholeFrames(std::optional<int32_t> except = std::nullopt);
  void FilePushWorker(RDCConnectionPtr connection, int32_t streamId, std::vector<SL::Clipboard_Lite::File::Ptr> files);
  void AddMonitor(const SL::Screen_Capture::Monitor& monitor);
  void OnPointerPosition(int x, int y);
  void OnPointerImage(const RDCImage& image, uint16_t hotX, uint16_t hotY);
  bool SendBuffer(const RDCConnectionPtr& connection, const kelmark::rdc::utils::BufferPtr& message,
                  bool countAsPriority);
  void HandleMessage(const RDCConnectionPtr& connection, kelmark::rdc::protocol::HostMessage& message,
                     std::map<int32_t, uint32_t>& acks);
  void OnFrameRect(const RDCConnectionPtr& connection, std::map<int32_t, uint32_t>& acks,
                   kelmark::rdc::protocol::FrameRect&& rect);
  void SendFrameAcks(const RDCConnectionPtr& connection, const std::map<int32_t, uint32_t>& acks);
  void Decode(const RDCConnectionPtr& connection, const kelmark::rdc::protocol::FrameRect& rect);
  void ArmWatchdog(int32_t monitorId, bool picture);
  void PreparePicture(int32_t monitorId, int width, int height);
  bool Drawable(int32_t monitorId);
  void ForgetPictures();
  void AskAgainAfterLoss(int32_t monitorId);
  void ScheduleWatchdog(int32_t monitorId, uint64_t delayMs, uint64_t retryMs);
  void CheckWatchdog(int32_t monitorId, uint64_t arming, bool reported);
  void OnCaptureFailed(int32_t monitorId, int code);
  void OnClipboardImage(const kelmark::rdc::protocol::ClipboardImage& message);
  void OnMonitors(const kelmark::rdc::protocol::Monitors& message);
  void OnFileHeader(const RDCConnectionPtr& connection, const kelmark::rdc::protocol::FileHeader& message);
  void RemoveFolderLater(const std::string& folder);
  // Stops the pushed transfer of the stream past one of its bounds (the caller holds the
  // file lock): its files are closed and dropped, its folder removed, and what follows of
  // it dropped until another stream begins.
  void RefusePushLocked(const RDCConnectionPtr& connection, int32_t streamId);
  // Tells the operator, in the log and over every window, why a pushed transfer was refused.
  void TellPushRefused(int32_t streamId, const std::string& reason);
  void OnFileChunk(const RDCConnectionPtr& connection, const kelmark::rdc::protocol::FileChunk& message);
  void OnFileStream(const RDCConnectionPtr& connection, const kelmark::rdc::protocol::FileStream& message);
  void OnFileContentRequest(const RDCConnectionPtr& connection,
                            const kelmark::rdc::protocol::FileContentRequest& message);
  std::shared_ptr<RDCClipboardPort> GetClipboard();
  on_monitor_changed_f MonitorCallback();
  RDCClientFrontendPtr FindFrontend(int32_t monitorId);
  std::map<int32_t, RDCClientFrontendPtr> CopyFrontends();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using RDCClientBackendPtr = std::shared_ptr<RDCClientBackend>;

RDCClientBackendPtr CreateRDCClientBackend(RDCClientBackend::Options options = {});
