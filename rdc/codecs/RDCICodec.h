#pragma once
// RDCICodec: the abstract frame codec of the rdc module. One object turns 32-bit BGRA
// images (bytes blue, green, red, alpha; rows of width × 4 bytes without padding, top row
// first) into the encoded bytes of one frame rectangle and back.
//
// The base class also carries the host's acknowledgement-driven flow and quality control:
// the video encoders ask PreProcessFrame before every frame, which drops frames while the
// viewer's acknowledgements (OnFrameAck) lag behind, lowers the quality level when that
// happens and raises it again after a calm period. The encoder's own time counts as well:
// while encoding a frame takes longer than the frame interval (a busy machine), the quality
// is cut step by step and no raise happens until it is fast again. The viewer's decode time
// reaches the host through the acknowledgement lag.
//
// Threads: on the host Encode runs on the "encoder" work loop and OnFrameAck on the reader
// thread of the viewer's transport; on the viewer Decode runs on the session's "decoder"
// loop. The base mutex guards the flow-control counters; a video codec's library mutex
// guards its library objects. The base mutex is never held while AdjustQuality runs, so the
// two locks are never held in opposite orders.
//
// Codecs are owned through shared pointers and are neither copied nor moved.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "rdc/codecs/EncodingType.h"

class RDCICodec {
 public:
  // frameRate below 1 is taken as 1 (the flow control divides by it).
  RDCICodec(int frameRate, int quality);
  virtual ~RDCICodec();
  RDCICodec(const RDCICodec&) = delete;
  RDCICodec& operator=(const RDCICodec&) = delete;

  // Scales the quality level by factor; true when the level changed and the encoder took it.
  virtual bool AdjustQuality(double factor) = 0;

  // Encodes one BGRA image of width × height pixels (sourceSize must cover width × height × 4
  // bytes). outputSize holds the output capacity on entry and the encoded size on success.
  // The video codecs may round width and height down and report the coded size through
  // them. False on failure or when the flow control drops the frame.
  virtual bool Encode(int& width, int& height, const unsigned char* source, size_t sourceSize,
                      unsigned char* output, size_t& outputSize) = 0;

  // Decodes one rectangle into BGRA rows of (decoded width) × 4 bytes; fails when the
  // decoded picture needs more than outputSize bytes.
  virtual bool Decode(const unsigned char* source, size_t sourceSize, unsigned char* output,
                      size_t outputSize);

  virtual kelmark::rdc::protocol::EncodingType GetEncodingType() const = 0;

  // Whether the encoded bytes can describe a picture of exactly width × height, judged from
  // their header without decoding, so that a receiver allocates the picture only then. True
  // when the format's header does not tell (video streams). Any thread.
  virtual bool CanDescribe(const unsigned char* source, size_t sourceSize, int width, int height) const;

  // Decodes a rectangle whose size the peer announced: fails unless the decoded picture is
  // exactly width × height pixels. output must hold width × height × 4 bytes (outputSize).
  bool DecodeRect(const unsigned char* source, size_t sourceSize, unsigned char* output,
                  size_t outputSize, int width, int height);

  // Flow control, called by the video encoders before every frame: false means drop it.
  bool PreProcessFrame();
  // The encoder's wall time for one frame it let through, in microseconds (any thread).
  // Key frames are not counted: a rare, larger frame (the first one also pays for the
  // library's set-up) says nothing about the pace of the stream.
  void OnEncodeTime(uint64_t microseconds, bool keyFrame);
  // The viewer acknowledged a frame number (host reader thread).
  void OnFrameAck(unsigned frame);
  // The number of frames let through to the encoder; the frame number of the next rectangle.
  unsigned GetCurrentFrame() const { return CurrentFrame.load(std::memory_order_relaxed); }
  // Restarts the acknowledgement and statistics state.
  void Reset();
  // The viewer wants a whole picture: a video encoder makes its next frame a key frame on
  // the encoder it has, keeping its counters and quality (setting up a new encoder costs far
  // more, seconds for a large picture on a busy machine). A key frame finished after the
  // request answers it. The image codecs encode every frame whole and ignore it. Any thread.
  void RequestKeyFrame() { KeyFrameWanted.store(true); }

  int GetQuality() const { return Quality.load(); }
  int GetMinQuality() const { return MinQuality; }
  int GetMaxQuality() const { return MaxQuality; }
  int GetFrameRate() const { return FrameRate; }
  bool GetAutoAdjustQuality() const { return AutoAdjustQuality; }

  // A consistent copy of the flow-control state, for diagnostics and tests.
  struct Statistics {
    uint32_t CurrentFrame, StatisticsFrames, LastFrameAck, LastFrameDrop, DropCount, AverageFrameAckLag;
    double KBytes, AverageKBytes, MinKBytes, MaxKBytes;
    uint64_t AverageEncodeUs;
  };
  Statistics GetStatistics() const;

 protected:
  // The decoder proper. expectedWidth and expectedHeight are 0 when the caller announced no
  // size; otherwise the decoded picture must match them exactly.
  virtual bool DecodeFrame(const unsigned char* source, size_t sourceSize, unsigned char* output,
                           size_t outputSize, int expectedWidth, int expectedHeight) = 0;

  // Whether width × height is a usable image size (and the source holds its BGRA bytes);
  // logs "invalid parameter" when not.
  static bool CheckSize(int width, int height);
  static bool CheckImage(int width, int height, size_t sourceSize);
  // The flow control's verdict on a video frame; a new stream (new encoder) restarts the
  // counters first, so its frames are numbered from 1.
  bool AdmitVideoFrame(bool newStream);

  // Whether a key frame was asked for since the last key frame (library mutex held).
  bool KeyFrameRequested() const { return KeyFrameWanted.load(); }
  // A key frame was encoded: it answers the requests made so far.
  void KeyFrameEncoded() { KeyFrameWanted.store(false); }

  // Measures an encode for OnEncodeTime: a monotonic clock in microseconds.
  static uint64_t NowUs();
  // The running average of OnEncodeTime since the stream started; 0 unknown (any thread).
  uint64_t AverageEncodeTime() const { return AverageEncodeUs.load(std::memory_order_relaxed); }

  // Adds an encoded frame's size to the statistics window (any thread, no lock).
  void AddEncodedBytes(size_t bytes);
  // Sets the quality bounds and brings the level inside [low, high] (constructors only): the
  // starting level comes from the peer's settings.
  void SetQualityBounds(int minQuality, int maxQuality, int low, int high);

  const int FrameRate;
  std::atomic<int> Quality;
  int MinQuality = 10;
  int MaxQuality = 100;
  bool AutoAdjustQuality = true;

 private:
  mutable std::mutex mutex_;
  std::atomic<uint32_t> CurrentFrame{0};
  uint32_t StatisticsFrames = 0;
  uint32_t LastFrameAck = 0;
  uint32_t LastFrameDrop = 0;
  uint32_t DropCount = 0;
  uint32_t AverageFrameAckLag = 0;
  std::atomic<double> KBytes{0};
  double AverageKBytes = 0;
  double MinKBytes = 0;
  double MaxKBytes = 0;
  // Running average ((old + new) / 2) of the encode time of non-key frames; 0 unknown.
  // Atomic: written by the encoder under its library mutex, read under the base mutex.
  std::atomic<uint64_t> AverageEncodeUs{0};
  std::atomic<bool> KeyFrameWanted{false};
};

namespace kelmark::rdc::codecs {

// The quality rules, shared by the codecs and stated once here.
//
// Still images (JPEG): candidate = quality × factor; taken (truncated toward zero) only when
// it lies within [minQuality, maxQuality]. True when taken.
bool ScaleStillQuality(int quality, double factor, int minQuality, int maxQuality, int& result);
// Video: step = (factor − 1) × quality, at least +1 when raising and at most −1 when
// cutting; the result is clamped into [minQuality, maxQuality].
int ScaleVideoQuality(int quality, double factor, int minQuality, int maxQuality);

// Whether the image size is usable and its BGRA byte count (64-bit).
bool ImageBytes(int width, int height, uint64_t& bytes);

// The bounds a video codec reads from the settings ("quality_min_level",
// "quality_max_level"), kept within 0..100 and min ≤ max.
void ReadVideoQualityBounds(int& minQuality, int& maxQuality);

}  // namespace kelmark::rdc::codecs
