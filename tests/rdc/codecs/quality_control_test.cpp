// The acknowledgement-driven flow and quality control of the codec base, the quality rules
// and how each codec maps a quality level onto its library.
#include <gtest/gtest.h>

#include <algorithm>

#include <turbojpeg.h>

#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Platform.h"
#include "rdc/codecs/RDCCodecFactory.h"
#include "rdc/codecs/RDCH264Codec.h"
#include "rdc/codecs/RDCJpegCodec.h"
#include "rdc/codecs/RDCVP8Codec.h"
#include "tests/support/LogCapture.h"
#include "tests/rdc/codecs/CodecTestSupport.h"

namespace {

using vn::test::codecs::Bytes;
using vn::test::codecs::MakeImage;

// A codec whose encoder is the flow control alone: each Encode asks PreProcessFrame and
// counts outputSize bytes; quality changes follow the video rule and are recorded.
class FlowCodec : public RDCICodec {
 public:
  FlowCodec(int frameRate, int quality) : RDCICodec(frameRate, quality) { SetQualityBounds(10, 100, 10, 100); }
  bool AdjustQuality(double factor) override {
    factors.push_back(factor);
    const int next = kelmark::rdc::codecs::ScaleVideoQuality(Quality.load(), factor, MinQuality, MaxQuality);
    if (next == Quality.load()) return false;
    Quality = next;
    return true;
  }
  bool Encode(int&, int&, const unsigned char*, size_t, unsigned char*, size_t& outputSize) override {
    if (!PreProcessFrame()) return false;
    AddEncodedBytes(outputSize);
    return true;
  }
  kelmark::rdc::protocol::EncodingType GetEncodingType() const override { return kelmark::rdc::protocol::H264; }
  // One frame of `bytes` encoded bytes; true when it was let through.
  bool Frame(size_t bytes = 10240) {
    int w = 0, h = 0;
    return Encode(w, h, nullptr, 0, nullptr, bytes);
  }
  std::vector<double> factors;

 protected:
  bool DecodeFrame(const unsigned char*, size_t, unsigned char*, size_t, int, int) override { return false; }
};

void SetAutoAdjust(int value) { tarvik::Config::SetInt("auto_adjust_quality", value, tarvik::Platform::IsRoot()); }

TEST(QualityControl, TenFpsWithoutAcknowledgementsDropsCutsAndForces) {
  SetAutoAdjust(1);
  vn::test::LogCapture log;
  FlowCodec codec(10, 70);
  std::string pattern;
  for (int i = 0; i < 14; ++i) pattern += codec.Frame() ? 'P' : 'd';
  // Five pass, the sixth cuts and drops, two more drop, the ninth is forced; from then on
  // one frame in four gets through and each costs one more cut.
  EXPECT_EQ(pattern, "PPPPPdddPdddPd");
  EXPECT_EQ(codec.GetCurrentFrame(), 7u);
  EXPECT_EQ(codec.factors, (std::vector<double>{0.8, 0.8, 0.8}));
  EXPECT_EQ(codec.GetQuality(), 35);  // 70 -> 56 -> 44 -> 35
  EXPECT_EQ(log.Count("Too much drops. Force frame"), 2u);
  EXPECT_EQ(log.Count("should drop frame (CurrentFrame 5, LastFrameAck 0, AverageFrameNumberAckLag 0)"), 3u);
  EXPECT_EQ(codec.GetStatistics().LastFrameDrop, 7u);
}

TEST(QualityControl, AcknowledgementsKeepFramesFlowing) {
  SetAutoAdjust(1);
  FlowCodec codec(10, 70);
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(codec.Frame()) << i;
    codec.OnFrameAck(codec.GetCurrentFrame() > 2 ? codec.GetCurrentFrame() - 2 : 0);  // two frames behind
  }
  EXPECT_TRUE(codec.factors.empty());
  EXPECT_EQ(codec.GetStatistics().AverageFrameAckLag, 2u);  // (2 + 2 + 1) / 2 rounds down to 2
}

TEST(QualityControl, RaiseNeedsACalmPeriodAfterTheLastCut) {
  SetAutoAdjust(1);
  FlowCodec codec(10, 35);
  auto frameWithAck = [&] {
    const bool passed = codec.Frame();
    codec.OnFrameAck(codec.GetCurrentFrame());
    return passed;
  };
  std::vector<unsigned> raisedAt;
  for (int i = 0; i < 60; ++i) {
    const size_t before = codec.factors.size();
    ASSERT_TRUE(frameWithAck());
    if (codec.factors.size() > before) raisedAt.push_back(codec.GetCurrentFrame());
  }
  // More than 3 × FrameRate frames since the last cut (none: frame 0), on multiples of 10.
  EXPECT_EQ(raisedAt, (std::vector<unsigned>{40, 50, 60}));
  EXPECT_EQ(codec.GetQuality(), 45);  // 35 -> 38 -> 41 -> 45

  // Acknowledgements stop: a cut at frame 65 (66 - 60 > 4 lags), then acknowledgements resume.
  codec.factors.clear();
  while (codec.factors.empty()) codec.Frame();
  const unsigned cutAt = codec.GetStatistics().LastFrameDrop;
  EXPECT_EQ(codec.factors, std::vector<double>{0.8});
  codec.factors.clear();
  raisedAt.clear();
  for (int i = 0; i < 60; ++i) {
    const size_t before = codec.factors.size();
    frameWithAck();
    if (codec.factors.size() > before) raisedAt.push_back(codec.GetCurrentFrame());
  }
  ASSERT_FALSE(raisedAt.empty());
  EXPECT_GT(raisedAt.front() - cutAt, 30u);
  EXPECT_LE(raisedAt.front() - cutAt, 40u);
  EXPECT_EQ(raisedAt.front() % 10, 0u);
}

TEST(QualityControl, NoRaiseWithoutEncodedBytes) {
  SetAutoAdjust(1);
  FlowCodec codec(10, 35);
  for (int i = 0; i < 60; ++i) {
    codec.Frame(0);
    codec.OnFrameAck(codec.GetCurrentFrame());
  }
  EXPECT_TRUE(codec.factors.empty());
}

// The encoder's own time, passed in as measured (no clock, no sleeping): 10 fps gives a
// 100 ms frame interval; the viewer acknowledges every frame at once, so only the encode
// time can make the codec drop or cut.
struct TimedFlow {
  FlowCodec codec{10, 70};
  // One capture pass whose encode, when let through, takes encodeUs: 'P' passed, 'd' dropped.
  char Pass(uint64_t encodeUs, bool key = false) {
    if (!codec.Frame()) return 'd';
    codec.OnEncodeTime(encodeUs, key);
    codec.OnFrameAck(codec.GetCurrentFrame());
    return 'P';
  }
  std::string Run(int passes, uint64_t encodeUs) {
    std::string pattern;
    for (int i = 0; i < passes; ++i) pattern += Pass(encodeUs);
    return pattern;
  }
};

TEST(QualityControl, SlowEncoderCutsTheQualityThenRecovers) {
  SetAutoAdjust(1);
  TimedFlow flow;
  EXPECT_EQ(flow.Run(10, 20000), std::string(10, 'P'));
  EXPECT_TRUE(flow.codec.factors.empty());

  // Encodes of 250 ms: from the second one on the average is past the interval, and the
  // quality is cut once in four frames (the lag limit at 10 fps). Nothing is dropped: the
  // encodes run one after another, so a drop would only lower the frame rate further.
  vn::test::LogCapture log;
  EXPECT_EQ(flow.Run(12, 250000), std::string(12, 'P'));
  EXPECT_EQ(flow.codec.factors, std::vector<double>(3, 0.8));
  EXPECT_EQ(flow.codec.GetQuality(), 35);  // 70 -> 56 -> 44 -> 35
  EXPECT_EQ(log.Count("encoder too slow (135000 us per frame, frame interval 100000 us)"), 1u);
  EXPECT_EQ(log.Count("should drop frame"), 0u);

  // Fast again: the first frame still meets the slow average (one more cut), then the
  // average falls below the interval, and after a calm period of more than three windows
  // the quality rises step by step.
  flow.codec.factors.clear();
  EXPECT_EQ(flow.Run(80, 20000), std::string(80, 'P'));
  EXPECT_EQ(flow.codec.factors, (std::vector<double>{0.8, 1.1, 1.1, 1.1, 1.1, 1.1}));
  EXPECT_EQ(flow.codec.GetQuality(), 42);  // 35 -> 28, then 30, 33, 36, 39, 42
}

TEST(QualityControl, SlowKeyFramesAndAutoAdjustOffChangeNothing) {
  SetAutoAdjust(1);
  // The first frame of a fresh encoder (library set-up and a key frame) took seconds.
  TimedFlow flow;
  EXPECT_EQ(flow.Pass(4300000, true), 'P');
  EXPECT_EQ(flow.Run(20, 30000), std::string(20, 'P'));
  EXPECT_TRUE(flow.codec.factors.empty());
  EXPECT_EQ(flow.codec.GetStatistics().AverageEncodeUs, 30000u);

  SetAutoAdjust(0);
  TimedFlow off;
  SetAutoAdjust(1);
  EXPECT_EQ(off.Run(20, 500000), std::string(20, 'P'));
  EXPECT_TRUE(off.codec.factors.empty());
}

TEST(QualityControl, AutoAdjustOffNeverDropsButKeepsStatistics) {
  SetAutoAdjust(0);
  FlowCodec codec(10, 70);
  SetAutoAdjust(1);
  EXPECT_FALSE(codec.GetAutoAdjustQuality());
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(codec.Frame(2048));
  EXPECT_TRUE(codec.factors.empty());
  EXPECT_EQ(codec.GetCurrentFrame(), 30u);
  const RDCICodec::Statistics s = codec.GetStatistics();
  // A window closes before its tenth frame is encoded: 18 KiB, then 20 and 20 KiB.
  EXPECT_DOUBLE_EQ(s.AverageKBytes, 19.5);
  EXPECT_DOUBLE_EQ(s.MinKBytes, 18.0);
  EXPECT_DOUBLE_EQ(s.MaxKBytes, 19.5);
  EXPECT_DOUBLE_EQ(s.KBytes, 2.0);
}

TEST(QualityControl, Acknowledgements) {
  SetAutoAdjust(1);
  FlowCodec codec(10, 70);
  for (int i = 0; i < 4; ++i) codec.Frame();
  codec.OnFrameAck(9);  // above CurrentFrame: from a replaced codec, ignored
  EXPECT_EQ(codec.GetStatistics().LastFrameAck, 0u);
  codec.OnFrameAck(4);  // equal: lag 0
  EXPECT_EQ(codec.GetStatistics().LastFrameAck, 4u);
  EXPECT_EQ(codec.GetStatistics().AverageFrameAckLag, 0u);
  codec.Frame();
  codec.Frame();
  codec.OnFrameAck(3);  // a running average of 0 is replaced by the lag unchanged
  EXPECT_EQ(codec.GetStatistics().AverageFrameAckLag, 3u);
  codec.OnFrameAck(5);  // (3 + 1 + 1) / 2
  EXPECT_EQ(codec.GetStatistics().AverageFrameAckLag, 2u);
  codec.Reset();
  EXPECT_EQ(codec.GetCurrentFrame(), 0u);
  EXPECT_EQ(codec.GetStatistics().AverageFrameAckLag, 0u);
}

TEST(QualityControl, FrameRateZeroIsTakenAsOne) {
  SetAutoAdjust(1);
  FlowCodec codec(0, 70);
  EXPECT_EQ(codec.GetFrameRate(), 1);
  // Lag limit 1: with no acknowledgement two frames pass, then every frame is forced.
  std::string pattern;
  for (int i = 0; i < 4; ++i) pattern += codec.Frame() ? 'P' : 'd';
  EXPECT_EQ(pattern, "PPPP");
}

TEST(QualityRules, VideoAndStillTables) {
  struct Case {
    int quality;
    double factor;
    int video;  // ScaleVideoQuality with bounds 10..100
    int still;  // ScaleStillQuality with bounds 30..90; -1 refused
  } cases[] = {
      {70, 0.8, 56, 56}, {56, 0.8, 44, 44}, {44, 0.8, 35, 35}, {35, 0.8, 28, -1}, {35, 1.1, 38, 38},
      {70, 1.1, 77, 77}, {77, 1.1, 84, 84}, {84, 1.1, 92, -1}, {99, 1.1, 100, -1}, {11, 0.8, 10, -1},
      {10, 0.8, 10, -1}, {5, 1.1, 10, -1},  {3, 1.0, 10, -1},  {60, 1.0, 60, 60},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kelmark::rdc::codecs::ScaleVideoQuality(c.quality, c.factor, 10, 100), c.video)
        << c.quality << " x " << c.factor;
    int still = -1;
    const bool taken = kelmark::rdc::codecs::ScaleStillQuality(c.quality, c.factor, 30, 90, still);
    EXPECT_EQ(taken ? still : -1, c.still) << c.quality << " x " << c.factor;
  }
}

// The library settings of each codec at a quality level, read back from live encoders.
TEST(QualityMapping, PerCodecTable) {
  struct Case {
    int quality;
    int h264Bitrate, h264MaxQp;
    unsigned vp8Bitrate, vp8MaxQuantizer;
    int jpegSubsampling;
  } cases[] = {
      {10, 2000000, 45, 2000, 56, TJSAMP_411},    {50, 10000000, 25, 10000, 31, TJSAMP_411},
      {69, 13800000, 15, 13800, 20, TJSAMP_411},  {70, 14000000, 15, 14000, 20, TJSAMP_420},
      {100, 20000000, 10, 20000, 20, TJSAMP_420},
  };
  const Bytes image = MakeImage(64, 64);
  Bytes out(1 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quality);
    EXPECT_EQ(RDCJpegCodec(10, c.quality, false).Subsampling(), c.jpegSubsampling);
    EXPECT_EQ(RDCJpegCodec(10, c.quality, true).Subsampling(), TJSAMP_GRAY);

    RDCH264Codec h264(10, c.quality);
    int w = 64, h = 64, bitrate = 0, maxQp = 0;
    size_t size = out.size();
    ASSERT_TRUE(h264.Encode(w, h, image.data(), image.size(), out.data(), size));
    ASSERT_TRUE(h264.GetRateSettings(bitrate, maxQp));
    EXPECT_EQ(bitrate, c.h264Bitrate);
    EXPECT_EQ(maxQp, c.h264MaxQp);

    RDCVP8Codec vp8(10, c.quality);
    unsigned kbits = 0, maxQuantizer = 0;
    size = out.size();
    ASSERT_TRUE(vp8.Encode(w, h, image.data(), image.size(), out.data(), size));
    ASSERT_TRUE(vp8.GetRateSettings(kbits, maxQuantizer));
    EXPECT_EQ(kbits, c.vp8Bitrate);
    EXPECT_EQ(maxQuantizer, c.vp8MaxQuantizer);
  }
}

TEST(QualityMapping, Vp9StartsOnItsOwnRatesAndFollowsVp8AfterAChange) {
  const Bytes image = MakeImage(64, 64);
  Bytes out(1 << 20);
  RDCVP9Codec vp9(10, 70);
  int w = 64, h = 64;
  size_t size = out.size();
  ASSERT_TRUE(vp9.Encode(w, h, image.data(), image.size(), out.data(), size));
  unsigned kbits = 0, maxQuantizer = 0;
  ASSERT_TRUE(vp9.GetRateSettings(kbits, maxQuantizer));
  EXPECT_EQ(kbits, 7000u);
  EXPECT_EQ(maxQuantizer, 52u);
  EXPECT_TRUE(vp9.AdjustQuality(0.8));
  ASSERT_TRUE(vp9.GetRateSettings(kbits, maxQuantizer));
  EXPECT_EQ(kbits, 11200u);        // 56 × 200
  EXPECT_EQ(maxQuantizer, 27u);    // 63 − 35.28
}

TEST(QualityMapping, VideoBoundsComeFromTheSettingsAndClampThePeersLevel) {
  tarvik::Config::SetInt("quality_min_level", 20, false);
  tarvik::Config::SetInt("quality_max_level", 60, false);
  RDCH264Codec h264(10, 90);
  RDCVP9Codec vp9(10, 5);
  tarvik::Config::SetInt("quality_min_level", 10, false);
  tarvik::Config::SetInt("quality_max_level", 100, false);
  EXPECT_EQ(h264.GetMinQuality(), 20);
  EXPECT_EQ(h264.GetMaxQuality(), 60);
  EXPECT_EQ(h264.GetQuality(), 60);
  EXPECT_EQ(vp9.GetQuality(), 20);
  // Without an encoder the level moves but nothing reports a change.
  EXPECT_FALSE(h264.AdjustQuality(0.8));
  EXPECT_EQ(h264.GetQuality(), 48);
  // Above 100 in the settings the formulas would leave their range: kept at 100.
  tarvik::Config::SetInt("quality_max_level", 400, false);
  RDCVP8Codec vp8(10, 300);
  tarvik::Config::SetInt("quality_max_level", 100, false);
  EXPECT_EQ(vp8.GetMaxQuality(), 100);
  EXPECT_EQ(vp8.GetQuality(), 100);
  // JPEG stays within what the library takes; the clipboard codec keeps 100.
  EXPECT_EQ(RDCJpegCodec(0, 250, false).GetQuality(), 100);
  EXPECT_EQ(RDCJpegCodec(0, 100, false).GetQuality(), 100);
  EXPECT_EQ(RDCJpegCodec(0, 0, false).GetQuality(), 1);
}

TEST(CodecFactory, MakesOneCodecPerEncodingThatHasOne) {
  for (const auto& e : kelmark::rdc::protocol::kEncodings) {
    auto codec = CreateRDCCodec(e.type, 10, 70, false);
    ASSERT_EQ(static_cast<bool>(codec), e.codecPerMonitor) << e.name;
    if (!codec) continue;
    EXPECT_EQ(codec->GetEncodingType(), e.type);
    EXPECT_EQ(codec->GetCurrentFrame(), 0u);
  }
  EXPECT_FALSE(CreateRDCCodec(106, 10, 70, false));
}

}  // namespace
