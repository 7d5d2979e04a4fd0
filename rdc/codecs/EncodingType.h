#pragma once
// The encoding of a frame rectangle, as carried on the wire by the rdc protocol and used
// to pick a monitor's codec. The numbers are fixed by the protocol; peers rely on them.
//
// Everything the rest of the module needs to know about an encoding is in kEncodings
// below: adding an encoding means adding its row (and its codec in RDCCodecFactory).
#include <cstdint>
#include <string_view>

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

struct EncodingTraits {
  EncodingType type;
  std::string_view name;    // lower case; also names the encoding's decoder fuzz target
  bool video;               // frames depend on the ones before: whole frames, no changed regions
  bool acceptedFromViewer;  // a viewer may choose it in its settings
  bool codecPerMonitor;     // RDCConnection builds one codec of it for every monitor
};

// One row per encoding, one per line (the fuzz build reads the rows of this table).
inline constexpr EncodingTraits kEncodings[] = {
    {Raw, "raw", false, true, false},
    {JPEG, "jpeg", false, true, true},
    {PNG, "png", false, false, true},
    {QOI, "qoi", false, false, true},
    {H264, "h264", true, true, true},
    {VP8, "vp8", true, true, true},
    {VP9, "vp9", true, true, true},
};

// The row of an encoding number; null for a number that is not an encoding.
constexpr const EncodingTraits* FindEncoding(int32_t encoding) {
  for (const auto& e : kEncodings)
    if (e.type == encoding) return &e;
  return nullptr;
}

// True for the encodings that have a codec of their own (all but Raw).
constexpr bool IsCodecEncoding(int32_t encoding) {
  const EncodingTraits* e = FindEncoding(encoding);
  return e && e->codecPerMonitor;
}
constexpr bool IsVideoEncoding(int32_t encoding) {
  const EncodingTraits* e = FindEncoding(encoding);
  return e && e->video;
}
constexpr bool IsAcceptedFromViewer(int32_t encoding) {
  const EncodingTraits* e = FindEncoding(encoding);
  return e && e->acceptedFromViewer;
}

// The encoding of a viewer's first picture of a monitor, for a viewer of `encoding`: one far
// quicker to make and to show than the viewer's own. A video stream's set-up and first key
// frame take seconds for a large screen on a busy machine, so its first picture is a JPEG
// image and the stream follows; PNG takes seconds to compress a 3840 × 2160 screen, so its
// first picture is QOI, lossless as well (the same pixels, in a tenth of the time). A viewer
// decodes every rectangle by the encoding it names.
constexpr EncodingType FirstPictureEncoding(EncodingType encoding) {
  if (IsVideoEncoding(encoding)) return JPEG;
  if (encoding == PNG) return QOI;
  return encoding;
}

}  // namespace kelmark::rdc::protocol
