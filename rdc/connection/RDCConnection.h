#pragma once
// RDCConnection: one end of an rdc session, used alike by the viewer session and by the
// host for each connected viewer.
//
// It keeps the transports of one channel group ordered by priority and sends every message
// whole through the best one that works; each transport's reader thread reads through it
// (RecvExact) directly on the transport's socket. Beside the transports it holds the
// session state both sides share: the peer's protocol version, the stream settings, the
// input and clipboard switches, the host's input and frame-request records, the monitors
// the viewer wants, one codec per encoding per monitor, the files of a pushed transfer and
// a process-wide serial number.
//
// Threads: any thread may Send (the send lock keeps whole messages apart); RecvExact on a
// transport is called only by that transport's reader thread. The transport, send, monitor
// and codec locks are independent; none is held while another is taken, and no lock but
// the send lock is held during a write.
//
// Held through RDCConnectionPtr; destroying it closes the transports that remain.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hubmodule/shared/common/IO/Transport.h"
#include "rdc/codecs/EncodingType.h"
#include "rdc/codecs/RDCICodec.h"
#include "rdc/protocol/Buffer.h"
#include "rdc/protocol/ClipboardRecords.h"

class RDCConnection {
 public:
  // How long one write may wait for a peer that takes no byte before the transport is
  // given up (applied to every transport added).
  static constexpr int kDefaultSendTimeoutMs = 10000;

  RDCConnection();
  virtual ~RDCConnection();
  RDCConnection(const RDCConnection&) = delete;
  RDCConnection& operator=(const RDCConnection&) = delete;

  // Inserts before the first entry of lower priority (after equal ones).
  void AddTransport(const tarvik::IO::Transport::Ptr& transport, int priority);
  // Removes the entry of that transport (left running); false when it was not listed.
  bool RemoveTransport(const tarvik::IO::Transport::Ptr& transport);
  // Terminates every transport, first to last, and empties the list.
  void CloseTransports();
  bool HasTransports() const;
  // The transports from the highest priority down.
  std::vector<tarvik::IO::Transport::Ptr> GetTransports() const;

  // Sends one whole message through the best transport whose socket is connected, failing
  // over to the next. A transport that took part of a message is terminated and dropped:
  // the rest of its stream could no longer be read. False when no transport took it whole.
  bool Send(const void* data, size_t length);
  bool Send(const kelmark::rdc::utils::BufferPtr& message) {
    return message && Send(message->data(), message->size());
  }
  // Reads exactly length bytes from the transport's socket; false on any shortfall.
  bool RecvExact(const tarvik::IO::Transport::Ptr& transport, void* buffer, size_t length);

  // The write time-out given to transports added from now on (0: none).
  void SetSendTimeout(int ms);

  void SetMonitors(const std::set<int32_t>& monitors);
  bool HasMonitor(int32_t monitor) const;
  std::set<int32_t> GetMonitors() const;

  // The monitor's codec of the encoding (the connection's encoding when none is given);
  // makes the monitor's six codecs on first use with the frame rate and quality of now.
  // Empty for the raw encoding and unknown numbers.
  std::shared_ptr<RDCICodec> GetCodec(int32_t monitor, const kelmark::rdc::protocol::EncodingType* encoding = nullptr);
  // Drops the codecs of the monitor, or of every monitor for -1.
  void ResetCodecs(int monitor);

  uint32_t GetSerialNumber() const { return SerialNumber; }

  // Session state: plain fields that their users read and write directly.
  std::atomic<int> PeerVersion{1};
  std::atomic<bool> PointerDisabled{false};
  std::atomic<bool> KeyboardDisabled{false};
  std::atomic<bool> ClipboardEnabled{true};
  std::atomic<int> FrameRate{10};
  std::atomic<kelmark::rdc::protocol::EncodingType> Encoding{kelmark::rdc::protocol::JPEG};
  std::atomic<int> Quality{70};
  std::atomic<bool> DisableUIEffects{false};
  std::atomic<bool> AdjustResolution{false};
  std::atomic<bool> JpegGrayscale{false};
  // The host's records of held buttons and keys (changed by one reader at a time).
  std::atomic<uint16_t> LastButtonMask{0};
  std::map<uint32_t, bool> PressedKeys;
  // Guarded by the host's frame mutex: the whole frames the viewer asked for, and per monitor
  // the picture version of the last whole frame sent to a video viewer (for a viewer whose
  // first picture goes in another encoding, that of its first picture).
  std::map<int32_t, bool> FrameRequests;
  std::map<int32_t, uint64_t> SentPictures;
  // The host's whole-frame messages per monitor, reused once sent ("encoder" loop only).
  std::map<int32_t, kelmark::rdc::utils::BufferPool> FrameMessages;
  // The viewer session's files the host pushes, guarded by its file lock (the host keeps the
  // transfers viewers push to it in its own records).
  std::vector<SL::Clipboard_Lite::File::Ptr> ReceivedFiles;
  int32_t CurrentStreamId = -1;
  // The mark that a pushed stream has begun: every 32-bit id, 0xFFFFFFFF included, is a
  // stream id, so "none yet" is kept apart from CurrentStreamId.
  bool HasCurrentStream = false;
  // The host's file-content answers queued for this viewer and not yet sent, in bytes (with
  // a share per answer for its queue entry).
  std::atomic<uint64_t> QueuedAnswerBytes{0};
  // The host's frame updates queued for this viewer and not yet sent (the one being written
  // included).
  std::atomic<uint64_t> QueuedFrameUpdates{0};

  // The host's: the peer node this connection serves, set when it is attached, before any
  // reader runs, and only read after that.
  std::string PeerNode;

  const uint32_t SerialNumber;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using RDCConnectionPtr = std::shared_ptr<RDCConnection>;

inline RDCConnectionPtr CreateRDCConnection() { return std::make_shared<RDCConnection>(); }
