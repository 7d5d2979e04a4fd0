/*
 * Compresses BGRA pictures to JPEG and unpacks JPEG streams to BGRA, in buffers the caller owns.
 * Encode with a null output yields the worst-case size; a call with at least that many bytes then
 * produces the picture. DecodeFrame reads the header first and checks its size against the buffer
 * and the expected rectangle before it lets the library write pixels. AdjustQuality changes the
 * level that the next Encode picks up.
 */
#include "rdc/codecs/RDCJpegCodec.h"

#include <turbojpeg.h>

#include <memory>

#include "hubmodule/shared/common/Core/Logging.h"

namespace {

struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

}  // namespace

RDCJpegCodec::RDCJpegCodec(int frameRate, int quality, bool grayscale)
    : RDCICodec(frameRate, quality), Grayscale(grayscale) {
  // TurboJPEG takes 1..100; the clipboard codec starts at 100, above the adjustment bounds.
  SetQualityBounds(30, 90, 1, 100);
}

RDCJpegCodec::~RDCJpegCodec() = default;

bool RDCJpegCodec::AdjustQuality(double factor) {
  int next = 0;
  if (!kelmark::rdc::codecs::ScaleStillQuality(Quality.load(), factor, MinQuality, MaxQuality, next)) return false;
  Quality = next;
  return true;
}

// Gray takes precedence over quality; otherwise 69 gives 4:1:1 and 70 gives 4:2:0. Encode repeats
// this choice on its own copy of the quality, so a new threshold has to go into both.
int RDCJpegCodec::Subsampling() const {
  if (Grayscale) return TJSAMP_GRAY;
  return Quality.load() < 70 ? TJSAMP_411 : TJSAMP_420;
}

bool RDCJpegCodec::Encode(int& width, int& height, const unsigned char* source, size_t sourceSize,
                          unsigned char* output, size_t& outputSize) {
  if (!CheckSize(width, height)) return false;
  TjHandle compressor(tjInitCompress());
  if (!compressor) {
    TLOG.Error("encoder is not initialized");
    return false;
  }
  // One read serves the subsampling, the bound and the compression, so an AdjustQuality on another
  // thread cannot make them disagree halfway.
  const int quality = Quality.load();
  const int subsampling = Grayscale ? TJSAMP_GRAY : (quality < 70 ? TJSAMP_411 : TJSAMP_420);
  const unsigned long bound = tjBufSize(width, height, subsampling);
  if (bound == static_cast<unsigned long>(-1)) {
    TLOG.Error("invalid parameter");
    return false;
  }
  if (!output) {  // size query
    outputSize = bound;
    return true;
  }
  if (!CheckImage(width, height, source ? sourceSize : 0)) return false;
  // With TJFLAG_NOREALLOC the library assumes the buffer holds tjBufSize bytes, so the worst case
  // is demanded even when the finished JPEG would be smaller.
  if (outputSize < bound) {
    TLOG.Error("insufficient buffer");
    return false;
  }
  // The library writes into the caller's buffer and never reallocates it.
  unsigned char* jpeg = output;
  unsigned long jpegSize = outputSize;
  if (tjCompress2(compressor.get(), source, width, 0, height, TJPF_BGRA, &jpeg, &jpegSize, subsampling, quality,
                  TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0 ||
      jpeg != output) {
    TLOG.Error("encode failed");
    return false;
  }
  outputSize = jpegSize;
  AddEncodedBytes(jpegSize);
  return jpegSize != 0;
}

bool RDCJpegCodec::CanDescribe(const unsigned char* source, size_t sourceSize, int width, int height) const {
  // The size is limited to what unsigned long holds, the type the library takes it in: 32 bits on
  // Windows.
  if (!source || sourceSize == 0 || sourceSize > static_cast<size_t>(static_cast<unsigned long>(-1))) return false;
  TjHandle decompressor(tjInitDecompress());
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  return decompressor &&
         tjDecompressHeader3(decompressor.get(), source, sourceSize, &w, &h, &subsampling, &colorspace) == 0 &&
         w == width && h == height;
}

bool RDCJpegCodec::DecodeFrame(const unsigned char* source, size_t sourceSize, unsigned char* output,
                               size_t outputSize, int expectedWidth, int expectedHeight) {
  if (!source || !output || sourceSize == 0 || sourceSize > static_cast<size_t>(static_cast<unsigned long>(-1))) {
    TLOG.Error("invalid parameter");
    return false;
  }
  TjHandle decompressor(tjInitDecompress());
  if (!decompressor) {
    TLOG.Error("decoder is not initialized");
    return false;
  }
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decompressor.get(), source, sourceSize, &width, &height, &subsampling, &colorspace) != 0) {
    TLOG.Error("decompress failed");
    return false;
  }
  uint64_t needed = 0;
  if (!kelmark::rdc::codecs::ImageBytes(width, height, needed)) {
    TLOG.Error("decompress failed");
    return false;
  }
  // tjDecompress2 is not told how large the output is, so this check has to come before it.
  if (outputSize < needed) {
    TLOG.Error("insufficient buffer");
    return false;
  }
  // An expectedWidth of 0 accepts a picture of whatever size fits.
  if (expectedWidth && (width != expectedWidth || height != expectedHeight)) {
    TLOG.Error("size mismatch: %dx%d in a %dx%d rectangle", width, height, expectedWidth, expectedHeight);
    return false;
  }
  if (tjDecompress2(decompressor.get(), source, sourceSize, output, width, 0, height, TJPF_BGRA,
                    TJFLAG_NOREALLOC | TJFLAG_ACCURATEDCT) != 0) {
    TLOG.Error("decode failed");
    return false;
  }
  return true;
}
