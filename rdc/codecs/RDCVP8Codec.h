#pragma once
// VP8 (encoding 104) and VP9 (encoding 105) frame codecs over libvpx: one encoder and one
// decoder per object, serving one stream. Images are converted to and from I420 with
// libyuv; the encoders code sizes rounded down to even numbers, are made on the first
// Encode and re-made (with fresh flow-control state and a key frame) when that size
// changes. RDCVP9Codec shares everything but the encoder set-up and the decoder interface.
//
// Threads: Encode and AdjustQuality come from the host's "encoder" loop, Decode from the
// viewer's "decoder" loop; the library mutex serialises them.
#include <memory>

#include "rdc/codecs/RDCICodec.h"

class RDCVP8Codec : public RDCICodec {
 public:
  RDCVP8Codec(int frameRate, int quality);
  ~RDCVP8Codec() override;

  bool AdjustQuality(double factor) override;
  bool Encode(int& width, int& height, const unsigned char* source, size_t sourceSize, unsigned char* output,
              size_t& outputSize) override;
  kelmark::rdc::protocol::EncodingType GetEncodingType() const override { return kelmark::rdc::protocol::VP8; }

  // The rate settings of the live encoder (kbit/s, largest quantizer); false without one.
  bool GetRateSettings(unsigned& targetBitrate, unsigned& maxQuantizer) const;

  // The decoder's wall time for one picture, in microseconds (decoder loop; Decode reports
  // its own). While decoding a picture takes more than half the frame interval on average
  // (a busy viewer) the VP8 decoder stops post-processing, which costs as much as the decode
  // itself, for the rest of this codec's life: the stream is shown as decoded rather than
  // late.
  void OnDecodeTime(uint64_t microseconds);
  // Whether decoded VP8 pictures are post-processed (any thread).
  bool IsPostprocessing() const;

  // The library settings a quality level maps to after a quality change (both codecs).
  static unsigned TargetBitrateFor(int quality) { return static_cast<unsigned>(quality) * 20000u / 100u; }
  static unsigned MaxQuantizerFor(int quality);
  // A frame's duration in ticks of 1/90000 s at a frame rate (at least 1 tick).
  static unsigned long FrameDuration(int frameRate);

 protected:
  // Makes the encoder and its I420 image for an even size; called with the library mutex held.
  virtual bool Initialize(int width, int height);
  bool DecodeFrame(const unsigned char* source, size_t sourceSize, unsigned char* output, size_t outputSize,
                   int expectedWidth, int expectedHeight) override;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class RDCVP9Codec : public RDCVP8Codec {
 public:
  RDCVP9Codec(int frameRate, int quality);
  ~RDCVP9Codec() override;

  kelmark::rdc::protocol::EncodingType GetEncodingType() const override { return kelmark::rdc::protocol::VP9; }

 protected:
  bool Initialize(int width, int height) override;
};
