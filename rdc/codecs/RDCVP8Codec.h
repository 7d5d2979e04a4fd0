#pragma once
// VP8 (encoding 104) and VP9 (encoding 105) frame codecs over libvpx: one encoder and one
// decoder per object, serving one stream. Images are converted to and from I420 with
// libyuv; the encoders code sizes rounded down to even numbers, are made on the first
// Encode and re-made (with fresh flow-control state and a key frame) when that size
// changes. RDCVP9Codec shares everything but the encoder set-up and the decoder interface.
//
// A VP8 encoder too slow for the frame rate (a busy machine) codes a large picture at half
// its width and height, a quarter of the work, rather than fall ever further behind: its
// key frames carry the format's upscaling bits (2× both ways) and the rectangle keeps the
// picture's size, so the viewer's decoder scales the decoded picture up to it. Such a
// picture starts at half size, since a first whole-size encoder and key frame take seconds
// on a busy machine, and goes to full size (a new encoder and key frame) once the encoder
// is fast enough for it.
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

  // Whether a picture of the (even) coded size may be coded at half size: larger than
  // 1920 × 1088, each side a multiple of 4 so that the half picture scales back exactly.
  static bool CanHalve(int codedWidth, int codedHeight);
  // The size choice for the next frame, from the current one (half), the average time per
  // frame of the current encoder (conversion included), the estimated time of a full-size
  // frame (for a half-size encoder) and the current encoder's number of frames: a full-size
  // encoder slower than the frame interval halves the picture; a half-size one returns to
  // full size when the estimate fits in 0.6 of the interval (the return costs a new
  // encoder and key frame, about a second's stall for 3840 × 2160 here, so it is made
  // only where the whole picture is sure to keep up). Nothing changes before
  // frameRate / 3 + 1 frames of the current encoder were counted, and a half-size encoder
  // keeps its size for at least holdFrames.
  static bool WantHalfSize(bool half, uint64_t averageUs, uint64_t fullEstimateUs, uint32_t frames, int frameRate,
                           uint32_t holdFrames);
  // Whether the live encoder codes the picture at half size (any thread).
  bool IsHalfSize() const;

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
