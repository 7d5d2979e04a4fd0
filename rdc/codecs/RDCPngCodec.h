#pragma once
// PNG frame codec (encoding 101, lossless) over libpng. The four bytes of each BGRA pixel
// are stored unchanged as the PNG's red, green, blue and alpha samples (8-bit RGBA, no
// interlacing, zlib level 6); peers read them back the same way, so no channel is swapped
// on either side. Stateless between calls; the quality level is never changed.
#include "rdc/codecs/RDCICodec.h"

class RDCPngCodec : public RDCICodec {
 public:
  RDCPngCodec(int frameRate, int quality);
  ~RDCPngCodec() override;

  bool AdjustQuality(double factor) override { return false; }
  // Fails with "insufficient buffer" when the stream would not fit in outputSize bytes;
  // nothing is ever written past them.
  bool Encode(int& width, int& height, const unsigned char* source, size_t sourceSize, unsigned char* output,
              size_t& outputSize) override;
  kelmark::rdc::protocol::EncodingType GetEncodingType() const override { return kelmark::rdc::protocol::PNG; }
  bool CanDescribe(const unsigned char* source, size_t sourceSize, int width, int height) const override;

 protected:
  // Streams of other bit depths, colour types or interlacing are converted to 8-bit RGBA.
  bool DecodeFrame(const unsigned char* source, size_t sourceSize, unsigned char* output, size_t outputSize,
                   int expectedWidth, int expectedHeight) override;
};
