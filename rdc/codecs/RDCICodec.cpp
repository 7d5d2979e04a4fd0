/*
 * Holds the quality arithmetic and the flow control behind the codecs. A video encode enters
 * through AdmitVideoFrame, which restarts the counters for a new stream and lets PreProcessFrame
 * decide; the encoder then reports size and time through AddEncodedBytes and OnEncodeTime, while
 * OnFrameAck brings in the viewer's progress. These reports steer later calls of PreProcessFrame,
 * which drops frames or calls the codec's AdjustQuality. That call may take the codec's own lock,
 * so callers must not hold it when they ask for admission.
 */
#include "rdc/codecs/RDCICodec.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/Core/Logging.h"

namespace kelmark::rdc::codecs {

// An out-of-range candidate is refused, not clamped: with a maximum of 100, 80 × 1.1 gives 88, but
// 95 × 1.1 = 104.5 returns false and leaves result alone. The negated test also refuses NaN.
bool ScaleStillQuality(int quality, double factor, int minQuality, int maxQuality, int& result) {
  const double candidate = quality * factor;
  if (!(candidate >= minQuality && candidate <= maxQuality)) return false;
  result = static_cast<int>(std::trunc(candidate));
  return true;
}

int ScaleVideoQuality(int quality, double factor, int minQuality, int maxQuality) {
  double step = (factor - 1.0) * quality;
  // Without the minimum step, truncation would pin low levels: 5 × 1.1 = 5.5 would fall back to 5,
  // whereas a step of 1 reaches 6.
  if (factor > 1.0) step = std::max(step, 1.0);
  else if (factor < 1.0) step = std::min(step, -1.0);
  else step = 0;
  const double candidate = std::trunc(quality + step);
  if (candidate < minQuality) return minQuality;
  return static_cast<int>(std::min<double>(candidate, maxQuality));
}

// The product fits 64 bits even for the largest int sides. On false, bytes is left unset.
bool ImageBytes(int width, int height, uint64_t& bytes) {
  if (width <= 0 || height <= 0) return false;
  bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4u;
  return true;
}

void ReadVideoQualityBounds(int& minQuality, int& maxQuality) {
  minQuality = std::clamp(tarvik::Settings::Get(tarvik::Settings::kQualityMinLevel), 0, 100);
  // The minimum wins over a smaller maximum: settings of 70 and 40 give the range 70..70.
  maxQuality = std::clamp(tarvik::Settings::Get(tarvik::Settings::kQualityMaxLevel), minQuality, 100);
}

}  // namespace kelmark::rdc::codecs

RDCICodec::RDCICodec(int frameRate, int quality)
    : FrameRate(std::max(frameRate, 1)), Quality(quality) {
  AutoAdjustQuality = tarvik::Settings::Get(tarvik::Settings::kAutoAdjustQuality) != 0;
}

RDCICodec::~RDCICodec() = default;

void RDCICodec::SetQualityBounds(int minQuality, int maxQuality, int low, int high) {
  MinQuality = minQuality;
  MaxQuality = maxQuality;
  // std::clamp requires its upper limit not to be below the lower one, which the inner max
  // ensures.
  Quality = std::clamp(Quality.load(), low, std::max(low, high));
}

bool RDCICodec::Decode(const unsigned char* source, size_t sourceSize, unsigned char* output, size_t outputSize) {
  return DecodeFrame(source, sourceSize, output, outputSize, 0, 0);
}

bool RDCICodec::CanDescribe(const unsigned char*, size_t, int, int) const { return true; }

bool RDCICodec::DecodeRect(const unsigned char* source, size_t sourceSize, unsigned char* output,
                           size_t outputSize, int width, int height) {
  uint64_t bytes = 0;
  // Refusing sides of 0 matters beyond the byte count: DecodeFrame would take a zero size as none
  // announced and skip its match.
  if (!kelmark::rdc::codecs::ImageBytes(width, height, bytes) || bytes > outputSize) {
    TLOG.Error("invalid parameter");
    return false;
  }
  return DecodeFrame(source, sourceSize, output, outputSize, width, height);
}

bool RDCICodec::CheckSize(int width, int height) {
  if (width > 0 && height > 0) return true;
  TLOG.Error("invalid parameter");
  return false;
}

bool RDCICodec::CheckImage(int width, int height, size_t sourceSize) {
  uint64_t bytes = 0;
  if (kelmark::rdc::codecs::ImageBytes(width, height, bytes) && sourceSize >= bytes) return true;
  TLOG.Error("invalid parameter");
  return false;
}

bool RDCICodec::AdmitVideoFrame(bool newStream) {
  if (newStream) Reset();
  return PreProcessFrame();
}

void RDCICodec::AddEncodedBytes(size_t bytes) {
  KBytes.fetch_add(static_cast<double>(bytes) / 1024.0, std::memory_order_relaxed);
}

bool RDCICodec::PreProcessFrame() {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint32_t rate = static_cast<uint32_t>(FrameRate);

  // The statistics window closes every FrameRate calls, dropped frames included.
  if (++StatisticsFrames % rate == 0) {
    // Reading and zeroing in one atomic step means bytes added meanwhile count for the next window
    // instead of being lost.
    const double kbytes = KBytes.exchange(0);
    // The first window is taken whole, later ones are averaged in: 100 followed by 60 gives 80.
    // Zero in the minimum and maximum below means not yet set.
    AverageKBytes = AverageKBytes > 0 ? (AverageKBytes + kbytes) * 0.5 : kbytes;
    if (MaxKBytes == 0 || MaxKBytes < AverageKBytes) MaxKBytes = AverageKBytes;
    if (MinKBytes == 0 || MinKBytes > AverageKBytes) MinKBytes = AverageKBytes;
    TLOG.Debug("%f kbytes per FPS (min %f, max %f, avg %f)", kbytes, MinKBytes, MaxKBytes, AverageKBytes);
  }

  // About a third of a second of frames: 11 at a rate of 30, so frame 50 with the last
  // acknowledgement at 38 counts as lagging. The subtraction cannot wrap, because OnFrameAck
  // refuses numbers above CurrentFrame.
  const uint32_t lagLimit = rate / 3 + 1;
  uint32_t current = CurrentFrame.load(std::memory_order_relaxed);
  const bool lagging = current - LastFrameAck > lagLimit || AverageFrameAckLag > lagLimit;
  // An encoder slower than the frame interval cuts the quality, once in lagLimit frames
  // while it stays slow, and blocks raises. It drops nothing: encodes run one after another,
  // so the next frame already waited for the slow one, and dropping it would only lower the
  // frame rate further.
  const uint64_t intervalUs = 1000000u / rate;
  const uint64_t encodeUs = AverageEncodeUs.load(std::memory_order_relaxed);
  const bool slow = encodeUs > intervalUs;
  if (lagging && AutoAdjustQuality) {
    // A dropped frame does not advance CurrentFrame, so a run of drops cuts the quality once.
    if (current != LastFrameDrop) {
      LastFrameDrop = current;
      lock.unlock();
      const bool changed = AdjustQuality(0.8);
      lock.lock();
      // The old peak belongs to the higher quality, so the peak used by the raise test restarts
      // from the current average.
      if (changed) MaxKBytes = AverageKBytes;
    }
    // At a rate of 30, ten frames in a row are dropped and the eleventh goes through. The lag
    // average moves only when acknowledgements arrive, so dropping without end could stall the
    // stream.
    if (++DropCount < lagLimit) {
      TLOG.Debug("should drop frame (CurrentFrame %d, LastFrameAck %d, AverageFrameNumberAckLag %d)",
                 static_cast<int>(current), static_cast<int>(LastFrameAck), static_cast<int>(AverageFrameAckLag));
      return false;
    }
    TLOG.Debug("Too much drops. Force frame");
  } else if (slow && AutoAdjustQuality && current - LastFrameDrop >= lagLimit) {
    TLOG.Debug("encoder too slow (%llu us per frame, frame interval %llu us)",
               static_cast<unsigned long long>(encodeUs), static_cast<unsigned long long>(intervalUs));
    // No frame is dropped here; the mark spaces out the cuts and restarts the calm period.
    LastFrameDrop = current;
    lock.unlock();
    const bool changed = AdjustQuality(0.8);
    lock.lock();
    if (changed) MaxKBytes = AverageKBytes;
  }

  DropCount = 0;
  // Loaded again because the mutex may have been released above, when Reset could run.
  current = CurrentFrame.load(std::memory_order_relaxed) + 1;
  CurrentFrame.store(current, std::memory_order_relaxed);

  // The adjustment window: a raise needs a calm period of more than three windows.
  if (current % rate == 0 && AutoAdjustQuality) {
    // At a rate of 30 this needs more than 90 frames since the last mark and an average lag of at
    // most 8. It is tested every 30 frames, so after a cut at frame 45 the first possible raise is
    // at 150.
    const bool calm = static_cast<uint64_t>(current - LastFrameDrop) > 3ull * rate &&
                      AverageFrameAckLag <= rate / 4 + 1 && !slow;
    const bool room = (MaxKBytes > 0 && AverageKBytes >= 0.33 * MaxKBytes) ||
                      (MinKBytes > 0 && AverageKBytes > 2 * MinKBytes);
    if (calm && room) {
      lock.unlock();
      AdjustQuality(1.1);
      lock.lock();
      // Cleared whether or not the raise took hold; the next statistics window sets a new minimum.
      MinKBytes = 0;
    }
    TLOG.Debug("CurrentFrame %d, LastFrameDrop %d, FrameAck %d, AverageFrameAckLag %d", static_cast<int>(current),
               static_cast<int>(LastFrameDrop), static_cast<int>(LastFrameAck), static_cast<int>(AverageFrameAckLag));
  }
  return true;
}

void RDCICodec::OnFrameAck(unsigned frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint32_t current = CurrentFrame.load(std::memory_order_relaxed);
  if (frame > current) return;  // e.g. from a codec that was replaced
  const uint32_t lag = current - frame;
  // Adding 1 rounds the half up: an average of 4 and a lag of 3 give 4. A zero average takes the
  // new lag as it is.
  AverageFrameAckLag = AverageFrameAckLag != 0
                           ? static_cast<uint32_t>((static_cast<uint64_t>(AverageFrameAckLag) + lag + 1) / 2)
                           : lag;
  LastFrameAck = frame;
}

void RDCICodec::OnEncodeTime(uint64_t microseconds, bool keyFrame) {
  if (keyFrame) return;
  // Without the base mutex: the encoders report while holding their library mutex.
  uint64_t average = AverageEncodeUs.load(std::memory_order_relaxed);
  // If another thread changed the average, the exchange fails, reloads it and recomputes. An
  // average of 20000 and a sample of 40000 give 30000.
  while (!AverageEncodeUs.compare_exchange_weak(average, average != 0 ? (average + microseconds) / 2 : microseconds,
                                                std::memory_order_relaxed)) {
  }
}

uint64_t RDCICodec::NowUs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The quality level and a pending key frame request are not touched, so both carry over into a new
// stream.
void RDCICodec::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  CurrentFrame.store(0, std::memory_order_relaxed);
  StatisticsFrames = LastFrameAck = LastFrameDrop = DropCount = AverageFrameAckLag = 0;
  KBytes.store(0);
  AverageKBytes = MinKBytes = MaxKBytes = 0;
  AverageEncodeUs.store(0, std::memory_order_relaxed);
}

RDCICodec::Statistics RDCICodec::GetStatistics() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The values are matched by position, so their order must follow the fields of Statistics.
  // KBytes and AverageEncodeUs are also written without this mutex and may be newer than the rest.
  return Statistics{CurrentFrame.load(), StatisticsFrames, LastFrameAck, LastFrameDrop, DropCount,
                    AverageFrameAckLag, KBytes.load(), AverageKBytes, MinKBytes, MaxKBytes, AverageEncodeUs.load()};
}
