/*
 * Turns an encoding number into a newly made codec through one switch, so two calls with the same
 * number give two objects.
 */
#include "rdc/codecs/RDCCodecFactory.h"

#include "rdc/codecs/RDCH264Codec.h"
#include "rdc/codecs/RDCJpegCodec.h"
#include "rdc/codecs/RDCPngCodec.h"
#include "rdc/codecs/RDCQoiCodec.h"
#include "rdc/codecs/RDCVP8Codec.h"

std::shared_ptr<RDCICodec> CreateRDCCodec(int32_t encoding, int frameRate, int quality, bool grayscale) {
  namespace P = kelmark::rdc::protocol;
  switch (encoding) {
    case P::JPEG: return std::make_shared<RDCJpegCodec>(frameRate, quality, grayscale);
    case P::PNG: return std::make_shared<RDCPngCodec>(frameRate, quality);
    case P::QOI: return std::make_shared<RDCQoiCodec>(frameRate, quality);
    case P::H264: return std::make_shared<RDCH264Codec>(frameRate, quality);
    case P::VP8: return std::make_shared<RDCVP8Codec>(frameRate, quality);
    case P::VP9: return std::make_shared<RDCVP9Codec>(frameRate, quality);
    // Raw has no case and lands here like an unknown number such as 7, so callers must test the
    // pointer before using it.
    default: return nullptr;
  }
}
