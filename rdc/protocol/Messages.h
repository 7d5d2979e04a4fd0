#pragma once
// The rdc protocol between a viewer and a host: message types, header sizes, the limits
// every receiver enforces, and the builders that produce each message as one buffer.
//
// Framing: one type byte, a fixed header whose size depends on the type and the direction,
// then an optional body whose length the header states. Integers are little-endian; 64-bit
// sizes and offsets travel as two 32-bit words, high word first. Every builder returns a
// zero-filled buffer holding exactly one message (padding is 0), or an empty pointer when it
// cannot build it. Builders are pure apart from the file reads they are asked to do and may
// be called from any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rdc/codecs/EncodingType.h"
#include "rdc/protocol/Buffer.h"
#include "rdc/protocol/ClipboardRecords.h"
#include "rdc/protocol/StreamSettings.h"
#include "platform/capture/ScreenCapture.h"

class RDCICodec;

namespace kelmark::rdc::protocol {

// Types of the host -> viewer direction.
namespace host {
enum : uint8_t {
  FrameUpdate = 0,
  SetColourMapEntries = 1,
  Bell = 2,
  ClipboardText = 3,
  ClipboardImage = 4,
  Monitors = 5,
  PointerPosition = 6,
  PointerImage = 7,
  CaptureFailed = 11,
};
}  // namespace host

// Types of the viewer -> host direction.
namespace viewer {
enum : uint8_t {
  FrameUpdateRequest = 3,
  KeyboardEvent = 4,
  MouseEvent = 5,
  ClipboardText = 6,
  ClipboardImage = 7,
  FrameAck = 11,
};
}  // namespace viewer

// Types of both directions.
enum : uint8_t {
  FileHeaderType = 8,
  FileChunkType = 9,
  SettingsType = 10,
  FileStreamType = 12,
  FileStreamEndType = 13,
  FileContentRequestType = 14,
  FileContentType = 15,
  ReservedType = 100,  // 16 bytes, read whole and ignored; nothing sends it
  ProtocolVersion1 = 101,
  ProtocolVersion2 = 102,
};

// Fixed sizes (type byte included) by type; 0 for a type the direction does not know.
size_t HostHeaderSize(uint8_t type);    // host -> viewer
size_t ViewerHeaderSize(uint8_t type);  // viewer -> host

constexpr size_t kFrameRectHeaderSize = 28;
constexpr size_t kMonitorRecordSize = 148;
constexpr size_t kMonitorNameSize = 128;
constexpr uint32_t kNoDataLength = 0xFFFFFFFF;  // a rectangle data length meaning "no data"
constexpr uint16_t kNoMonitorList = 0xFFFF;     // Settings count meaning "no list"
constexpr uint8_t kUnchanged = 255;             // Settings byte of an absent StreamSettings field
constexpr uint64_t kDirectorySize = ~0ULL;      // FileStream size of a directory
constexpr uint32_t kFileChunkSize = 16384;      // what senders put in one FileChunk
constexpr uint32_t kMaxFileContentAnswer = 0x20000;  // what an answer carries at most

// Upper bounds of what a receiver accepts; every message the builders produce stays within
// them (the builders refuse larger inputs). A peer that exceeds one is cut off.
struct Limits {
  uint32_t clipboardText = 32u << 20;
  uint32_t clipboardImageBytes = 256u << 20;  // data length, and width × height × bpp
  uint32_t pointerImageBytes = 4u << 20;
  uint32_t fileChunk = 1u << 20;
  uint32_t fileContent = 1u << 20;
  uint32_t path = 4096;
  uint32_t settingsMonitors = 1024;
  uint32_t monitors = 256;
  uint64_t frameRectPixels = 64ull << 20;   // width × height of one rectangle with data
  uint64_t frameRectBytes = 256ull << 20;   // data of one rectangle
  uint64_t frameUpdateBytes = 512ull << 20;  // data of all rectangles of one update
};
const Limits& DefaultLimits();

// Display scale factor <-> dpi of the monitor list.
uint16_t ScaleToDpi(float scale);
float DpiToScale(uint16_t dpi);

// One region of a captured frame given to AppendFrameRect: BGRA pixels of width × height.
struct FrameRegion {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::shared_ptr<const uint8_t> data;
  size_t length = 0;
};

// Host builders.
utils::BufferPtr MakeFrameUpdate();
// The same, built in the given buffer (its earlier bytes dropped, its memory kept).
utils::BufferPtr MakeFrameUpdate(utils::BufferPtr into);
utils::BufferPtr MakeEmptyFrameUpdate(int32_t monitorId);
// Appends one rectangle of the region to a FrameUpdate (message is changed in place; build
// it with MakeFrameUpdate and do not share it before the last append). Earlier rectangles of
// the monitor that the new one covers are dropped. The codec may be empty (raw pixels).
// False when the message then holds no rectangle; also false for an empty region.
bool AppendFrameRect(const utils::BufferPtr& message, const FrameRegion& region, int32_t monitorId,
                     const std::shared_ptr<RDCICodec>& codec);
utils::BufferPtr MakeMonitors(const std::vector<SL::Screen_Capture::Monitor>& monitors);
utils::BufferPtr MakePointerPosition(int32_t x, int32_t y);
// Empty unless the image has 4 bytes per pixel (RowStride / Width) and fits the limits.
utils::BufferPtr MakePointerImage(const SL::Screen_Capture::Image& image, int32_t hotX, int32_t hotY);
utils::BufferPtr MakeCaptureFailed(int32_t monitorId, int64_t code);  // low 32 bits of code

// Viewer builders.
utils::BufferPtr MakeFrameUpdateRequest(bool incremental, int32_t monitorId, uint16_t x, uint16_t y, uint16_t width,
                                        uint16_t height);
utils::BufferPtr MakeKeyboardEvent(uint32_t usage, bool down);
utils::BufferPtr MakeMouseEvent(int16_t x, int16_t y, uint16_t buttons);
// One acknowledgement; several may be concatenated into one send.
utils::BufferPtr MakeFrameAck(int32_t monitorId, uint32_t frameNumber);

// Builders of both directions; type is the direction's type number.
utils::BufferPtr MakeClipboardText(uint8_t type, const std::string& text);
// JPEG-compressed, raw pixels when compression fails. Empty for an image the receiver
// would refuse (not 4 bytes per pixel, or too large).
utils::BufferPtr MakeClipboardImage(uint8_t type, const SL::Clipboard_Lite::Image& image);
// path: what goes on the wire; by default the file's relative path. Empty pointer when the
// file cannot be examined.
utils::BufferPtr MakeFileHeader(uint8_t type, uint32_t streamId, const SL::Clipboard_Lite::File::Ptr& file,
                                const std::optional<std::string>& path = std::nullopt);
// Up to maximum bytes from the file's current position; empty when nothing was read.
utils::BufferPtr MakeFileChunk(uint8_t type, uint32_t streamId, const SL::Clipboard_Lite::File::Ptr& file,
                               size_t maximum = kFileChunkSize);
// Each field is one byte: an absent one is kUnchanged (so is a value of 255), a flag 1 or 0.
// monitors: the list in ascending order, or none (count 0xFFFF).
utils::BufferPtr MakeSettings(uint8_t type, const StreamSettings& settings, const std::set<int32_t>* monitors);
utils::BufferPtr MakeFileStream(uint8_t type, uint32_t streamId, const SL::Clipboard_Lite::File::Ptr& file,
                                uint8_t flag);
utils::BufferPtr MakeFileStreamEnd(uint8_t type, uint32_t streamId);
utils::BufferPtr MakeFileContentRequest(uint8_t type, uint32_t streamId, uint32_t fileIndex, uint64_t offset,
                                        uint32_t length);
// Always built: n = 0 when there is no file, the seek fails or nothing was read. The file
// is closed afterwards. Built in `into` when given (a buffer only the caller holds, whose
// old bytes are overwritten), else in a new one.
utils::BufferPtr MakeFileContent(uint8_t type, uint32_t streamId, uint32_t fileIndex,
                                 const SL::Clipboard_Lite::File::Ptr& file, uint64_t offset, uint32_t maximum,
                                 utils::BufferPtr into = nullptr);

// RFB-style layouts the protocol defines but neither side sends.
utils::BufferPtr MakeServerInit();
utils::BufferPtr MakeSetColourMapEntries();
utils::BufferPtr MakeBell();
utils::BufferPtr MakeClientInit();
utils::BufferPtr MakeSetPixelFormat();
utils::BufferPtr MakeSetEncodings();

}  // namespace kelmark::rdc::protocol
