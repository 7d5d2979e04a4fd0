#pragma once
// JPEG frame codec (encoding 100, lossy) over TurboJPEG. Stateless between calls: every
// encode and decode makes and releases its own library handle, so several threads may use
// one object at once. Quality moves multiplicatively within 30..90; chroma subsampling is
// 4:1:1 below quality 70, 4:2:0 from 70, or gray when Grayscale is set.
#include "rdc/codecs/RDCICodec.h"

class RDCJpegCodec : public RDCICodec {
 public:
  // The clipboard-image code makes its own codec with (0, 100, false).
  RDCJpegCodec(int frameRate, int quality, bool grayscale);
  ~RDCJpegCodec() override;

  bool AdjustQuality(double factor) override;
  // With a null output: a size query that sets outputSize to the largest JPEG of that size
  // and subsampling and returns true (no source needed).
  bool Encode(int& width, int& height, const unsigned char* source, size_t sourceSize, unsigned char* output,
              size_t& outputSize) override;
  kelmark::rdc::protocol::EncodingType GetEncodingType() const override { return kelmark::rdc::protocol::JPEG; }
  bool CanDescribe(const unsigned char* source, size_t sourceSize, int width, int height) const override;

  // The TurboJPEG subsampling the current quality asks for (TJSAMP_*).
  int Subsampling() const;

 protected:
  bool DecodeFrame(const unsigned char* source, size_t sourceSize, unsigned char* output, size_t outputSize,
                   int expectedWidth, int expectedHeight) override;

 private:
  const bool Grayscale;
};
