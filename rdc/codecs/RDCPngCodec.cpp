/*
 * Writes BGRA pictures as PNG streams and reads PNG streams back, with libpng working on the
 * caller's memory through WriteBlock and ReadBlock. Each callback advances a position in a
 * WriteState or ReadState record and calls png_error when the buffer is exhausted. That error runs
 * through OnPngError to the setjmp branch of Encode or DecodeFrame, which releases the libpng
 * structures and the row table, so the setjmp must come before the first read or write.
 * CanDescribe works without libpng, on the first 24 bytes.
 */
#include "rdc/codecs/RDCPngCodec.h"

#include <png.h>

#include <cstring>

#include "hubmodule/shared/common/Core/Logging.h"

// libpng reports errors by jumping back to the set-up point (setjmp). The functions below
// keep everything that changes after that point in a state record reached through a pointer
// set before it, and no object with a destructor lives in the frames the jump crosses.
namespace {

void OnPngError(png_structp png, png_const_charp message) {
  TLOG.Debug("libpng: %s", message);
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp message) { TLOG.Debug("libpng warning: %s", message); }

// After a jump, full tells a buffer that ran out from other libpng errors, and a non-null rows
// tells the error branch there is a table to free.
struct WriteState {
  unsigned char* output;
  size_t capacity;
  size_t written;
  bool full;
  png_bytepp rows;
};

void WriteBlock(png_structp png, png_bytep data, size_t length) {
  auto* state = static_cast<WriteState*>(png_get_io_ptr(png));
  // written never exceeds capacity, so the subtraction cannot wrap: with 100 bytes and 90 written,
  // 10 more fit and 11 raise the error, which does not return here.
  if (length > state->capacity - state->written) {
    state->full = true;
    png_error(png, "output buffer full");
  }
  std::memcpy(state->output + state->written, data, length);
  state->written += length;
}

// Memory needs no flushing, but a null callback would make libpng fall back to its default, which
// treats the io pointer as a FILE.
void FlushNothing(png_structp) {}

struct ReadState {
  const unsigned char* source;
  size_t size;
  size_t position;
  png_bytepp rows;
};

void ReadBlock(png_structp png, png_bytep data, size_t length) {
  auto* state = static_cast<ReadState*>(png_get_io_ptr(png));
  // libpng's read callback has no way to report a short read, so a truncated stream has to end in
  // an error.
  if (length > state->size - state->position) png_error(png, "read past the end of the stream");
  std::memcpy(data, state->source + state->position, length);
  state->position += length;
}

}  // namespace

RDCPngCodec::RDCPngCodec(int frameRate, int quality) : RDCICodec(frameRate, quality) {
  SetQualityBounds(10, 100, 10, 100);
}

RDCPngCodec::~RDCPngCodec() = default;

// outputSize is the capacity on entry and becomes the stream length on success; a failure leaves
// it as it was.
bool RDCPngCodec::Encode(int& width, int& height, const unsigned char* source, size_t sourceSize,
                         unsigned char* output, size_t& outputSize) {
  if (!source || !output || !CheckImage(width, height, sourceSize)) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    TLOG.Error("encoder is not initialized");
    return false;
  }
  WriteState record{output, outputSize, 0, false, nullptr};
  WriteState* const state = &record;
  if (setjmp(png_jmpbuf(png))) {
    if (state->rows) png_free(png, state->rows);
    png_destroy_write_struct(&png, &info);
    TLOG.Error(state->full ? "insufficient buffer" : "unrecoverable error");
    return false;
  }
  png_set_write_fn(png, state, WriteBlock, FlushNothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  png_write_info(png, info);
  // png_malloc raises a libpng error instead of returning null, so running out of memory also ends
  // in the setjmp branch.
  state->rows = static_cast<png_bytepp>(png_malloc(png, sizeof(png_bytep) * static_cast<size_t>(height)));
  const size_t stride = static_cast<size_t>(width) * 4;
  for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
    state->rows[y] = const_cast<png_bytep>(source + y * stride);
  }
  png_write_image(png, state->rows);
  png_write_end(png, nullptr);
  png_free(png, state->rows);
  state->rows = nullptr;
  png_destroy_write_struct(&png, &info);
  outputSize = state->written;
  return true;
}

bool RDCPngCodec::CanDescribe(const unsigned char* source, size_t sourceSize, int width, int height) const {
  // The signature, then the IHDR chunk: length, "IHDR", width and height big-endian.
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (!source || sourceSize < 24 || std::memcmp(source, kSignature, 8) != 0 || std::memcmp(source + 12, "IHDR", 4) != 0)
    return false;
  auto be32 = [](const unsigned char* p) {
    // The casts keep a high first byte from shifting into the sign bit of an int; bytes 00 00 07
    // 80 give 1920.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
  };
  return be32(source + 16) == static_cast<uint32_t>(width) && be32(source + 20) == static_cast<uint32_t>(height);
}

bool RDCPngCodec::DecodeFrame(const unsigned char* source, size_t sourceSize, unsigned char* output,
                              size_t outputSize, int expectedWidth, int expectedHeight) {
  if (!source || !output) {
    TLOG.Error("invalid parameter");
    return false;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_read_struct(&png, &info, nullptr);
    TLOG.Error("decoder is not initialized");
    return false;
  }
  ReadState record{source, sourceSize, 0, nullptr};
  ReadState* const state = &record;
  if (setjmp(png_jmpbuf(png))) {
    if (state->rows) png_free(png, state->rows);
    png_destroy_read_struct(&png, &info, nullptr);
    TLOG.Error("unrecoverable error");
    return false;
  }
  png_set_read_fn(png, state, ReadBlock);
  png_read_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  // Widened before multiplying: 65536 × 65536 × 4 would wrap to 0 in 32 bits.
  const uint64_t needed = static_cast<uint64_t>(width) * height * 4;
  const char* refusal = nullptr;
  if (needed == 0 || outputSize < needed) {
    refusal = "insufficient buffer";
  } else if (expectedWidth && (width != static_cast<png_uint_32>(expectedWidth) ||
                               height != static_cast<png_uint_32>(expectedHeight))) {
    refusal = "size mismatch";
  } else {
    // Whatever the stream holds is read as 8-bit RGBA: rows of exactly width × 4 bytes.
    const int colorType = png_get_color_type(png, info);
    const int bitDepth = png_get_bit_depth(png, info);
    const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    // The transforms add up to four channels: 2-bit gray without tRNS becomes 8-bit gray, then
    // three equal channels, then gets a filler.
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (transparency) png_set_tRNS_to_alpha(png);
    if (bitDepth == 16) png_set_strip_16(png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    // Alpha comes from the stream's own channel, from tRNS, or else from this opaque filler.
    if (!(colorType & PNG_COLOR_MASK_ALPHA) && !transparency) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    // Makes the getters below report the layout after the transforms; before this call they
    // describe the stored one.
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * 4 || png_get_bit_depth(png, info) != 8 ||
        png_get_channels(png, info) != 4) {
      refusal = "unsupported pixel format";
    }
  }
  if (refusal) {
    png_destroy_read_struct(&png, &info, nullptr);
    TLOG.Error("%s", refusal);
    return false;
  }
  state->rows = static_cast<png_bytepp>(png_malloc(png, sizeof(png_bytep) * static_cast<size_t>(height)));
  const size_t stride = static_cast<size_t>(width) * 4;
  // Rows are decoded straight into the output, so a failure from here on can leave it partly
  // overwritten.
  for (size_t y = 0; y < height; ++y) state->rows[y] = output + y * stride;
  png_read_image(png, state->rows);
  // Reads on to the end chunk, so a stream cut off after its pixels still fails.
  png_read_end(png, nullptr);
  png_free(png, state->rows);
  state->rows = nullptr;
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}
