#include "rdc/codecs/RDCQoiCodec.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "hubmodule/shared/common/Core/Logging.h"

namespace {

// The library allocates the whole encoded or decoded picture on every call, and the codec
// copies it out at once. Fresh memory of that size is faulted in page by page on each call
// (a changed area of a 4K screen is megabytes, many times a second), so one buffer per
// thread serves call after call instead; pictures larger than kKeptBytes are allocated and
// freed each time, so that a rare whole 4K frame does not keep its size per thread.
constexpr size_t kKeptBytes = size_t(16) << 20;

struct Scratch {
  ~Scratch() { std::free(data); }
  void* data = nullptr;
  size_t size = 0;
};
thread_local Scratch scratch;

void* QoiAllocate(size_t size) {
  if (size > kKeptBytes) return std::malloc(size);
  if (scratch.size < size) {
    std::free(scratch.data);  // its contents are not needed: no copy
    scratch.data = std::malloc(size);
    scratch.size = scratch.data ? size : 0;
  }
  return scratch.data;
}

void QoiRelease(void* p) {
  if (p != scratch.data) std::free(p);
}

struct ReleaseDeleter {
  void operator()(void* p) const { QoiRelease(p); }
};
using QoiBuffer = std::unique_ptr<unsigned char, ReleaseDeleter>;

}  // namespace

// The library's functions are compiled here with the kept buffer as their allocator, so
// they get names of their own: a caller of the plain library elsewhere in the program frees
// what it gets with free(), which must never be this thread's kept buffer.
#define qoi_encode vn_qoi_encode_kept
#define qoi_decode vn_qoi_decode_kept
#define QOI_NO_STDIO
#define QOI_MALLOC(sz) QoiAllocate(size_t(sz))
#define QOI_FREE(p) QoiRelease(p)
#define QOI_IMPLEMENTATION
#include <qoi.h>

namespace {

uint32_t ReadBigEndian32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

RDCQoiCodec::RDCQoiCodec(int frameRate, int quality) : RDCICodec(frameRate, quality) {
  SetQualityBounds(10, 100, 10, 100);
}

RDCQoiCodec::~RDCQoiCodec() = default;

bool RDCQoiCodec::Encode(int& width, int& height, const unsigned char* source, size_t sourceSize,
                         unsigned char* output, size_t& outputSize) {
  if (!source || !output || !CheckImage(width, height, sourceSize)) return false;
  const qoi_desc description{static_cast<unsigned int>(width), static_cast<unsigned int>(height), 4, QOI_LINEAR};
  int length = 0;
  QoiBuffer encoded(static_cast<unsigned char*>(qoi_encode(source, &description, &length)));
  if (!encoded) {
    TLOG.Error("unrecoverable error");
    return false;
  }
  if (length <= 0) {
    outputSize = 0;
    return false;
  }
  const size_t capacity = outputSize;
  outputSize = static_cast<size_t>(length);  // a caller whose buffer was too small learns the size it needs
  if (capacity < outputSize) {
    TLOG.Error("insufficient buffer");
    return false;
  }
  std::memcpy(output, encoded.get(), outputSize);
  return true;
}

bool RDCQoiCodec::CanDescribe(const unsigned char* source, size_t sourceSize, int width, int height) const {
  return source && sourceSize >= QOI_HEADER_SIZE && ReadBigEndian32(source + 4) == static_cast<uint32_t>(width) &&
         ReadBigEndian32(source + 8) == static_cast<uint32_t>(height);
}

bool RDCQoiCodec::DecodeFrame(const unsigned char* source, size_t sourceSize, unsigned char* output,
                              size_t outputSize, int expectedWidth, int expectedHeight) {
  if (!source || !output) {
    TLOG.Error("invalid parameter");
    return false;
  }
  if (sourceSize < QOI_HEADER_SIZE || sourceSize > static_cast<size_t>(INT_MAX)) {
    TLOG.Error("unrecoverable error");
    return false;
  }
  // The library allocates the pixels from the header's size: check it first.
  const uint32_t width = ReadBigEndian32(source + 4);
  const uint32_t height = ReadBigEndian32(source + 8);
  const uint64_t needed = static_cast<uint64_t>(width) * height * 4;
  if (needed == 0 || outputSize < needed) {
    TLOG.Error("insufficient buffer");
    return false;
  }
  if (expectedWidth && (width != static_cast<uint32_t>(expectedWidth) || height != static_cast<uint32_t>(expectedHeight))) {
    TLOG.Error("size mismatch: %ux%u in a %dx%d rectangle", width, height, expectedWidth, expectedHeight);
    return false;
  }
  qoi_desc description{};
  QoiBuffer decoded(static_cast<unsigned char*>(qoi_decode(source, static_cast<int>(sourceSize), &description, 4)));
  if (!decoded || description.width != width || description.height != height) {
    TLOG.Error("unrecoverable error");
    return false;
  }
  std::memcpy(output, decoded.get(), needed);
  return true;
}
