#pragma once
// Readers of the two directions of the rdc protocol. Each reads one whole message from a
// byte source that delivers exact counts (a transport's socket through RDCConnection) and
// hands it back parsed; what a side does with a message is the session's business.
//
// Every length, count and size a peer announces is checked against Limits before anything
// is allocated for it, and large bodies are read in slices so that memory grows only with
// the bytes that really arrived. A message that breaks a limit, or whose sizes contradict
// each other, is refused: the reader logs the message type and the length and returns
// Refused, and the caller must close the connection (the stream can no longer be trusted).
// An unknown type byte is a message of its own (UnknownType): one byte is consumed. A run of
// them usually means the stream has lost step: it is logged once, with its length, when it
// ends; past the first runs of a stream they are only counted, and logged with the reader's end.
//
// A reader object is used by one thread at a time (the transport's reader thread). The
// monitor table may be shared by the readers of all transports of one connection.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rdc/protocol/Messages.h"

namespace kelmark::rdc::protocol {

// Fills exactly length bytes; false when they could not all be read.
using ReadExact = std::function<bool(void* buffer, size_t length)>;

enum class ReadStatus {
  Message,  // out holds one message
  Closed,   // a read failed (short read, closed socket): the transport is done
  Refused,  // the peer broke a limit or sent contradictory sizes: close the connection
};

// ---- messages ------------------------------------------------------------------------

struct FrameRect {
  int32_t monitorId = 0;
  uint16_t x = 0, y = 0, width = 0, height = 0;
  uint8_t bytesPerPixel = 0;
  int32_t encoding = 0;
  uint32_t frameNumber = 0;
  utils::BufferPtr data;  // empty for a rectangle without data (data length 0 or 0xFFFFFFFF)
};
struct FrameUpdate {
  uint16_t count = 0;
  std::vector<FrameRect> rects;  // empty when the rectangles went to a FrameRectSink
};
struct SetColourMapEntries {
  uint16_t firstColour = 0, count = 0;
};
struct Bell {};
struct ClipboardText {
  std::string text;
};
struct ClipboardImage {
  uint16_t width = 0, height = 0;
  uint8_t bytesPerPixel = 0;
  int32_t encoding = 0;
  utils::BufferPtr data;  // empty when the data length is 0
};
struct Monitors {
  // Id, Index, offsets, size, Scaling (from the dpi) and the name in DisplayName; Adapter
  // 0x7FFFFFFF and 0 elsewhere.
  std::vector<SL::Screen_Capture::Monitor> monitors;
  std::vector<uint16_t> dpi;  // as received, one per monitor
};
struct PointerPosition {
  int16_t x = 0, y = 0;
};
struct PointerImage {
  uint16_t hotX = 0, hotY = 0, width = 0, height = 0;
  uint8_t bytesPerPixel = 0;
  utils::BufferPtr pixels;  // empty when width × height × bpp is 0
};
struct CaptureFailed {
  int32_t monitorId = 0;
  uint32_t code = 0;
};
struct FrameUpdateRequest {
  bool incremental = false;
  int32_t monitorId = 0;
  uint16_t x = 0, y = 0, width = 0, height = 0;
};
struct KeyboardEvent {
  bool down = false;
  uint32_t usage = 0;
};
struct MouseEvent {
  uint16_t buttons = 0;
  int16_t x = 0, y = 0;
};
struct FrameAck {
  int32_t monitorId = 0;
  uint32_t frameNumber = 0;
};
struct FileHeader {
  uint32_t streamId = 0;
  std::string path;  // empty: the transfer is complete
};
struct FileChunk {
  uint32_t streamId = 0;
  utils::BufferPtr data;  // empty when the length is 0
};
struct Settings {
  StreamSettings stream;  // a byte of kUnchanged is an absent field; a flag byte other than 0 is on
  std::optional<std::vector<int32_t>> monitors;  // none for count 0xFFFF
};
struct FileStream {
  uint8_t flag = 0;
  uint32_t streamId = 0;
  uint64_t size = 0;
  std::string path;  // empty: the list of the stream is complete
};
struct FileStreamEnd {
  uint32_t streamId = 0;
};
struct FileContentRequest {
  uint32_t streamId = 0, fileIndex = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
};
struct FileContent {
  uint32_t streamId = 0, fileIndex = 0;
  uint64_t offset = 0;
  utils::BufferPtr data;  // empty when the length is 0
};
struct ReservedMessage {};  // type 100
struct ProtocolVersion {
  int version = 0;  // 1 or 2
};
struct UnknownType {
  uint8_t type = 0;
};

// What the host sends; read by the viewer.
using HostMessage = std::variant<FrameUpdate, SetColourMapEntries, Bell, ClipboardText, ClipboardImage, Monitors,
                                 PointerPosition, PointerImage, FileHeader, FileChunk, Settings, CaptureFailed,
                                 FileStream, FileStreamEnd, FileContentRequest, FileContent, ReservedMessage,
                                 ProtocolVersion, UnknownType>;
// What the viewer sends; read by the host.
using ViewerMessage = std::variant<FrameUpdateRequest, KeyboardEvent, MouseEvent, ClipboardText, ClipboardImage,
                                   FileHeader, FileChunk, Settings, FrameAck, FileStream, FileStreamEnd,
                                   FileContentRequest, FileContent, ReservedMessage, ProtocolVersion, UnknownType>;

// The monitors the host listed last (id -> width, height), against which raw rectangles
// are checked. Filled by the host-stream reader from every Monitors message. Thread-safe.
class MonitorTable {
 public:
  void Update(const std::vector<SL::Screen_Capture::Monitor>& monitors);
  bool Find(int32_t id, uint16_t& width, uint16_t& height) const;

 private:
  mutable std::mutex lock_;
  std::map<int32_t, std::pair<uint16_t, uint16_t>> sizes_;
};

// Receives each rectangle of a FrameUpdate as soon as it has been read (in order), so that
// its processing can start while the rest of the update arrives.
using FrameRectSink = std::function<void(FrameRect&& rect)>;

// Reads the host's stream (viewer side).
class HostStreamReader {
 public:
  virtual ~HostStreamReader() = default;
  // With a sink, the rectangles of a FrameUpdate go to it and FrameUpdate::rects stays empty.
  virtual ReadStatus Read(const ReadExact& source, HostMessage& out, const FrameRectSink& sink = {}) = 0;
  // The type byte of the last message read (valid after Closed and Refused too, once the
  // type byte itself arrived).
  virtual int LastType() const = 0;
};

// Reads the viewer's stream (host side).
class ViewerStreamReader {
 public:
  virtual ~ViewerStreamReader() = default;
  virtual ReadStatus Read(const ReadExact& source, ViewerMessage& out) = 0;
  virtual int LastType() const = 0;
};

std::shared_ptr<HostStreamReader> CreateHostStreamReader(const Limits& limits = DefaultLimits(),
                                                         std::shared_ptr<MonitorTable> monitors = nullptr);
std::shared_ptr<ViewerStreamReader> CreateViewerStreamReader(const Limits& limits = DefaultLimits());

// A source over bytes in memory (tests, fuzzers): consumes from the front.
ReadExact MemorySource(const uint8_t* data, size_t size, size_t* consumed = nullptr);

}  // namespace kelmark::rdc::protocol
