/*
 * Builds the binary messages that host and viewer exchange, and holds the header-size tables and
 * limits that go with them. A builder sizes a buffer, puts fields at fixed offsets with the Put
 * helpers, copies in any payload and hands back a shared buffer; where input is checked, a refusal
 * gives null. Frame updates differ in that they grow: MakeFrameUpdate starts a message with a zero
 * rectangle count, and AppendFrameRect then adds rectangles and keeps that count in step. File
 * messages read through the caller's File object, so its stream position and open state carry over
 * between calls unless a builder closes it.
 */
#include "rdc/protocol/Messages.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "hubmodule/shared/common/Core/Logging.h"
#include "rdc/codecs/RDCICodec.h"
#include "rdc/codecs/RDCJpegCodec.h"
#include "rdc/protocol/Wire.h"

namespace kelmark::rdc::protocol {

using namespace wire;
using utils::Buffer;
using utils::BufferPtr;
using utils::MakeBuffer;

// Gives the length of the fixed part of a host message, before any path, text, pixels or list. The
// values must match the builders below: MakeClipboardImage, for example, puts its pixels at offset
// 20. An unknown type gives 0, which no listed type uses.
size_t HostHeaderSize(uint8_t type) {
  switch (type) {
    case host::FrameUpdate: return 4;
    case host::SetColourMapEntries: return 6;
    case host::Bell: return 1;
    case host::ClipboardText: return 8;
    case host::ClipboardImage: return 20;
    case host::Monitors: return 4;
    case host::PointerPosition: return 8;
    case host::PointerImage: return 12;
    case FileHeaderType: return 12;
    case FileChunkType: return 12;
    case SettingsType: return 12;
    case host::CaptureFailed: return 12;
    case FileStreamType: return 20;
    case FileStreamEndType: return 8;
    case FileContentRequestType: return 24;
    case FileContentType: return 24;
    case ReservedType: return 16;
    case ProtocolVersion1: return 1;
    case ProtocolVersion2: return 1;
    default: return 0;
  }
}

// Viewer counterpart of HostHeaderSize. Types that travel in both directions have the same size in
// both tables, so a change to one of them must be made twice.
size_t ViewerHeaderSize(uint8_t type) {
  switch (type) {
    case viewer::FrameUpdateRequest: return 16;
    case viewer::KeyboardEvent: return 8;
    case viewer::MouseEvent: return 8;
    case viewer::ClipboardText: return 8;
    case viewer::ClipboardImage: return 20;
    case FileHeaderType: return 12;
    case FileChunkType: return 12;
    case SettingsType: return 12;
    case viewer::FrameAck: return 12;
    case FileStreamType: return 20;
    case FileStreamEndType: return 8;
    case FileContentRequestType: return 24;
    case FileContentType: return 24;
    case ReservedType: return 16;
    case ProtocolVersion1: return 1;
    case ProtocolVersion2: return 1;
    default: return 0;
  }
}

// The object is built once, on first use, even with several threads calling, and callers share
// that one constant instance.
const Limits& DefaultLimits() {
  static const Limits limits;
  return limits;
}

// Rounds down to quarter steps from 1.0 upwards: 1.3 gives 120 and 1.6 gives 144, while 3.0 and
// above stay at 288. Below 1.0 the value is proportional instead, so 0.5 gives 48. NaN is tested
// first because it would fail every comparison and end up as 288.
uint16_t ScaleToDpi(float s) {
  if (std::isnan(s)) return 96;
  if (s < 1.0f) {
    long dpi = std::lround(static_cast<double>(s) * 96.0);  // halves away from zero
    // The lower bound matters for negative scales, which would otherwise wrap to a large number in
    // the unsigned cast.
    return static_cast<uint16_t>(std::clamp(dpi, 0L, 96L));
  }
  if (s < 1.25f) return 96;
  if (s < 1.5f) return 120;
  if (s < 1.75f) return 144;
  if (s < 2.0f) return 168;
  if (s < 2.25f) return 192;
  if (s < 2.5f) return 216;
  if (s < 2.75f) return 240;
  if (s < 3.0f) return 264;
  return 288;
}

float DpiToScale(uint16_t dpi) {
  switch (dpi) {
    case 120: return 1.25f;
    case 144: return 1.5f;
    case 168: return 1.75f;
    case 192: return 2.0f;
    case 216: return 2.25f;
    case 240: return 2.5f;
    case 264: return 2.75f;
    case 288: return 3.0f;
    default: return 1.0f;
  }
}

// ---- host ----------------------------------------------------------------------------

BufferPtr MakeFrameUpdate() { return MakeFrameUpdate(std::make_shared<Buffer>()); }

// Old contents of the given buffer are discarded, so one buffer can serve for successive updates.
// The zeroed four bytes hold the type at 0 and the rectangle count at 2.
BufferPtr MakeFrameUpdate(BufferPtr into) {
  if (!into) return nullptr;
  into->assign(4, 0);
  Put8(into->data(), 0, host::FrameUpdate);
  return into;
}

// Announces one rectangle but carries only its header, in which just the monitor id is filled in
// here; no pixel bytes follow.
BufferPtr MakeEmptyFrameUpdate(int32_t monitorId) {
  auto m = MakeBuffer(4 + kFrameRectHeaderSize);
  Put8(m->data(), 0, host::FrameUpdate);
  Put16(m->data(), 2, 1);
  Put32(m->data(), 4, static_cast<uint32_t>(monitorId));
  return m;
}

namespace {

// The data length a rectangle header announces (0xFFFFFFFF meaning none).
uint32_t RectDataLength(const uint8_t* rect) {
  uint32_t n = Get32(rect, 24);
  return n == kNoDataLength ? 0 : n;
}

// Drops the rectangles of the monitor that the new one contains whole: any other would
// leave part of its area without the newer pixels. The message is our own, but the walk
// stays within its bounds.
void DropCoveredRects(Buffer& m, uint32_t monitor, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
  uint16_t count = Get16(m.data(), 2);
  size_t pos = 4;
  uint16_t seen = 0;
  // Both conditions are needed: the count ends a well-formed walk, and the size test keeps the
  // header reads inside the buffer.
  while (seen < count && pos + kFrameRectHeaderSize <= m.size()) {
    const uint8_t* r = m.data() + pos;
    size_t size = kFrameRectHeaderSize + RectDataLength(r);
    if (pos + size > m.size()) break;
    // Sums are formed wider than 16 bits, so 65000 + 1000 compares as 66000 and does not wrap to
    // 464. Shared edges count as covered: a new 200x200 area at 100,100 covers an old 50x50 one at
    // 150,150, but not one that starts at x 50.
    const uint32_t rx = Get16(r, 4), ry = Get16(r, 6);
    const bool covered = Get32(r, 0) == monitor && rx >= x && ry >= y && rx + Get16(r, 8) <= uint32_t{x} + w &&
                         ry + Get16(r, 10) <= uint32_t{y} + h;
    if (covered) {
      // The pointer r is stale after this erase. Lowering count while leaving seen alone keeps the
      // loop bound right: with three rectangles and the second dropped, count is 2 and seen is 1,
      // so one is still to be visited.
      m.erase(m.begin() + static_cast<ptrdiff_t>(pos), m.begin() + static_cast<ptrdiff_t>(pos + size));
      --count;
      Put16(m.data(), 2, count);
      continue;  // the next rectangle now starts at the same position
    }
    pos += size;
    ++seen;
  }
}

}  // namespace

// Adds one region to a message begun by MakeFrameUpdate. The result says whether the message holds
// any rectangle at the end, not whether this region was added: a refused region still gives true
// when earlier rectangles are present.
bool AppendFrameRect(const BufferPtr& message, const FrameRegion& region, int32_t monitorId,
                     const std::shared_ptr<RDCICodec>& codec) {
  if (!message || message->size() < 4 || (*message)[0] != host::FrameUpdate) return false;
  Buffer& m = *message;
  auto hasRects = [&m] { return Get16(m.data(), 2) > 0; };
  // An empty region has no bytes per pixel; regions are BGRA, 4 bytes per pixel, and their
  // position and size must fit the 16-bit rectangle fields.
  if (region.width <= 0 || region.height <= 0 || region.x < 0 || region.y < 0 || region.width > 0xFFFF ||
      region.height > 0xFFFF || region.x > 0xFFFF || region.y > 0xFFFF || !region.data) {
    TLOG.Warning("refused frame region %d,%d %dx%d", region.x, region.y, region.width, region.height);
    return hasRects();
  }
  // Computed in 64 bits because 65535 x 65535 x 4 does not fit in 32. The exact length match means
  // rows must come without padding.
  const uint64_t area = static_cast<uint64_t>(region.width) * static_cast<uint64_t>(region.height);
  if (region.length != area * 4 || region.length > DefaultLimits().frameRectBytes) {
    TLOG.Warning("refused frame region %dx%d of %zu bytes", region.width, region.height, region.length);
    return hasRects();
  }
  // The count field is 16 bits wide; one more rectangle would wrap it to zero.
  if (Get16(m.data(), 2) == 0xFFFF) return true;  // no room for another rectangle
  const uint8_t bpp = 4;

  // With null pixel and output pointers, Encode is asked only for the size it may need. Without a
  // codec, or when that query fails, the raw length stands in as the estimate.
  size_t estimate = region.length;
  if (codec) {
    int w = region.width, h = region.height;
    size_t size = 0;
    if (codec->Encode(w, h, nullptr, 0, nullptr, size)) estimate = size;
  }

  const auto x = static_cast<uint16_t>(region.x), y = static_cast<uint16_t>(region.y);
  const auto w = static_cast<uint16_t>(region.width), h = static_cast<uint16_t>(region.height);
  // Has to come before the new rectangle is appended, since a rectangle of the same area and
  // monitor would count as covered and be removed itself.
  DropCoveredRects(m, static_cast<uint32_t>(monitorId), x, y, w, h);

  // The header is built here and the codec encodes into this thread's scratch buffer (grown
  // without zeroing, kept from one rectangle to the next); the message then takes exactly
  // the header and the bytes made.
  uint8_t r[kFrameRectHeaderSize] = {};
  int32_t encoding = codec ? static_cast<int32_t>(codec->GetEncodingType()) : Raw;
  Put32(r, 0, static_cast<uint32_t>(monitorId));
  Put16(r, 4, x);
  Put16(r, 6, y);
  Put16(r, 8, w);
  Put16(r, 10, h);
  Put8(r, 12, bpp);
  Put32(r, 16, static_cast<uint32_t>(encoding));
  Put32(r, 20, codec ? codec->GetCurrentFrame() : 0);

  // One buffer per thread, so threads that encode at the same time need no lock here. Its contents
  // are good only until the next call on the same thread, which is why the bytes are copied into
  // the message below.
  thread_local utils::ByteBuffer scratch;
  // A length still at zero after the branches below means that nothing was produced, and the
  // message then gets no rectangle.
  const uint8_t* data = nullptr;
  uint64_t dataLength = 0;
  auto raw = [&] {
    Put32(r, 16, Raw);
    data = region.data.get();
    dataLength = region.length;
  };
  // A codec that might need more room than the pixels themselves is passed over: a 10x10 region is
  // 400 bytes raw, so an estimate of 700 sends it raw. The encoding field, already filled with the
  // codec's type, is rewritten by raw().
  if (estimate > region.length) {
    raw();
  } else if (IsCodecEncoding(encoding) && codec) {
    int ew = region.width, eh = region.height;
    size_t out = estimate;
    uint8_t* into = scratch.Reserve(estimate);
    // The variable out goes in as the capacity and comes back as the bytes written. The checks
    // that follow reject a result larger than the reserved space, or a size that the 16-bit fields
    // cannot hold.
    if (into && codec->Encode(ew, eh, region.data.get(), region.length, into, out) && out <= estimate && ew > 0 &&
        eh > 0 && ew <= 0xFFFF && eh <= 0xFFFF) {
      // Encode takes width and height by reference and may change them, so the header states the
      // size that was really encoded.
      Put16(r, 8, static_cast<uint32_t>(ew));
      Put16(r, 10, static_cast<uint32_t>(eh));
      data = into;
      dataLength = out;
    }
  } else if (encoding == Raw) {
    raw();
  }

  if (dataLength != 0) {
    Put32(r, 24, static_cast<uint32_t>(dataLength));
    m.insert(m.end(), r, r + kFrameRectHeaderSize);
    m.insert(m.end(), data, data + dataLength);
    // Raised only once header and data are both in place, so the count never promises a rectangle
    // that is absent.
    Put16(m.data(), 2, Get16(m.data(), 2) + 1u);
  }
  return hasRects();
}

// Sends one record per distinct monitor, in ascending id order because the map is sorted by id.
// The map holds pointers into the caller's vector, which is not modified meanwhile.
BufferPtr MakeMonitors(const std::vector<SL::Screen_Capture::Monitor>& monitors) {
  std::map<int32_t, const SL::Screen_Capture::Monitor*> byId;
  for (const auto& mon : monitors) byId.emplace(mon.Id, &mon);  // the first of an id wins
  // Mirrored displays share one position: keep the lowest id of each position.
  for (auto it = byId.begin(); it != byId.end(); ++it) {
    // Later entries have higher ids, so the lowest one survives: with 1 at 0,0, 2 at 1920,0 and 3
    // at 0,0, monitor 3 is removed. Taking the iterator that erase returns keeps the walk valid.
    for (auto other = std::next(it); other != byId.end();) {
      if (other->second->OffsetX == it->second->OffsetX && other->second->OffsetY == it->second->OffsetY)
        other = byId.erase(other);
      else
        ++other;
    }
  }
  if (byId.size() > DefaultLimits().monitors) {
    TLOG.Error("too many monitors: %zu", byId.size());
    return nullptr;
  }
  auto m = MakeBuffer(4 + byId.size() * kMonitorRecordSize);
  Put8(m->data(), 0, host::Monitors);
  Put16(m->data(), 2, static_cast<uint32_t>(byId.size()));
  size_t at = 4;
  for (const auto& [id, mon] : byId) {
    uint8_t* r = m->data() + at;
    Put32(r, 0, static_cast<uint32_t>(mon->Id));
    Put32(r, 4, static_cast<uint32_t>(mon->Index));
    // Offsets may be negative for a monitor left of or above the origin. The cast keeps the two's
    // complement bits, so the low 16 bits of -1920 are 0xF880, and a reader must treat them as
    // signed.
    Put16(r, 8, static_cast<uint32_t>(mon->OffsetX));
    Put16(r, 10, static_cast<uint32_t>(mon->OffsetY));
    Put16(r, 12, static_cast<uint32_t>(mon->Width));
    Put16(r, 14, static_cast<uint32_t>(mon->Height));
    Put16(r, 16, ScaleToDpi(mon->Scaling));
    // An empty display name falls back to the plain name. NameLength is given the field size as
    // its bound for the copy into the record.
    const char* name = mon->DisplayName[0] ? mon->DisplayName : mon->Name;
    std::memcpy(r + 20, name, SL::Screen_Capture::NameLength(name, kMonitorNameSize));
    at += kMonitorRecordSize;
  }
  return m;
}

BufferPtr MakePointerPosition(int32_t x, int32_t y) {
  auto m = MakeBuffer(8);
  Put8(m->data(), 0, host::PointerPosition);
  Put16(m->data(), 4, static_cast<uint32_t>(x));
  Put16(m->data(), 6, static_cast<uint32_t>(y));
  return m;
}

BufferPtr MakePointerImage(const SL::Screen_Capture::Image& image, int32_t hotX, int32_t hotY) {
  if (image.Width <= 0 || image.Height <= 0 || image.Width > 0xFFFF || image.Height > 0xFFFF || !image.Data)
    return nullptr;
  // Integer division tolerates a small amount of row padding: width 10 with stride 48 still gives
  // 4, while stride 50 gives 5 and stride 39 gives 3, and both are refused.
  const int32_t bpp = image.RowStride / image.Width;
  const uint64_t rowBytes = static_cast<uint64_t>(image.Width) * 4;
  const uint64_t bytes = rowBytes * static_cast<uint64_t>(image.Height);
  if (bpp != 4 || bytes > DefaultLimits().pointerImageBytes) {
    TLOG.Warning("refused cursor image %dx%d, stride %d", image.Width, image.Height, image.RowStride);
    return nullptr;
  }
  auto m = MakeBuffer(12 + bytes);
  uint8_t* p = m->data();
  Put8(p, 0, host::PointerImage);
  Put16(p, 2, static_cast<uint32_t>(hotX));
  Put16(p, 4, static_cast<uint32_t>(hotY));
  Put16(p, 6, static_cast<uint32_t>(image.Width));
  Put16(p, 8, static_cast<uint32_t>(image.Height));
  Put8(p, 10, 4);
  // Copied row by row to strip the padding: with width 10 and stride 48, 40 bytes of each 48 are
  // taken, so the message holds tightly packed rows.
  for (int32_t row = 0; row < image.Height; ++row)
    std::memcpy(p + 12 + row * rowBytes, image.Data + static_cast<size_t>(row) * image.RowStride, rowBytes);
  return m;
}

BufferPtr MakeCaptureFailed(int32_t monitorId, int64_t code) {
  auto m = MakeBuffer(12);
  Put8(m->data(), 0, host::CaptureFailed);
  Put32(m->data(), 4, static_cast<uint32_t>(monitorId));
  // Only the low 32 bits of the 64-bit code are sent.
  Put32(m->data(), 8, static_cast<uint32_t>(code));
  return m;
}

// ---- viewer --------------------------------------------------------------------------

BufferPtr MakeFrameUpdateRequest(bool incremental, int32_t monitorId, uint16_t x, uint16_t y, uint16_t width,
                                 uint16_t height) {
  auto m = MakeBuffer(16);
  uint8_t* p = m->data();
  Put8(p, 0, viewer::FrameUpdateRequest);
  Put8(p, 1, incremental ? 1 : 0);
  Put32(p, 4, static_cast<uint32_t>(monitorId));
  Put16(p, 8, x);
  Put16(p, 10, y);
  Put16(p, 12, width);
  Put16(p, 14, height);
  return m;
}

BufferPtr MakeKeyboardEvent(uint32_t usage, bool down) {
  auto m = MakeBuffer(8);
  Put8(m->data(), 0, viewer::KeyboardEvent);
  Put8(m->data(), 1, down ? 1 : 0);
  Put32(m->data(), 4, usage);
  return m;
}

BufferPtr MakeMouseEvent(int16_t x, int16_t y, uint16_t buttons) {
  auto m = MakeBuffer(8);
  Put8(m->data(), 0, viewer::MouseEvent);
  Put16(m->data(), 2, buttons);
  // Signed coordinates travel as their 16-bit pattern, so -1 becomes 0xFFFF and must be read back
  // as signed.
  Put16(m->data(), 4, static_cast<uint16_t>(x));
  Put16(m->data(), 6, static_cast<uint16_t>(y));
  return m;
}

BufferPtr MakeFrameAck(int32_t monitorId, uint32_t frameNumber) {
  auto m = MakeBuffer(12);
  Put8(m->data(), 0, viewer::FrameAck);
  Put32(m->data(), 4, static_cast<uint32_t>(monitorId));
  Put32(m->data(), 8, frameNumber);
  return m;
}

// ---- both directions -----------------------------------------------------------------

BufferPtr MakeClipboardText(uint8_t type, const std::string& text) {
  // The limit and the length field count bytes, not characters. No terminator is sent, and empty
  // text is valid and gives a message of just the 8-byte header.
  if (text.size() > DefaultLimits().clipboardText) {
    TLOG.Warning("clipboard text of %zu bytes not sent", text.size());
    return nullptr;
  }
  auto m = MakeBuffer(8 + text.size());
  Put8(m->data(), 0, type);
  Put32(m->data(), 4, static_cast<uint32_t>(text.size()));
  if (!text.empty()) std::memcpy(m->data() + 8, text.data(), text.size());
  return m;
}

BufferPtr MakeClipboardImage(uint8_t type, const SL::Clipboard_Lite::Image& image) {
  const Limits& lim = DefaultLimits();
  // Worked out before the checks below, so negative sizes count as zero. Even two sides of 2^31 -
  // 1 give a product below 2^64, so the limit test cannot be fooled by overflow.
  const uint64_t raw = uint64_t(image.width > 0 ? image.width : 0) * uint64_t(image.height > 0 ? image.height : 0) * 4;
  if (!image.data || image.width <= 0 || image.height <= 0 || image.width > 0xFFFF || image.height > 0xFFFF ||
      image.bytesPerPixel != 4 || raw > lim.clipboardImageBytes) {
    TLOG.Warning("clipboard image %dx%dx%d not sent", image.width, image.height, image.bytesPerPixel);
    return nullptr;
  }
  RDCJpegCodec jpeg(0, 100, false);
  int w = image.width, h = image.height;
  size_t bound = 0;
  if (!jpeg.Encode(w, h, nullptr, 0, nullptr, bound)) bound = 0;
  // Room for the raw pixels too, should compression fail.
  auto m = MakeBuffer(20 + std::max<uint64_t>(bound, raw));
  uint8_t* p = m->data();
  // Passed to Encode as the space available, then overwritten with the number of bytes produced.
  size_t n = m->size() - 20;
  int32_t encoding = JPEG;
  // Falls back to raw pixels when compression fails, yields nothing or exceeds the limit. A
  // changed width or height counts as failure too, because the header states the size of the
  // original image.
  if (bound == 0 || !jpeg.Encode(w, h, image.data.get(), raw, p + 20, n) || n == 0 || n > lim.clipboardImageBytes ||
      w != image.width || h != image.height) {
    encoding = Raw;
    n = raw;
    std::memcpy(p + 20, image.data.get(), raw);
  }
  // The buffer was sized for the worst case, so it is cut to the bytes actually used before the
  // header is filled in.
  m->resize(20 + n);
  p = m->data();
  Put8(p, 0, type);
  Put16(p, 4, static_cast<uint32_t>(image.width));
  Put16(p, 6, static_cast<uint32_t>(image.height));
  Put8(p, 8, 4);
  Put32(p, 12, static_cast<uint32_t>(encoding));
  Put32(p, 16, static_cast<uint32_t>(n));
  return m;
}

namespace {

// Size of a local file: all ones for a directory; false when the file system reports an
// error (the file is gone, a link dangles).
bool MeasureFile(const SL::Clipboard_Lite::File& file, uint64_t& size) {
  // A File with a refused path has an empty full path, so it is turned away before the file system
  // is asked.
  if (!file.IsValid()) return false;
  std::error_code ec;
  const std::filesystem::path full(file.GetFullPath());
  auto status = std::filesystem::status(full, ec);  // follows a link to what it names
  if (ec) return false;
  if (std::filesystem::is_directory(status)) {
    size = kDirectorySize;
    return true;
  }
  // Can still fail after the status call succeeded, for instance when the file is removed in
  // between; the caller then gets false.
  size = std::filesystem::file_size(full, ec);
  return !ec;
}

// Takes its argument by value and edits the copy, turning a\b.txt into a/b.txt, so the File's own
// path is unchanged.
std::string WirePath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// Shared by messages that end in a path. The stream id is at offset 4 in all of them, but the path
// length sits at lengthAt: 8 in a file header, 16 in a file stream, where the file size comes
// before it. Other header fields are left to the caller.
BufferPtr MakePathMessage(uint8_t type, size_t header, size_t lengthAt, uint32_t streamId, const std::string& path) {
  if (path.size() > DefaultLimits().path) {
    TLOG.Warning("path of %zu bytes not sent", path.size());
    return nullptr;
  }
  auto m = MakeBuffer(header + path.size());
  Put8(m->data(), 0, type);
  Put32(m->data(), 4, streamId);
  Put32(m->data(), lengthAt, static_cast<uint32_t>(path.size()));
  if (!path.empty()) std::memcpy(m->data() + header, path.data(), path.size());
  return m;
}

}  // namespace

// A null file gives a message with an empty path. An explicit path replaces the File's relative
// one on the wire only; the measuring still uses the File.
BufferPtr MakeFileHeader(uint8_t type, uint32_t streamId, const SL::Clipboard_Lite::File::Ptr& file,
                         const std::optional<std::string>& path) {
  std::string wirePath;
  if (file) {
    uint64_t size = 0;
    // The size is not sent in this message; the call serves as a check that the file can still be
    // reached.
    if (!MeasureFile(*file, size)) return nullptr;
    wirePath = WirePath(path ? *path : file->GetRelative());
  }
  return MakePathMessage(type, 12, 8, streamId, wirePath);
}

// Continues from the File's current position and opens it on the first call, so repeated calls
// walk through the file: 100 bytes with an effective maximum of 64 give chunks of 64 and 36, then
// null. Null also stands for a read error, which the File's IsFailed tells apart from the end of
// the file.
BufferPtr MakeFileChunk(uint8_t type, uint32_t streamId, const SL::Clipboard_Lite::File::Ptr& file, size_t maximum) {
  if (!file) return nullptr;
  maximum = std::min<size_t>(maximum, DefaultLimits().fileChunk);
  auto m = MakeBuffer(12 + maximum);
  size_t n = maximum ? file->Read(m->data() + 12, maximum) : 0;
  if (n == 0) return nullptr;
  m->resize(12 + n);
  Put8(m->data(), 0, type);
  Put32(m->data(), 4, streamId);
  Put32(m->data(), 8, static_cast<uint32_t>(n));
  return m;
}

BufferPtr MakeSettings(uint8_t type, const StreamSettings& s, const std::set<int32_t>* monitors) {
  const auto byte = [](std::optional<uint8_t> v) { return uint32_t{v.value_or(kUnchanged)}; };
  // Tests whether a value is present before looking at it, so a flag set to false is sent as 0 and
  // stays distinct from one that is not set.
  const auto flag = [](std::optional<bool> v) { return v ? uint32_t{*v} : uint32_t{kUnchanged}; };
  const size_t count = monitors ? monitors->size() : 0;
  if (count > DefaultLimits().settingsMonitors) {
    TLOG.Warning("settings with %zu monitors not sent", count);
    return nullptr;
  }
  auto m = MakeBuffer(12 + 4 * count);
  uint8_t* p = m->data();
  Put8(p, 0, type);
  Put8(p, 1, byte(s.frameRate));
  Put8(p, 2, byte(s.pointerRate));
  Put8(p, 3, byte(s.quality));
  Put8(p, 4, flag(s.disableUIEffects));
  Put8(p, 5, flag(s.adjustResolution));
  Put8(p, 6, s.encoding ? static_cast<uint32_t>(*s.encoding) : uint32_t{kUnchanged});
  // No list and an empty list are different messages: a null pointer sends kNoMonitorList, an
  // empty set sends a count of 0. Either way the message is 12 bytes, and three monitors make it
  // 24.
  Put16(p, 8, monitors ? static_cast<uint32_t>(count) : kNoMonitorList);
  size_t at = 12;
  if (monitors)
    for (int32_t id : *monitors) {  // a set iterates in ascending order
      Put32(p, at, static_cast<uint32_t>(id));
      at += 4;
    }
  return m;
}

// Starts a stream for a file or folder, a folder being marked by kDirectorySize in the size field.
// A null file gives size 0 and an empty path.
BufferPtr MakeFileStream(uint8_t type, uint32_t streamId, const SL::Clipboard_Lite::File::Ptr& file, uint8_t flag) {
  uint64_t size = 0;
  std::string wirePath;
  if (file) {
    if (!MeasureFile(*file, size)) return nullptr;
    wirePath = WirePath(file->GetRelative());
  }
  auto m = MakePathMessage(type, 20, 16, streamId, wirePath);
  if (!m) return nullptr;
  Put8(m->data(), 1, flag);
  // Fills bytes 8 to 15, the gap that MakePathMessage left between the stream id and the path
  // length at 16.
  Put64Split(m->data(), 8, size);
  return m;
}

BufferPtr MakeFileStreamEnd(uint8_t type, uint32_t streamId) {
  auto m = MakeBuffer(8);
  Put8(m->data(), 0, type);
  Put32(m->data(), 4, streamId);
  return m;
}

BufferPtr MakeFileContentRequest(uint8_t type, uint32_t streamId, uint32_t fileIndex, uint64_t offset,
                                 uint32_t length) {
  auto m = MakeBuffer(24);
  uint8_t* p = m->data();
  Put8(p, 0, type);
  Put32(p, 4, streamId);
  Put32(p, 8, fileIndex);
  Put64Split(p, 12, offset);
  Put32(p, 20, length);
  return m;
}

// Answers a content request with a message in every case: a null file, a failed open or seek, and
// an offset at the end of the file give a length of 0. Near the end the data is cut short: 100
// bytes read from offset 80 with maximum 64 give 20 bytes of data and a message of 44.
BufferPtr MakeFileContent(uint8_t type, uint32_t streamId, uint32_t fileIndex,
                          const SL::Clipboard_Lite::File::Ptr& file, uint64_t offset, uint32_t maximum,
                          BufferPtr into) {
  const size_t cap = file ? std::min<size_t>(maximum, DefaultLimits().fileContent) : 0;
  BufferPtr m = into ? std::move(into) : MakeBuffer(24 + cap);
  // Needed for a buffer passed in by the caller, whose size may be anything; the read below writes
  // up to cap bytes after the header.
  m->resize(24 + cap);
  size_t n = 0;
  if (file) {
    if (file->Seek(offset) && cap > 0) n = file->Read(m->data() + 24, cap);
    // Closing after each answer means that no descriptor stays open between requests. The next
    // Seek reopens the file, and a successful open clears an earlier failure.
    file->Close();
  }
  m->resize(24 + n);
  uint8_t* p = m->data();
  Put8(p, 0, type);
  Put32(p, 4, streamId);
  Put32(p, 8, fileIndex);
  Put64Split(p, 12, offset);
  Put32(p, 20, static_cast<uint32_t>(n));
  return m;
}

// ---- RFB-style layouts ---------------------------------------------------------------

namespace {
// bits per pixel 32, depth 24, little-endian, true colour, maxima 255, then the shifts.
void PutPixelFormat(uint8_t* p, uint8_t redShift, uint8_t greenShift, uint8_t blueShift) {
  Put8(p, 0, 32);
  Put8(p, 1, 24);
  Put8(p, 2, 0);
  Put8(p, 3, 1);
  Put16(p, 4, 255);
  Put16(p, 6, 255);
  Put16(p, 8, 255);
  Put8(p, 10, redShift);
  Put8(p, 11, greenShift);
  Put8(p, 12, blueShift);
}
}  // namespace

// Has no type byte, so HostHeaderSize does not cover it. The pixel format starts at offset 4 and
// places red in the lowest byte, then green and blue.
BufferPtr MakeServerInit() {
  auto m = MakeBuffer(24);
  PutPixelFormat(m->data() + 4, 0, 8, 16);
  return m;
}

// Only the type is filled in; the 6 bytes are the whole header, as HostHeaderSize states, and no
// colour entries follow.
BufferPtr MakeSetColourMapEntries() {
  auto m = MakeBuffer(6);
  Put8(m->data(), 0, host::SetColourMapEntries);
  return m;
}

BufferPtr MakeBell() {
  auto m = MakeBuffer(1);
  Put8(m->data(), 0, host::Bell);
  return m;
}

BufferPtr MakeClientInit() {
  auto m = MakeBuffer(1);
  Put8(m->data(), 0, 1);
  return m;
}

// Four leading bytes and a 16-byte pixel format, as in RFB. All three colour shifts are written as
// 0 here, unlike those in MakeServerInit.
BufferPtr MakeSetPixelFormat() {
  auto m = MakeBuffer(20);
  Put8(m->data(), 0, 0);
  PutPixelFormat(m->data() + 4, 0, 0, 0);
  return m;
}

// Just the 4-byte header of the RFB message of type 2, with no encodings listed after it.
BufferPtr MakeSetEncodings() {
  auto m = MakeBuffer(4);
  Put8(m->data(), 0, 2);
  return m;
}

}  // namespace kelmark::rdc::protocol
