#pragma once
// H.264 frame codec (encoding 103) over OpenH264: one encoder and one decoder per object,
// serving one stream. Images are converted to and from I420 with libyuv. The encoder codes
// sizes rounded down to multiples of 4, is made on the first Encode and re-made (with an IDR
// frame and fresh flow-control state) whenever that size changes. A successful quality
// change forces the next frame to be an IDR frame.
//
// Threads: Encode and AdjustQuality come from the host's "encoder" loop, Decode from the
// viewer's "decoder" loop; the library mutex serialises them.
#include <memory>

#include "rdc/codecs/RDCICodec.h"

class RDCH264Codec : public RDCICodec {
 public:
  RDCH264Codec(int frameRate, int quality);
  ~RDCH264Codec() override;

  bool AdjustQuality(double factor) override;
  bool Encode(int& width, int& height, const unsigned char* source, size_t sourceSize, unsigned char* output,
              size_t& outputSize) override;
  kelmark::rdc::protocol::EncodingType GetEncodingType() const override { return kelmark::rdc::protocol::H264; }

  // The rate settings of the live encoder (bit/s, largest QP); false without an encoder.
  bool GetRateSettings(int& targetBitrate, int& maxQp) const;

  // The library settings a quality level maps to.
  static int TargetBitrateFor(int quality) { return quality * 200000; }
  static int MaxQpFor(int quality);

 protected:
  bool DecodeFrame(const unsigned char* source, size_t sourceSize, unsigned char* output, size_t outputSize,
                   int expectedWidth, int expectedHeight) override;

 private:
  bool Initialize(int width, int height);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};
