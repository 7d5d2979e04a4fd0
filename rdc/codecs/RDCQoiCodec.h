#pragma once
// QOI frame codec (encoding 102, lossless) over the QOI reference implementation. The
// pixel bytes are stored unchanged as QOI's r, g, b, a (4 channels, colour space 1), so r
// carries blue. Stateless between calls; the quality level is never changed.
#include "rdc/codecs/RDCICodec.h"

class RDCQoiCodec : public RDCICodec {
 public:
  RDCQoiCodec(int frameRate, int quality);
  ~RDCQoiCodec() override;

  bool AdjustQuality(double factor) override { return false; }
  // On "insufficient buffer" outputSize is set to the size needed.
  bool Encode(int& width, int& height, const unsigned char* source, size_t sourceSize, unsigned char* output,
              size_t& outputSize) override;
  kelmark::rdc::protocol::EncodingType GetEncodingType() const override { return kelmark::rdc::protocol::QOI; }
  bool CanDescribe(const unsigned char* source, size_t sourceSize, int width, int height) const override;

 protected:
  // The 14-byte header is read and its size checked before anything is allocated; the
  // pixels always come out with 4 channels.
  bool DecodeFrame(const unsigned char* source, size_t sourceSize, unsigned char* output, size_t outputSize,
                   int expectedWidth, int expectedHeight) override;
};
