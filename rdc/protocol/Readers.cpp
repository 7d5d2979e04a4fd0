/*
 * Turns a byte stream into typed messages, one per Read call, for either direction. Read takes the
 * fixed header, tries the layouts both directions share, then switches on the direction's own
 * types; lengths and counts from the header are checked against the limits before the body they
 * announce is read. The host reader also stores the sizes from each accepted monitor list in a
 * MonitorTable and holds raw rectangles against them, so a list has to be read before the
 * rectangles it describes. Closed and Refused can leave the source in the middle of a message,
 * where the next byte is no longer a type byte.
 */
#include "rdc/protocol/Readers.h"

#include <algorithm>
#include <cstring>

#include "hubmodule/shared/common/Core/Logging.h"
#include "rdc/protocol/Wire.h"

namespace kelmark::rdc::protocol {

using namespace wire;
using utils::Buffer;
using utils::BufferPtr;

// Replaces the whole table, so monitors absent from the new list are forgotten. The map is built
// before the lock is taken and the old entries are freed after it is released, which keeps the
// locked part down to the swap. Of two monitors with the same id the later one stays.
void MonitorTable::Update(const std::vector<SL::Screen_Capture::Monitor>& monitors) {
  std::map<int32_t, std::pair<uint16_t, uint16_t>> sizes;
  for (const auto& m : monitors)
    sizes[m.Id] = {static_cast<uint16_t>(m.Width), static_cast<uint16_t>(m.Height)};
  std::lock_guard<std::mutex> g(lock_);
  sizes_.swap(sizes);
}

// Copies the size out under the lock, so the caller holds nothing that a concurrent Update could
// replace. When the id is unknown, width and height keep the values the caller gave them.
bool MonitorTable::Find(int32_t id, uint16_t& width, uint16_t& height) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = sizes_.find(id);
  if (it == sizes_.end()) return false;
  width = it->second.first;
  height = it->second.second;
  return true;
}

// The returned function keeps the bare pointers, so the data and the consumed counter must outlive
// it and its copies. Copies share one position through pos: a read through one of them moves the
// others on as well.
ReadExact MemorySource(const uint8_t* data, size_t size, size_t* consumed) {
  auto pos = std::make_shared<size_t>(0);
  if (consumed) *consumed = 0;
  return [data, size, pos, consumed](void* buffer, size_t length) {
    // Since *pos never exceeds size, this subtraction cannot wrap, whereas *pos + length could for
    // a huge length. A read that does not fit copies nothing and leaves the position alone: with
    // 10 bytes and 8 consumed, a request for 4 fails and a later one for 2 still succeeds.
    if (length > size - *pos) return false;
    if (length) std::memcpy(buffer, data + *pos, length);
    *pos += length;
    if (consumed) *consumed = *pos;
    return true;
  };
}

namespace {

// Bodies up to this size are read in one go; larger ones in slices of it, the buffer
// growing with what arrived, so a peer that announces much and sends little costs little.
constexpr size_t kSlice = 1 << 20;

// Fills out with exactly length bytes from the source. The caller must have checked length against
// a limit, as nothing here bounds it. A length of 0 succeeds with an empty container and without
// touching the source.
template <class Container>
bool ReadBody(const ReadExact& source, size_t length, Container& out) {
  out.clear();
  size_t done = 0;
  while (done < length) {
    const size_t n = std::min(kSlice, length - done);
    // Doubling keeps the number of reallocations low, and the cap at length avoids room beyond the
    // body. For a 3 MiB body into an empty container the requests are 1 MiB, then 2 MiB, then 3
    // MiB rather than 4, each made only after the slice before it has arrived.
    if (out.capacity() < done + n) out.reserve(std::min(length, std::max(done + n, 2 * out.capacity())));
    out.resize(done + n);
    // On failure out keeps its enlarged size, with the last slice not filled as promised, so
    // callers must not use the content.
    if (!source(out.data() + done, n)) return false;
    done += n;
  }
  return true;
}

// Covers the host's own types whose content can be refused; null sends TypeName on to the shared
// names.
const char* HostTypeName(int type) {
  switch (type) {
    case host::FrameUpdate: return "FrameUpdate";
    case host::ClipboardText: return "ClipboardText";
    case host::ClipboardImage: return "ClipboardImage";
    case host::Monitors: return "Monitors";
    case host::PointerImage: return "PointerImage";
    default: return nullptr;
  }
}
const char* ViewerTypeName(int type) {
  switch (type) {
    case viewer::ClipboardText: return "ClipboardText";
    case viewer::ClipboardImage: return "ClipboardImage";
    default: return nullptr;
  }
}
// Last step of the lookup, so it must not return null: Refuse prints the result with %s.
const char* SharedTypeName(int type) {
  switch (type) {
    case FileHeaderType: return "FileHeader";
    case FileChunkType: return "FileChunk";
    case SettingsType: return "Settings";
    case FileStreamType: return "FileStream";
    case FileContentType: return "FileContent";
    default: return "message";
  }
}

// What both readers share: the limits, the last type, refusals, and the messages that
// have the same layout in both directions.
class ReaderCore {
 public:
  ReaderCore(const Limits& limits, bool fromHost) : limits_(limits), fromHost_(fromHost) {}
  // The open run is closed first, so that it is either logged or added to the totals before the
  // summary prints them.
  ~ReaderCore() {
    EndUnknownRun();
    if (unloggedBytes_ != 0)
      TLOG.Warning("%llu more bytes of unknown message types from the %s were skipped in %llu runs",
                   static_cast<unsigned long long>(unloggedBytes_), fromHost_ ? "host" : "viewer",
                   static_cast<unsigned long long>(unloggedRuns_));
  }
  ReaderCore(const ReaderCore&) = delete;
  ReaderCore& operator=(const ReaderCore&) = delete;

  // The direction decides first because the same number can differ between them: 7 is PointerImage
  // from a host but ClipboardImage from a viewer.
  const char* TypeName(int type) const {
    const char* name = fromHost_ ? HostTypeName(type) : ViewerTypeName(type);
    return name ? name : SharedTypeName(type);
  }

  // Names the message by lastType_, so it is meant for use after ReadHeader has stored the type.
  // It consumes nothing: whatever remains of the refused message stays in the source, and reading
  // on from there would take body bytes for type bytes.
  ReadStatus Refuse(const char* what, uint64_t length, uint64_t limit) const {
    TLOG.Error("refused %s (type %d) from the %s: %s %llu, allowed %llu", TypeName(lastType_), lastType_,
               fromHost_ ? "host" : "viewer", what, static_cast<unsigned long long>(length),
               static_cast<unsigned long long>(limit));
    return ReadStatus::Refused;
  }

  // Reads the type byte and the rest of the fixed header; 0 size means unknown type.
  ReadStatus ReadHeader(const ReadExact& source, uint8_t* header, size_t& size) {
    // Reset first, so that LastType gives -1 rather than the previous message's type when the
    // source ends before a new type byte.
    lastType_ = -1;
    if (!source(header, 1)) return ReadStatus::Closed;
    lastType_ = header[0];
    size = fromHost_ ? HostHeaderSize(header[0]) : ViewerHeaderSize(header[0]);
    if (size != 0) EndUnknownRun();
    // An unknown type has size 0 and a type without further fields may have size 1; in both cases
    // only the type byte is consumed. The caller's header buffer must hold the largest size, and
    // both readers pass 24 bytes, which the file content layouts use up to the last one.
    if (size > 1 && !source(header + 1, size - 1)) return ReadStatus::Closed;
    return ReadStatus::Message;
  }

  // An unknown type byte is skipped; a run of them is logged once, with its length, when
  // it ends (a known type or the end of the reader), so junk cannot flood the log.
  template <class Variant>
  ReadStatus Unknown(uint8_t type, Variant& out) {
    // Only the first type of a run is kept for the log. The bytes 200, 201, 200 followed by a
    // known type give three UnknownType messages but one log line, naming type 200 and 3 bytes.
    if (unknownRun_++ == 0) unknownFirst_ = type;
    out = UnknownType{type};
    return ReadStatus::Message;
  }

  // Does nothing when no run is open, so ReadHeader can call it for every known type. The first 16
  // runs get a line each, the 16th with the note that logging stops; from the 17th on only the
  // totals grow, and the destructor reports them.
  void EndUnknownRun() {
    if (unknownRun_ == 0) return;
    if (loggedRuns_ < kLoggedRuns) {
      ++loggedRuns_;
      TLOG.Warning("unknown message type %u from the %s: %llu byte%s of unknown types skipped%s", unknownFirst_,
                   fromHost_ ? "host" : "viewer", static_cast<unsigned long long>(unknownRun_),
                   unknownRun_ == 1 ? "" : "s",
                   loggedRuns_ == kLoggedRuns ? " (further runs are counted, and logged when the stream ends)" : "");
    } else {
      unloggedBytes_ += unknownRun_;
      ++unloggedRuns_;
    }
    unknownRun_ = 0;
  }

  ReadStatus Text(const uint8_t* h, const ReadExact& source, ClipboardText& msg) {
    const uint32_t n = Get32(h, 4);
    if (n > limits_.clipboardText) return Refuse("text length", n, limits_.clipboardText);
    return ReadBody(source, n, msg.text) ? ReadStatus::Message : ReadStatus::Closed;
  }

  // Dimensions and encoding are filled in before any check, so they are also set in a message that
  // carries no data.
  ReadStatus Picture(const uint8_t* h, const ReadExact& source, ClipboardImage& msg) {
    msg.width = Get16(h, 4);
    msg.height = Get16(h, 6);
    msg.bytesPerPixel = Get8(h, 8);
    msg.encoding = static_cast<int32_t>(Get32(h, 12));
    const uint32_t n = Get32(h, 16);
    // An image without data is accepted whatever its dimensions say, and data stays null; users of
    // the message have to test for that.
    if (n == 0) return ReadStatus::Message;
    if (n > limits_.clipboardImageBytes) return Refuse("data length", n, limits_.clipboardImageBytes);
    // For other encodings the relation between dimensions and data is not known here, so only the
    // length bound above applies to them.
    if (msg.encoding == Raw || msg.encoding == JPEG) {
      // The picture is (or decodes to) width × height BGRA pixels.
      const uint64_t pixels = uint64_t{msg.width} * msg.height * msg.bytesPerPixel;
      if (msg.bytesPerPixel != 4) return Refuse("bytes per pixel", msg.bytesPerPixel, 4);
      if (pixels == 0 || pixels > limits_.clipboardImageBytes)
        return Refuse("image size", pixels, limits_.clipboardImageBytes);
      // Despite its name, pixels counts bytes here: a raw 100 × 50 image must announce 100 × 50 ×
      // 4 = 20000. A JPEG may have another length, but its decoded size has passed the same limit.
      // The product is formed in 64 bits, which the largest header values cannot overflow.
      if (msg.encoding == Raw && n != pixels) return Refuse("raw data length", n, pixels);
    }
    msg.data = std::make_shared<Buffer>();
    return ReadBody(source, n, *msg.data) ? ReadStatus::Message : ReadStatus::Closed;
  }

  ReadStatus Header(const uint8_t* h, const ReadExact& source, FileHeader& msg) {
    msg.streamId = Get32(h, 4);
    const uint32_t n = Get32(h, 8);
    if (n > limits_.path) return Refuse("path length", n, limits_.path);
    return ReadBody(source, n, msg.path) ? ReadStatus::Message : ReadStatus::Closed;
  }

  ReadStatus Chunk(const uint8_t* h, const ReadExact& source, FileChunk& msg) {
    msg.streamId = Get32(h, 4);
    const uint32_t n = Get32(h, 8);
    if (n > limits_.fileChunk) return Refuse("chunk length", n, limits_.fileChunk);
    // An empty chunk is a valid message with null data, not with an empty buffer.
    if (n == 0) return ReadStatus::Message;
    msg.data = std::make_shared<Buffer>();
    return ReadBody(source, n, *msg.data) ? ReadStatus::Message : ReadStatus::Closed;
  }

  ReadStatus Stream(const uint8_t* h, const ReadExact& source, FileStream& msg) {
    msg.flag = Get8(h, 1);
    msg.streamId = Get32(h, 4);
    // Words 1 and 2 give 0x100000002. The size is passed on as announced, kDirectorySize included,
    // since no content follows in this message; only the path is a body here and has a limit.
    msg.size = Get64Split(h, 8);
    const uint32_t n = Get32(h, 16);
    if (n > limits_.path) return Refuse("path length", n, limits_.path);
    return ReadBody(source, n, msg.path) ? ReadStatus::Message : ReadStatus::Closed;
  }

  ReadStatus ContentRequest(const uint8_t* h, FileContentRequest& msg) {
    msg.streamId = Get32(h, 4);
    msg.fileIndex = Get32(h, 8);
    msg.offset = Get64Split(h, 12);
    msg.length = Get32(h, 20);
    return ReadStatus::Message;
  }

  ReadStatus Content(const uint8_t* h, const ReadExact& source, FileContent& msg) {
    msg.streamId = Get32(h, 4);
    msg.fileIndex = Get32(h, 8);
    msg.offset = Get64Split(h, 12);
    const uint32_t n = Get32(h, 20);
    if (n > limits_.fileContent) return Refuse("content length", n, limits_.fileContent);
    // Leaves data null, and takes no buffer from the pool for an answer without content.
    if (n == 0) return ReadStatus::Message;
    // A file is read in a stream of answers of one size: each is read into a buffer its
    // receiver has let go of, which then needs no zeroing and no fresh pages. The length
    // is bounded above, so the whole of it is made room for at once.
    msg.data = contentBuffers_.Take();
    msg.data->resize(n);
    return source(msg.data->data(), n) ? ReadStatus::Message : ReadStatus::Closed;
  }

  ReadStatus SettingsMsg(const uint8_t* h, const ReadExact& source, Settings& msg) {
    // Maps one settings byte to an optional: 255 becomes absent, while 0 is a value like the
    // others.
    const auto byte = [h](size_t at) -> std::optional<uint8_t> {
      const uint8_t v = Get8(h, at);
      return v == kUnchanged ? std::nullopt : std::optional<uint8_t>(v);
    };
    // Three outcomes from one byte: 255 is absent, 0 is false, anything else is true.
    const auto flag = [&](size_t at) -> std::optional<bool> {
      if (auto v = byte(at)) return *v != 0;
      return std::nullopt;
    };
    StreamSettings& s = msg.stream;
    s.frameRate = byte(1);
    s.pointerRate = byte(2);
    s.quality = byte(3);
    s.disableUIEffects = flag(4);
    s.adjustResolution = flag(5);
    if (auto e = byte(6)) s.encoding = static_cast<EncodingType>(*e);
    const uint16_t count = Get16(h, 8);
    // Has to come before the limit test, which would otherwise refuse 0xFFFF as a count of 65535.
    if (count == kNoMonitorList) return ReadStatus::Message;
    if (count > limits_.settingsMonitors) return Refuse("monitor count", count, limits_.settingsMonitors);
    Buffer ids;
    if (!ReadBody(source, size_t{count} * 4, ids)) return ReadStatus::Closed;
    // Sets the list even for a count of 0, so an empty list stays distinct from no list at all. It
    // is reached only once the ids have been read completely.
    msg.monitors.emplace();
    for (size_t i = 0; i < count; ++i) msg.monitors->push_back(static_cast<int32_t>(Get32(ids.data(), 4 * i)));
    return ReadStatus::Message;
  }

  // The messages of both directions; false in handled when the type is not one of them.
  template <class Variant>
  ReadStatus Shared(const uint8_t* h, const ReadExact& source, Variant& out, bool& handled) {
    // Can run before the direction's own switch because none of the numbers below is also a host
    // or viewer type. When handled comes back false, out is untouched and the source has not
    // moved.
    handled = true;
    ReadStatus st;
    switch (h[0]) {
      // Here and in the cases like it, out is assigned before the status is known, so it may hold
      // a partly read message. It is valid only when the status is Message.
      case FileHeaderType: { FileHeader m; st = Header(h, source, m); out = std::move(m); return st; }
      case FileChunkType: { FileChunk m; st = Chunk(h, source, m); out = std::move(m); return st; }
      case SettingsType: { Settings m; st = SettingsMsg(h, source, m); out = std::move(m); return st; }
      case FileStreamType: { FileStream m; st = Stream(h, source, m); out = std::move(m); return st; }
      case FileStreamEndType: out = FileStreamEnd{Get32(h, 4)}; return ReadStatus::Message;
      case FileContentRequestType: { FileContentRequest m; st = ContentRequest(h, m); out = m; return st; }
      case FileContentType: { FileContent m; st = Content(h, source, m); out = std::move(m); return st; }
      case ReservedType: out = ReservedMessage{}; return ReadStatus::Message;
      case ProtocolVersion1: out = ProtocolVersion{1}; return ReadStatus::Message;
      case ProtocolVersion2: out = ProtocolVersion{2}; return ReadStatus::Message;
      default: handled = false; return ReadStatus::Message;
    }
  }

  const Limits limits_;
  const bool fromHost_;
  int lastType_ = -1;
  utils::BufferPool contentBuffers_{2};  // FileContent bodies, reused once let go of

 private:
  static constexpr uint64_t kLoggedRuns = 16;  // runs logged one by one per stream
  // Nonzero exactly while a run is open; EndUnknownRun sets it back to 0.
  uint64_t unknownRun_ = 0;
  unsigned unknownFirst_ = 0;
  uint64_t loggedRuns_ = 0;
  uint64_t unloggedBytes_ = 0, unloggedRuns_ = 0;
};

// Reads what a host sends. The monitor table can be handed in and shared, so that a list read by
// one reader also bounds the rectangles read by another; its own lock makes that possible across
// threads. The reader's other state has no lock, so one reader must not be used from two threads
// at once.
class HostStreamReaderImpl : public HostStreamReader {
 public:
  HostStreamReaderImpl(const Limits& limits, std::shared_ptr<MonitorTable> monitors)
      : core_(limits, true), monitors_(monitors ? std::move(monitors) : std::make_shared<MonitorTable>()) {}

  int LastType() const override { return core_.lastType_; }

  ReadStatus Read(const ReadExact& source, HostMessage& out, const FrameRectSink& sink) override {
    uint8_t h[24] = {};
    size_t size = 0;
    ReadStatus st = core_.ReadHeader(source, h, size);
    if (st != ReadStatus::Message) return st;
    // Tested before the switches, because only the type byte has been read and the rest of h is
    // still zero. The next Read starts at the byte right after it.
    if (size == 0) return core_.Unknown(h[0], out);
    bool handled = false;
    st = core_.Shared(h, source, out, handled);
    if (handled) return st;
    switch (h[0]) {
      case host::FrameUpdate: return ReadFrameUpdate(h, source, out, sink);
      case host::SetColourMapEntries: out = SetColourMapEntries{Get16(h, 2), Get16(h, 4)}; return ReadStatus::Message;
      case host::Bell: out = Bell{}; return ReadStatus::Message;
      case host::ClipboardText: { ClipboardText m; st = core_.Text(h, source, m); out = std::move(m); return st; }
      case host::ClipboardImage: { ClipboardImage m; st = core_.Picture(h, source, m); out = std::move(m); return st; }
      case host::Monitors: return ReadMonitors(h, source, out);
      case host::PointerPosition:
        out = PointerPosition{static_cast<int16_t>(Get16(h, 4)), static_cast<int16_t>(Get16(h, 6))};
        return ReadStatus::Message;
      case host::PointerImage: return ReadPointerImage(h, source, out);
      case host::CaptureFailed:
        out = CaptureFailed{static_cast<int32_t>(Get32(h, 4)), Get32(h, 8)};
        return ReadStatus::Message;
      default: return core_.Unknown(h[0], out);  // not reached: every sized type is handled
    }
  }

 private:
  // With a sink, each rectangle is handed over as soon as it has been read, so a failure later in
  // the update does not take back those already delivered. The message then has an empty rects but
  // still carries the count. Without a sink the rectangles are collected, and out is set only when
  // the whole update has been read.
  ReadStatus ReadFrameUpdate(const uint8_t* h, const ReadExact& source, HostMessage& out, const FrameRectSink& sink) {
    FrameUpdate update;
    update.count = Get16(h, 2);
    const Limits& lim = core_.limits_;
    uint64_t total = 0;
    for (uint16_t i = 0; i < update.count; ++i) {
      uint8_t r[kFrameRectHeaderSize];
      if (!source(r, sizeof r)) return ReadStatus::Closed;
      FrameRect rect;
      rect.monitorId = static_cast<int32_t>(Get32(r, 0));
      rect.x = Get16(r, 4);
      rect.y = Get16(r, 6);
      rect.width = Get16(r, 8);
      rect.height = Get16(r, 10);
      rect.bytesPerPixel = Get8(r, 12);
      rect.encoding = static_cast<int32_t>(Get32(r, 16));
      rect.frameNumber = Get32(r, 20);
      const uint32_t n = Get32(r, 24);
      // Both 0 and kNoDataLength mean that no data follows: the rectangle is passed on with null
      // data, and its dimensions are not checked.
      if (n != 0 && n != kNoDataLength) {
        // A rectangle with data decodes to width × height BGRA pixels.
        const uint64_t pixels = uint64_t{rect.width} * rect.height;
        if (rect.bytesPerPixel != 4) return core_.Refuse("rectangle bytes per pixel", rect.bytesPerPixel, 4);
        // An area of 0 cannot have data. The product is formed in 64 bits, as 65535 × 65535 would
        // not fit a signed 32-bit int.
        if (pixels == 0 || pixels > lim.frameRectPixels)
          return core_.Refuse("rectangle pixels", pixels, lim.frameRectPixels);
        if (n > lim.frameRectBytes) return core_.Refuse("rectangle data length", n, lim.frameRectBytes);
        // Raw data must fill the area exactly: 1920 × 1080 takes 8294400 bytes. The extent is
        // compared only when the table knows the monitor: at width 1920, a rectangle with x 1900
        // and width 100 reaches 2000 and is refused.
        if (rect.encoding == Raw) {
          if (n != pixels * 4) return core_.Refuse("raw rectangle data length", n, pixels * 4);
          uint16_t mw = 0, mh = 0;
          if (monitors_->Find(rect.monitorId, mw, mh) &&
              (uint32_t{rect.x} + rect.width > mw || uint32_t{rect.y} + rect.height > mh))
            return core_.Refuse("raw rectangle extent", uint64_t{rect.x} + rect.width, mw);
        }
        // Added up before the body is read, so the rectangle that would pass the update's limit is
        // refused without buffering its data. With the default limits two rectangles of 256 MiB
        // just fit, and one more byte does not.
        total += n;
        if (total > lim.frameUpdateBytes) return core_.Refuse("update data length", total, lim.frameUpdateBytes);
        rect.data = std::make_shared<Buffer>();
        if (!ReadBody(source, n, *rect.data)) return ReadStatus::Closed;
      }
      // Either way the rectangle is moved out, so its data buffer is not copied and rect must not
      // be used afterwards.
      if (sink)
        sink(std::move(rect));
      else
        update.rects.push_back(std::move(rect));
    }
    out = std::move(update);
    return ReadStatus::Message;
  }

  ReadStatus ReadMonitors(const uint8_t* h, const ReadExact& source, HostMessage& out) {
    const uint16_t count = Get16(h, 2);
    // Bounds the single read below: the default 256 monitors make 256 × 148 = 37888 bytes.
    if (count > core_.limits_.monitors) return core_.Refuse("monitor count", count, core_.limits_.monitors);
    Buffer records;
    if (!ReadBody(source, size_t{count} * kMonitorRecordSize, records)) return ReadStatus::Closed;
    Monitors msg;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* r = records.data() + i * kMonitorRecordSize;
      SL::Screen_Capture::Monitor m;
      m.Id = static_cast<int32_t>(Get32(r, 0));
      m.Index = static_cast<int32_t>(Get32(r, 4));
      // The signed cast restores negative offsets: 0xFF00 on the wire is -256. Width and height
      // stay unsigned.
      m.OffsetX = static_cast<int16_t>(Get16(r, 8));
      m.OffsetY = static_cast<int16_t>(Get16(r, 10));
      m.Width = Get16(r, 12);
      m.Height = Get16(r, 14);
      // The viewer makes a picture of each monitor it shows: none larger than the largest
      // rectangle it takes.
      const uint64_t pixels = uint64_t(m.Width) * m.Height;
      if (pixels > core_.limits_.frameRectPixels) return core_.Refuse("monitor size", pixels, core_.limits_.frameRectPixels);
      const uint16_t dpi = Get16(r, 16);
      // The dpi is also kept as received in a list parallel to the monitors, so entry i of both
      // belongs to the same one.
      m.Scaling = DpiToScale(dpi);
      // The name field need not end in a NUL: all 128 bytes are a name then, as in the record.
      const char* name = reinterpret_cast<const char*>(r + 20);
      std::memcpy(m.DisplayName, name, SL::Screen_Capture::NameLength(name, kMonitorNameSize));
      msg.monitors.push_back(m);
      msg.dpi.push_back(dpi);
    }
    // Reached only after every record has passed, so a refused or cut-off list leaves the previous
    // sizes in force.
    monitors_->Update(msg.monitors);
    out = std::move(msg);
    return ReadStatus::Message;
  }

  // An empty cursor gives a message with null pixels and no read from the source. Otherwise the
  // body length is not on the wire but follows from the dimensions, so both sides must compute it
  // alike.
  ReadStatus ReadPointerImage(const uint8_t* h, const ReadExact& source, HostMessage& out) {
    PointerImage msg;
    msg.hotX = Get16(h, 2);
    msg.hotY = Get16(h, 4);
    msg.width = Get16(h, 6);
    msg.height = Get16(h, 8);
    msg.bytesPerPixel = Get8(h, 10);
    // A cursor with an area has 4 bytes per pixel; only an empty one may announce fewer.
    const uint64_t area = uint64_t{msg.width} * msg.height;
    if (area != 0 && msg.bytesPerPixel != 4) return core_.Refuse("cursor bytes per pixel", msg.bytesPerPixel, 4);
    // A 1024 × 1024 cursor needs 4194304 bytes, exactly the default limit; one more row is
    // refused.
    const uint64_t size = area * msg.bytesPerPixel;
    if (size != 0) {
      if (size > core_.limits_.pointerImageBytes)
        return core_.Refuse("cursor image size", size, core_.limits_.pointerImageBytes);
      msg.pixels = std::make_shared<Buffer>();
      if (!ReadBody(source, size, *msg.pixels)) return ReadStatus::Closed;
    }
    out = std::move(msg);
    return ReadStatus::Message;
  }

  ReaderCore core_;
  std::shared_ptr<MonitorTable> monitors_;
};

// Reads what a viewer sends. It needs no monitor table, because none of these messages carries
// rectangle data.
class ViewerStreamReaderImpl : public ViewerStreamReader {
 public:
  explicit ViewerStreamReaderImpl(const Limits& limits) : core_(limits, false) {}

  int LastType() const override { return core_.lastType_; }

  // Follows the same order as the host reader: header, unknown types, shared layouts, then the
  // viewer's own. The messages with a body are the shared ones and the two clipboard types; the
  // others are complete once the header has been read.
  ReadStatus Read(const ReadExact& source, ViewerMessage& out) override {
    uint8_t h[24] = {};
    size_t size = 0;
    ReadStatus st = core_.ReadHeader(source, h, size);
    if (st != ReadStatus::Message) return st;
    if (size == 0) return core_.Unknown(h[0], out);
    bool handled = false;
    st = core_.Shared(h, source, out, handled);
    if (handled) return st;
    switch (h[0]) {
      case viewer::FrameUpdateRequest:
        // The fields are listed in the order of the struct's members, so reordering those would
        // silently mix up values of like types here.
        out = FrameUpdateRequest{Get8(h, 1) != 0, static_cast<int32_t>(Get32(h, 4)), Get16(h, 8), Get16(h, 10),
                                 Get16(h, 12), Get16(h, 14)};
        return ReadStatus::Message;
      case viewer::KeyboardEvent: out = KeyboardEvent{Get8(h, 1) != 0, Get32(h, 4)}; return ReadStatus::Message;
      case viewer::MouseEvent:
        // The coordinates are signed, so 0xFFFF arrives as -1; the buttons stay an unsigned 16-bit
        // value.
        out = MouseEvent{Get16(h, 2), static_cast<int16_t>(Get16(h, 4)), static_cast<int16_t>(Get16(h, 6))};
        return ReadStatus::Message;
      case viewer::ClipboardText: { ClipboardText m; st = core_.Text(h, source, m); out = std::move(m); return st; }
      case viewer::ClipboardImage: { ClipboardImage m; st = core_.Picture(h, source, m); out = std::move(m); return st; }
      case viewer::FrameAck: out = FrameAck{static_cast<int32_t>(Get32(h, 4)), Get32(h, 8)}; return ReadStatus::Message;
      default: return core_.Unknown(h[0], out);
    }
  }

 private:
  ReaderCore core_;
};

}  // namespace

// A null table gives the reader one of its own, which its own monitor lists then fill. The limits
// are copied and may be changed or dropped afterwards.
std::shared_ptr<HostStreamReader> CreateHostStreamReader(const Limits& limits, std::shared_ptr<MonitorTable> monitors) {
  return std::make_shared<HostStreamReaderImpl>(limits, std::move(monitors));
}

std::shared_ptr<ViewerStreamReader> CreateViewerStreamReader(const Limits& limits) {
  return std::make_shared<ViewerStreamReaderImpl>(limits);
}

}  // namespace kelmark::rdc::protocol
