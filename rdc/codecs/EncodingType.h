#pragma once
// The encoding of a frame rectangle, as carried on the wire by the rdc protocol and used
// to pick a monitor's codec. The numbers are fixed by the protocol; peers rely on them.
#include <cstdint>

namespace kelmark::rdc::protocol {

enum EncodingType : int32_t {
  Raw = 0,     // 32-bit BGRA pixels, rows without padding
  JPEG = 100,
  PNG = 101,
  QOI = 102,
  H264 = 103,
  VP8 = 104,
  VP9 = 105,
};

// True for the encodings that have a codec (100 to 105).
constexpr bool IsCodecEncoding(int32_t encoding) { return encoding >= JPEG && encoding <= VP9; }

}  // namespace kelmark::rdc::protocol
