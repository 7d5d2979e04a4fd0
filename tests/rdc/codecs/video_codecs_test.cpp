// H.264, VP8 and VP9: round trips, size rounding, stream restarts, key frames, refusals,
// and cross-checks with ffprobe, ffmpeg, x264, vpxenc and vpxdec.
#include <gtest/gtest.h>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <functional>
#include <memory>

#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Platform.h"
#include "rdc/codecs/RDCH264Codec.h"
#include "rdc/codecs/RDCVP8Codec.h"
#include "tests/support/LogCapture.h"
#include "tests/rdc/codecs/CodecTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

using namespace vn::test::codecs;

enum class Kind { H264, VP8, VP9 };
const char* Name(Kind k) { return k == Kind::H264 ? "H.264" : k == Kind::VP8 ? "VP8" : "VP9"; }

// These tests encode back to back, with no frame clock: the flow control is off, so that a
// slow encode (a 4K frame on a busy machine) does not make the codec drop the next frame.
std::unique_ptr<RDCICodec> Make(Kind kind, int frameRate = 10, int quality = 70) {
  // One flag serves the read, the override and the restore, so the old value goes back to the
  // place it was read from.
  const bool root = tarvik::Platform::IsRoot();
  const int autoAdjust = tarvik::Config::GetInt("auto_adjust_quality", 1, root);
  // The codec takes this setting when it is constructed, so the override has to be in place before
  // the switch below.
  tarvik::Config::SetInt("auto_adjust_quality", 0, root);
  std::unique_ptr<RDCICodec> codec;
  switch (kind) {
    case Kind::H264: codec = std::make_unique<RDCH264Codec>(frameRate, quality); break;
    case Kind::VP8: codec = std::make_unique<RDCVP8Codec>(frameRate, quality); break;
    case Kind::VP9: codec = std::make_unique<RDCVP9Codec>(frameRate, quality); break;
  }
  // The codec keeps the value it was built with, so restoring here leaves its flow control off
  // while codecs built later see the old setting.
  tarvik::Config::SetInt("auto_adjust_quality", autoAdjust, root);
  return codec;
}

// An encoded frame trimmed to its real length, with the size the codec wrote back. That size can
// be smaller than the source, since codecs round it down, and it is the one to decode with.
struct Encoded {
  Bytes data;
  int width = 0, height = 0;
};

// Width and height go in as the source size and come back as the coded size. On failure the result
// is false and the data still has its full buffer length, so callers must not use it.
bool EncodeFrame(RDCICodec& codec, const Bytes& image, int width, int height, Encoded& out) {
  // The slack matters for tiny pictures, whose stream headers can outweigh the pixels: 2 × 2 at
  // four bytes a pixel is 16 bytes, which gives a buffer of 4112.
  out.data.assign(image.size() + 4096, 0);
  // Holds the capacity on the way in and the number of encoded bytes on the way out.
  size_t size = out.data.size();
  out.width = width;
  out.height = height;
  if (!codec.Encode(out.width, out.height, image.data(), image.size(), out.data.data(), size)) return false;
  out.data.resize(size);
  return true;
}

// NAL unit types of an Annex B stream.
std::vector<int> NalTypes(const Bytes& stream) {
  std::vector<int> types;
  // The bound keeps the header byte at i + 3 inside the stream; a start code at the very end with
  // no header is left out.
  for (size_t i = 0; i + 3 < stream.size(); ++i) {
    // Matching the three-byte start code also finds the four-byte form 00 00 00 01, one position
    // later, at its last three bytes.
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      // The low five bits of the header are the unit type, so 0x67 gives 7 (sequence parameter
      // set) and 0x65 gives 5 (IDR slice).
      types.push_back(stream[i + 3] & 0x1f);
      // Together with the loop's own step this moves four bytes on, past the start code and the
      // header.
      i += 3;
    }
  }
  return types;
}

// For H.264 a frame is a key frame when it holds an IDR slice (type 5). For VP8 and VP9 libvpx
// reads the frame header without decoding the picture, and a header it cannot parse counts as no
// key frame.
bool IsKeyFrame(Kind kind, const Bytes& frame) {
  if (kind == Kind::H264) {
    const std::vector<int> types = NalTypes(frame);
    return std::find(types.begin(), types.end(), 5) != types.end();
  }
  vpx_codec_stream_info_t info{};
  // libvpx checks this field and refuses the call if the structure size is not filled in.
  info.sz = sizeof info;
  vpx_codec_iface_t* iface = kind == Kind::VP8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
  return vpx_codec_peek_stream_info(iface, frame.data(), static_cast<unsigned>(frame.size()), &info) == VPX_CODEC_OK &&
         info.is_kf;
}

const Kind kKinds[] = {Kind::H264, Kind::VP8, Kind::VP9};

// The expected sizes show the rounding: H.264 goes down to a multiple of 4 (1366 to 1364, 33 to
// 32), VP8 and VP9 down to an even number (1365 to 1364, 767 to 766, while VP9 keeps 1366).
TEST(VideoCodecs, RoundTripsWithSizeRounding) {
  struct Case {
    Kind kind;
    int width, height, codedWidth, codedHeight;
    double minPsnr;  // 0: too small to judge (VP8 leaves blocks below its static threshold alone)
  } cases[] = {
      {Kind::H264, 33, 17, 32, 16, 30},        {Kind::H264, 1366, 768, 1364, 768, 30},
      {Kind::H264, 1920, 1080, 1920, 1080, 30}, {Kind::H264, 3840, 2160, 3840, 2160, 30},  // both sliced, camera mode
      {Kind::VP8, 2, 2, 2, 2, 0},
      {Kind::VP8, 33, 17, 32, 16, 30},          {Kind::VP8, 1365, 767, 1364, 766, 30},
      {Kind::VP8, 1920, 1080, 1920, 1080, 30},  {Kind::VP8, 3840, 2160, 3840, 2160, 30},  // fastest speed
      {Kind::VP9, 33, 17, 32, 16, 30},
      {Kind::VP9, 1366, 768, 1366, 768, 30},    {Kind::VP9, 1920, 1080, 1920, 1080, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.kind)) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    auto encoder = Make(c.kind);
    auto decoder = Make(c.kind);
    // The second and third frames are coded against earlier ones, so one encoder and one decoder
    // have to live through the whole loop.
    for (int frame = 0; frame < 3; ++frame) {
      const Bytes image = MakeImage(c.width, c.height, frame);
      Encoded encoded;
      ASSERT_TRUE(EncodeFrame(*encoder, image, c.width, c.height, encoded));
      EXPECT_EQ(encoded.width, c.codedWidth);
      EXPECT_EQ(encoded.height, c.codedHeight);
      EXPECT_EQ(encoder->GetCurrentFrame(), static_cast<unsigned>(frame + 1));
      EXPECT_EQ(IsKeyFrame(c.kind, encoded.data), frame == 0);
      // Sized for the coded picture with no row padding: 33 × 17 becomes 32 × 16, which takes 2048
      // bytes.
      Bytes decoded(static_cast<size_t>(c.codedWidth) * c.codedHeight * 4);
      ASSERT_TRUE(decoder->DecodeRect(encoded.data.data(), encoded.data.size(), decoded.data(), decoded.size(),
                                      c.codedWidth, c.codedHeight));
      // The source rows may be longer than the decoded ones (33 pixels against 32), so the source
      // is passed with its own width and only the coded area is compared.
      EXPECT_GE(PsnrCropped(image, c.width, decoded, c.codedWidth, c.codedHeight), c.minPsnr) << "frame " << frame;
    }
  }
}

TEST(VideoCodecs, TooSmallImagesAreRefused) {
  vn::test::LogCapture log;
  // A 3 × 3 image has enough pixels for both sides tried below, so the refusal is due to the
  // dimensions and not to a short input. Side 1 rounds down to 0 for every kind, side 3 only for
  // H.264.
  const Bytes image = MakeImage(3, 3);
  for (Kind kind : kKinds) {
    auto codec = Make(kind);
    for (int side : {1, 3}) {
      if (side == 3 && kind != Kind::H264) continue;  // 3 rounds to 2 for VP8 and VP9
      int w = side, h = side;
      Bytes out(4096);
      size_t size = out.size();
      EXPECT_FALSE(codec->Encode(w, h, image.data(), image.size(), out.data(), size)) << Name(kind) << side;
    }
    // A refused picture must not advance the frame number.
    EXPECT_EQ(codec->GetCurrentFrame(), 0u);
  }
  EXPECT_TRUE(log.Contains("invalid parameter"));
}

// One encoder and one decoder go through both sizes. The encoder has to start a new stream by
// itself at 96 × 64, and the decoder has to follow the new key frame without being reset.
TEST(VideoCodecs, SizeChangeRestartsTheStreamWithAKeyFrame) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    auto encoder = Make(kind);
    auto decoder = Make(kind);
    const struct {
      int width, height;
      bool key;
      unsigned frameNumber;
    } steps[] = {{64, 48, true, 1}, {64, 48, false, 2}, {64, 48, false, 3}, {96, 64, true, 1}, {96, 64, false, 2}};
    for (const auto& s : steps) {
      Encoded encoded;
      ASSERT_TRUE(EncodeFrame(*encoder, MakeImage(s.width, s.height, s.frameNumber), s.width, s.height, encoded));
      EXPECT_EQ(IsKeyFrame(kind, encoded.data), s.key) << s.width;
      // The number runs 1, 2, 3 and then starts again at 1, which is how a restarted stream
      // differs from a key frame within a running one.
      EXPECT_EQ(encoder->GetCurrentFrame(), s.frameNumber);
      Bytes decoded(static_cast<size_t>(s.width) * s.height * 4);
      EXPECT_TRUE(decoder->DecodeRect(encoded.data.data(), encoded.data.size(), decoded.data(), decoded.size(), s.width,
                                      s.height));
    }
  }
}

TEST(VideoCodecs, KeyFramesAfterAQualityChangeAndOnRequest) {
  // H.264 forces an IDR frame after a successful change; VP8 and VP9 do not. A request for
  // a whole picture gets one key frame from every codec, on the same encoder (the frame
  // numbers go on); a request made before the first frame is answered by it.
  for (Kind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    auto codec = Make(kind);
    codec->RequestKeyFrame();
    std::vector<bool> keys;
    for (int frame = 0; frame < 6; ++frame) {
      // The change comes after two frames because AdjustQuality reports success only when an
      // encoder already exists.
      if (frame == 2) {
        EXPECT_TRUE(codec->AdjustQuality(0.8));
      }
      // The request is used up by the next frame: frame 4 is a key frame and frame 5 is an
      // ordinary one again.
      if (frame == 4) codec->RequestKeyFrame();
      Encoded encoded;
      ASSERT_TRUE(EncodeFrame(*codec, MakeImage(64, 64, frame), 64, 64, encoded));
      keys.push_back(IsKeyFrame(kind, encoded.data));
    }
    // 70 × 0.8 = 56; neither key frame request changes the quality.
    EXPECT_EQ(codec->GetQuality(), 56);
    EXPECT_EQ(codec->GetCurrentFrame(), 6u);
    // H.264 gives key frames at 0, 2 and 4, VP8 and VP9 at 0 and 4. Frame 1 being false shows that
    // the request made before the first frame did not stay pending.
    EXPECT_EQ(keys, (std::vector<bool>{true, false, kind == Kind::H264, false, true, false}));
  }
}

TEST(VideoCodecs, InsufficientBufferWritesNothingPastIt) {
  vn::test::LogCapture log;
  const Bytes image = MakeImage(64, 64);
  for (Kind kind : kKinds) {
    auto codec = Make(kind);
    // The buffer is really 4096 bytes, though the codec is told 16. A write past the stated size
    // therefore lands in memory the test owns and shows up as a changed 0xAB byte.
    Bytes out(4096, 0xAB);
    size_t size = 16;
    int w = 64, h = 64;
    EXPECT_FALSE(codec->Encode(w, h, image.data(), image.size(), out.data(), size)) << Name(kind);
    for (size_t i = 16; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAB) << Name(kind) << " byte " << i;
  }
  // One message per kind, so each codec has to log the refusal exactly once.
  EXPECT_EQ(log.Count("insufficient buffer"), 3u);
}

TEST(VideoCodecs, DecodeRefusals) {
  vn::test::LogCapture log;
  for (Kind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    auto encoder = Make(kind);
    Encoded key;
    ASSERT_TRUE(EncodeFrame(*encoder, MakeImage(64, 48), 64, 48, key));
    Bytes out(64 * 48 * 4);
    auto decoder = Make(kind);
    // A null input is refused even though a length is given with it.
    EXPECT_FALSE(decoder->Decode(nullptr, 10, out.data(), out.size()));
    // The picture needs 64 × 48 × 4 = 12288 bytes and the codec is offered 12284, one pixel too
    // few.
    EXPECT_FALSE(decoder->Decode(key.data.data(), key.data.size(), out.data(), out.size() - 4)) << "output too small";
    // Swapping the sides keeps the byte count the same, so a check of the buffer size alone would
    // let this through; the dimensions themselves must be compared.
    EXPECT_FALSE(decoder->DecodeRect(key.data.data(), key.data.size(), out.data(), out.size(), 48, 64));
    const Bytes garbage(200, 0x5A);
    EXPECT_FALSE(decoder->Decode(garbage.data(), garbage.size(), out.data(), out.size()));
    // The control for the refusals above: a new decoder takes the same key frame with correct
    // arguments, so the frame itself was good.
    EXPECT_TRUE(Make(kind)->Decode(key.data.data(), key.data.size(), out.data(), out.size()));
  }
  // An H.264 unit with parameter sets but no picture.
  RDCH264Codec h264(10, 70);
  Encoded key;
  ASSERT_TRUE(EncodeFrame(h264, MakeImage(64, 48), 64, 48, key));
  // Finds where the first IDR slice begins, so that the bytes before it form a unit with parameter
  // sets and no picture.
  size_t sliceAt = 0;
  for (size_t i = 0; i + 4 < key.data.size(); ++i) {
    if (key.data[i] == 0 && key.data[i + 1] == 0 && key.data[i + 2] == 1 && (key.data[i + 3] & 0x1f) == 5) {
      // When the start code has four bytes, its leading zero belongs to the slice and is cut off
      // with it.
      sliceAt = i > 0 && key.data[i - 1] == 0 ? i - 1 : i;
      break;
    }
  }
  // Zero would mean that no IDR slice was found or that nothing stands before it. The prefix would
  // then be empty and the check below would prove nothing about parameter sets.
  ASSERT_GT(sliceAt, 0u);
  Bytes out(64 * 48 * 4);
  RDCH264Codec decoder(10, 70);
  EXPECT_FALSE(decoder.Decode(key.data.data(), sliceAt, out.data(), out.size()));
  // The log covers the whole test, so these lines show that each reason was reported at least
  // once, not which codec reported it.
  EXPECT_TRUE(log.Contains("decode failed"));
  EXPECT_TRUE(log.Contains("insufficient buffer"));
  EXPECT_TRUE(log.Contains("invalid parameter"));
}

// A rate of 0 is raised to 1. The second frame checks that the stream also goes on after its first
// picture.
TEST(VideoCodecs, FrameRateZeroIsUsable) {
  for (Kind kind : kKinds) {
    auto codec = Make(kind, 0, 70);
    EXPECT_EQ(codec->GetFrameRate(), 1);
    for (int frame = 0; frame < 2; ++frame) {
      Encoded encoded;
      EXPECT_TRUE(EncodeFrame(*codec, MakeImage(32, 32, frame), 32, 32, encoded)) << Name(kind);
    }
  }
}

// The duration is 90000 ticks a second divided by the frame rate, so 25 gives 3600. Rates below 1
// count as 1, and the result stays at 1 or more: 90001 would give 0 in integer division.
TEST(Vp8Codec, FrameDurations) {
  const struct {
    int frameRate;
    unsigned long ticks;
  } cases[] = {{25, 3600}, {10, 9000}, {30, 3000}, {1, 90000}, {0, 90000}, {-5, 90000}, {90001, 1}};
  for (const auto& c : cases) EXPECT_EQ(RDCVP8Codec::FrameDuration(c.frameRate), c.ticks) << c.frameRate;
}

// A 176 × 144 test sequence made by ffmpeg, as I420 for the encoders and BGRA for comparing.
struct Sequence {
  // Both sides are multiples of 16, so no codec rounds them and the pictures can be compared
  // without cropping.
  static constexpr int kWidth = 176, kHeight = 144, kFrames = 5;
  std::filesystem::path yuv;
  std::vector<Bytes> bgra;
};

// The BGRA reference is converted from the I420 file and not from the original pattern. The loss
// from chroma subsampling is then already in the reference, and the PSNR measures the codec under
// test.
bool MakeSequence(const vn::test::TempDir& dir, Sequence& s) {
  s.yuv = dir / "src.yuv";
  const std::string size = std::to_string(Sequence::kWidth) + "x" + std::to_string(Sequence::kHeight);
  ToolResult r = RunTool("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=" + size + ":rate=10 -frames:v " +
                         std::to_string(Sequence::kFrames) + " -pix_fmt yuv420p -f rawvideo " + s.yuv.string() +
                         " && ffmpeg -loglevel error -y -f rawvideo -pix_fmt yuv420p -s " + size + " -i " +
                         s.yuv.string() + " -pix_fmt bgra -f rawvideo " + (dir / "src.bgra").string());
  // The two commands are joined with &&, so a failure of either one shows up here.
  if (r.status != 0) return false;
  const Bytes all = ReadBytes(dir / "src.bgra");
  const size_t frame = static_cast<size_t>(Sequence::kWidth) * Sequence::kHeight * 4;
  // A frame is 176 × 144 × 4 = 101376 bytes; an incomplete one at the end is left out, and the
  // count below then fails.
  for (size_t at = 0; at + frame <= all.size(); at += frame)
    s.bgra.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at), all.begin() + static_cast<std::ptrdiff_t>(at + frame));
  return s.bgra.size() == Sequence::kFrames;
}

// Our H.264 stream is Annex B that ffprobe accepts as Baseline and ffmpeg decodes to the
// picture our decoder gives.
TEST(H264Codec, FfprobeAndFfmpegReadOurStream) {
  if (!HaveTool("ffprobe") || !HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  vn::test::TempDir dir;
  RDCH264Codec encoder(10, 70);
  RDCH264Codec decoder(10, 70);
  // This encoder is not built with Make, so its flow control may be on. Four frames stay within
  // the five that pass at 10 fps before an acknowledgement is needed.
  const int w = 1366, h = 768, codedWidth = 1364, frames = 4;
  const size_t frameBytes = static_cast<size_t>(codedWidth) * h * 4;
  Bytes stream;
  std::vector<Bytes> ours;
  for (int frame = 0; frame < frames; ++frame) {
    Encoded encoded;
    ASSERT_TRUE(EncodeFrame(encoder, MakeImage(w, h, frame), w, h, encoded));
    // Annex B units carry their own start codes, so the frames can simply be joined, with no
    // container around them.
    stream.insert(stream.end(), encoded.data.begin(), encoded.data.end());
    ours.emplace_back(frameBytes);
    ASSERT_TRUE(decoder.DecodeRect(encoded.data.data(), encoded.data.size(), ours.back().data(), frameBytes,
                                   codedWidth, h));
  }
  WriteBytes(dir / "ours.h264", stream);
  // ffprobe fills in nb_read_frames only when count_frames makes it decode the whole stream, so
  // this also checks that each frame is readable.
  const ToolResult probe = RunTool(
      "ffprobe -v error -count_frames -show_entries stream=codec_name,profile,width,height,nb_read_frames "
      "-of default=nw=1 " +
      (dir / "ours.h264").string());
  ASSERT_EQ(probe.status, 0) << probe.output;
  for (const char* expect : {"codec_name=h264", "profile=Constrained Baseline", "width=1364", "height=768",
                             "nb_read_frames=4"}) {
    EXPECT_NE(probe.output.find(expect), std::string::npos) << expect << "\n" << probe.output;
  }

  const ToolResult decode = RunTool("ffmpeg -loglevel error -y -i " + (dir / "ours.h264").string() +
                                    " -pix_fmt bgra -f rawvideo " + (dir / "theirs.bgra").string());
  ASSERT_EQ(decode.status, 0) << decode.output;
  const Bytes theirs = ReadBytes(dir / "theirs.bgra");
  // Also guards the slicing below, which relies on four full frames being there.
  ASSERT_EQ(theirs.size(), frameBytes * frames);
  for (int frame = 0; frame < frames; ++frame) {
    const Bytes theirFrame(theirs.begin() + static_cast<std::ptrdiff_t>(frame * frameBytes),
                           theirs.begin() + static_cast<std::ptrdiff_t>((frame + 1) * frameBytes));
    // A threshold and not equality, because the two decoders may convert from YUV to BGRA with
    // different rounding.
    EXPECT_GE(Psnr(ours[frame], theirFrame, codedWidth, h), 35) << "frame " << frame;
  }
}

// Access units of an x264 stream written with delimiters (NAL type 9).
std::vector<Bytes> SplitAtDelimiters(const Bytes& stream) {
  std::vector<Bytes> units;
  size_t begin = 0;
  for (size_t i = 0; i + 3 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && (stream[i + 3] & 0x1f) == 9) {
      // Takes in the leading zero of a four-byte start code, so that it opens the new unit and
      // does not trail the previous one.
      const size_t at = i > 0 && stream[i - 1] == 0 ? i - 1 : i;
      // False for a delimiter at the very start, which would otherwise give an empty first unit.
      if (at > begin) units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(begin), stream.begin() + static_cast<std::ptrdiff_t>(at));
      begin = at;
      i += 3;
    }
  }
  // The last unit has no delimiter after it and runs to the end; an empty stream gives no units.
  if (begin < stream.size()) units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(begin), stream.end());
  return units;
}

TEST(H264Codec, DecodesX264Streams) {
  if (!HaveTool("x264") || !HaveTool("ffmpeg")) GTEST_SKIP() << "x264 or ffmpeg is not installed";
  vn::test::TempDir dir;
  Sequence seq;
  ASSERT_TRUE(MakeSequence(dir, seq));
  const std::string out = (dir / "x264.264").string();
  // The split needs the delimiters that --aud writes. With --keyint 3 five frames hold more than
  // one key frame, so the decoder also meets one mid-stream. Baseline has no B-frames, so pictures
  // come out in input order and each unit can be compared with the source of the same index.
  const ToolResult r = RunTool("x264 --quiet --profile baseline --aud --keyint 3 --input-res " +
                               std::to_string(Sequence::kWidth) + "x" + std::to_string(Sequence::kHeight) +
                               " -o " + out + " " + seq.yuv.string());
  ASSERT_EQ(r.status, 0) << r.output;
  const std::vector<Bytes> units = SplitAtDelimiters(ReadBytes(out));
  ASSERT_EQ(units.size(), static_cast<size_t>(Sequence::kFrames));
  RDCH264Codec decoder(10, 70);
  for (size_t i = 0; i < units.size(); ++i) {
    Bytes decoded(seq.bgra[i].size());
    ASSERT_TRUE(decoder.DecodeRect(units[i].data(), units[i].size(), decoded.data(), decoded.size(), Sequence::kWidth,
                                   Sequence::kHeight))
        << i;
    EXPECT_GE(Psnr(seq.bgra[i], decoded, Sequence::kWidth, Sequence::kHeight), 30) << i;
  }
}

TEST(VpxCodecs, VpxdecDecodesOurFrames) {
  if (!HaveTool("vpxdec") || !HaveTool("ffmpeg")) GTEST_SKIP() << "vpx-tools or ffmpeg is not installed";
  vn::test::TempDir dir;
  // 241 rounds down to 240, while 322 stays: it is even, though not a multiple of 4.
  const int w = 322, h = 241, codedWidth = 322, codedHeight = 240, frames = 4;
  for (Kind kind : {Kind::VP8, Kind::VP9}) {
    SCOPED_TRACE(Name(kind));
    auto codec = Make(kind);
    std::vector<Bytes> packets, sources;
    for (int frame = 0; frame < frames; ++frame) {
      sources.push_back(MakeImage(w, h, frame));
      Encoded encoded;
      ASSERT_TRUE(EncodeFrame(*codec, sources.back(), w, h, encoded));
      packets.push_back(encoded.data);
    }
    const std::filesystem::path ivf = dir / "ours.ivf", yuv = dir / "theirs.yuv", bgra = dir / "theirs.bgra";
    // VP8 and VP9 packets have no start codes, so the container has to carry their boundaries; its
    // four-character code tells vpxdec which decoder to use.
    WriteBytes(ivf, MakeIvf(kind == Kind::VP8 ? "VP80" : "VP90", codedWidth, codedHeight, packets));
    const std::string size = std::to_string(codedWidth) + "x" + std::to_string(codedHeight);
    const ToolResult r = RunTool("vpxdec --i420 -o " + yuv.string() + " " + ivf.string() +
                                 " && ffmpeg -loglevel error -y -f rawvideo -pix_fmt yuv420p -s " + size + " -i " +
                                 yuv.string() + " -pix_fmt bgra -f rawvideo " + bgra.string());
    ASSERT_EQ(r.status, 0) << r.output;
    const Bytes theirs = ReadBytes(bgra);
    const size_t frameBytes = static_cast<size_t>(codedWidth) * codedHeight * 4;
    ASSERT_EQ(theirs.size(), frameBytes * frames);
    for (int frame = 0; frame < frames; ++frame) {
      const Bytes theirFrame(theirs.begin() + static_cast<std::ptrdiff_t>(frame * frameBytes),
                             theirs.begin() + static_cast<std::ptrdiff_t>((frame + 1) * frameBytes));
      EXPECT_GE(PsnrCropped(sources[frame], w, theirFrame, codedWidth, codedHeight), 30) << "frame " << frame;
    }
  }
}

TEST(VpxCodecs, DecodesVpxencFiles) {
  if (!HaveTool("vpxenc") || !HaveTool("ffmpeg")) GTEST_SKIP() << "vpx-tools or ffmpeg is not installed";
  vn::test::TempDir dir;
  Sequence seq;
  ASSERT_TRUE(MakeSequence(dir, seq));
  for (Kind kind : {Kind::VP8, Kind::VP9}) {
    SCOPED_TRACE(Name(kind));
    const std::string out = (dir / "vpxenc.ivf").string();
    const ToolResult r = RunTool(std::string("vpxenc --quiet --codec=") + (kind == Kind::VP8 ? "vp8" : "vp9") +
                                 " --ivf --i420 --rt --cpu-used=8 --target-bitrate=800 -w " +
                                 std::to_string(Sequence::kWidth) + " -h " + std::to_string(Sequence::kHeight) +
                                 " -o " + out + " " + seq.yuv.string());
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<Bytes> frames = ReadIvf(ReadBytes(out));
    // One packet per source picture is required, because the loop uses the packet's index to pick
    // the reference.
    ASSERT_EQ(frames.size(), static_cast<size_t>(Sequence::kFrames));
    auto decoder = Make(kind);
    for (size_t i = 0; i < frames.size(); ++i) {
      Bytes decoded(seq.bgra[i].size());
      ASSERT_TRUE(decoder->DecodeRect(frames[i].data(), frames[i].size(), decoded.data(), decoded.size(),
                                      Sequence::kWidth, Sequence::kHeight))
          << i;
      EXPECT_GE(Psnr(seq.bgra[i], decoded, Sequence::kWidth, Sequence::kHeight), 25) << i;
    }
  }
}

}  // namespace

TEST(Vp8Codec, SlowDecodingStopsPostprocessing) {
  // The decoder's average time per picture against half the frame interval (16.7 ms at 30
  // frames a second, 50 ms at 10): beyond it the pictures are shown as decoded, for the
  // rest of the codec's life.
  struct Case {
    int frameRate;
    std::vector<uint64_t> decodeUs;
    bool postprocessing;
  } cases[] = {
      {30, {15000, 16000, 15000}, true},
      {30, {20000, 20000}, false},
      {30, {1000, 60000}, false},        // the average (30.5 ms) is over
      {30, {60000, 1000, 1000}, false},  // once off, off
      {10, {20000, 40000, 30000}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.decodeUs) + " at " + std::to_string(c.frameRate));
    RDCVP8Codec decoder(c.frameRate, 70);
    EXPECT_TRUE(decoder.IsPostprocessing());
    // The times are passed in as numbers, so the result does not depend on the machine. At 30 fps
    // two pictures of 20 ms average 20 ms, over the 16.7 ms limit; at 10 fps 20, 40 and 30 ms
    // average 30 ms, under 50 ms.
    for (uint64_t us : c.decodeUs) decoder.OnDecodeTime(us);
    EXPECT_EQ(decoder.IsPostprocessing(), c.postprocessing);
  }

  // A stream whose decoder stopped post-processing mid-way goes on: every picture decodes,
  // and each is the one that was encoded (no stale picture).
  auto encoder = Make(Kind::VP8, 30);
  RDCVP8Codec decoder(30, 70);
  for (int frame = 0; frame < 6; ++frame) {
    // Even averaged with three decodes that took no time, 100 ms gives 25 ms, over the 16.7 ms
    // limit. The switch comes before an inter frame, so the decoder must keep its reference
    // pictures through it.
    if (frame == 3) decoder.OnDecodeTime(100000);
    const Bytes image = MakeImage(320, 240, frame);
    Encoded encoded;
    ASSERT_TRUE(EncodeFrame(*encoder, image, 320, 240, encoded));
    Bytes decoded(320u * 240u * 4u);
    ASSERT_TRUE(decoder.DecodeRect(encoded.data.data(), encoded.data.size(), decoded.data(), decoded.size(), 320, 240));
    EXPECT_GE(PsnrCropped(image, 320, decoded, 320, 240), 30) << "frame " << frame;
    if (frame >= 3) EXPECT_FALSE(decoder.IsPostprocessing());
  }
}

TEST(Vp8Codec, SizeChoiceFollowsTheEncodeTime) {
  EXPECT_TRUE(RDCVP8Codec::CanHalve(3840, 2160));
  EXPECT_TRUE(RDCVP8Codec::CanHalve(2560, 1440));
  EXPECT_FALSE(RDCVP8Codec::CanHalve(1920, 1080)) << "not larger than full HD";
  // Half of 3838 is 1919, an odd width; rounded to 1918 it would scale back to 3836.
  EXPECT_FALSE(RDCVP8Codec::CanHalve(3838, 2160)) << "half of it would not scale back exactly";
  // At 30 frames a second: an interval of 33.3 ms, decisions after 11 frames of an
  // encoder, and a half-size one returns when its full-size estimate is under 20 ms.
  struct Case {
    bool half;
    // The full-size estimate matters only while encoding at half size, so the full-size cases
    // leave it at 0.
    uint64_t averageUs, fullEstimateUs;
    uint32_t frames, holdFrames;
    bool want;
  } cases[] = {
      {false, 40000, 0, 10, 0, false},     // too few frames to judge
      {false, 40000, 0, 11, 0, true},      // slower than the interval
      {false, 33000, 0, 50, 0, false},     // within it
      {false, 0, 0, 50, 0, false},         // nothing timed yet
      {true, 4000, 16000, 30, 60, true},   // held
      {true, 4000, 16000, 60, 60, false},  // fast enough for the full size
      {true, 6000, 24000, 60, 60, true},   // not within 0.6 of the interval
  };
  // The two limits are apart on purpose of stability: full size is left above 33.3 ms and regained
  // only below 20 ms. An estimate of 24 ms therefore stays at half size, and 16 ms returns once
  // the 60 held frames are over.
  for (const Case& c : cases)
    EXPECT_EQ(RDCVP8Codec::WantHalfSize(c.half, c.averageUs, c.fullEstimateUs, c.frames, 30, c.holdFrames), c.want)
        << c.half << " " << c.averageUs << " " << c.fullEstimateUs << " " << c.frames;
}

TEST(Vp8Codec, KeyFrameUpscalingBitsSetTheShownSize) {
  // A 64 × 48 stream whose key frame says "2× both ways" is shown at 128 × 96, its inter
  // frames too; a rectangle of the coded size or an output too small for the shown one is
  // refused.
  vn::test::LogCapture log;
  auto encoder = Make(Kind::VP8);
  Encoded key, next;
  const Bytes first = MakeImage(64, 48, 0);
  ASSERT_TRUE(EncodeFrame(*encoder, first, 64, 48, key));
  ASSERT_TRUE(EncodeFrame(*encoder, MakeImage(64, 48, 1), 64, 48, next));
  // In a VP8 key frame bytes 6 and 7 hold the width and bytes 8 and 9 the height, low byte first,
  // 14 bits each. The top two bits are the scaling code, and 3 stands for a factor of 2.
  key.data[7] |= 0xC0;
  key.data[9] |= 0xC0;
  RDCVP8Codec plain(10, 70);
  Bytes coded(64u * 48u * 4u);
  // The buffer fits the coded 64 × 48 picture (12288 bytes), but the shown one needs 128 × 96 × 4
  // = 49152.
  EXPECT_FALSE(plain.Decode(key.data.data(), key.data.size(), coded.data(), coded.size()));
  EXPECT_TRUE(log.Contains("insufficient buffer"));

  RDCVP8Codec decoder(10, 70);
  Bytes shown(128u * 96u * 4u);
  // Here the output is large enough, so only the rectangle can be the reason for the refusal.
  EXPECT_FALSE(decoder.DecodeRect(key.data.data(), key.data.size(), shown.data(), shown.size(), 64, 48));
  EXPECT_TRUE(log.Contains("size mismatch: 128x96 in a 64x48 rectangle"));
  RDCVP8Codec viewer(10, 70);
  ASSERT_TRUE(viewer.DecodeRect(key.data.data(), key.data.size(), shown.data(), shown.size(), 128, 96));
  // Every shown pixel is near its coded one.
  Bytes halved(64u * 48u * 4u);
  // Takes the top left pixel of each 2 × 2 block: coded pixel (10, 5) comes from shown pixel (20,
  // 10), at byte (10 × 128 + 20) × 4 = 5200.
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x)
      for (int b = 0; b < 4; ++b)
        halved[(static_cast<size_t>(y) * 64 + x) * 4 + b] = shown[(static_cast<size_t>(2 * y) * 128 + 2 * x) * 4 + b];
  EXPECT_GE(Psnr(first, halved, 64, 48), 25);
  // An inter frame carries no size of its own, so the decoder has to remember the scaling from the
  // key frame.
  EXPECT_TRUE(viewer.DecodeRect(next.data.data(), next.data.size(), shown.data(), shown.size(), 128, 96));
}

TEST(Vp8Codec, LargePicturesStartAtHalfSizeAndFollowTheEncoderSpeed) {
  // 2560 × 1440 at 3 frames a second: an interval of 333 ms, decisions after 2 frames, the
  // half size held for 6 frames at the start and for 12 after a return. The times fed here
  // outweigh the ones the codec measures, so the machine's speed does not matter.
  RDCVP8Codec encoder(3, 70);
  // Make would turn the setting off, so the encoder is built directly, and the test stops here if
  // the setting is not on.
  ASSERT_TRUE(encoder.GetAutoAdjustQuality());
  RDCVP8Codec viewer(3, 70);
  const int width = 2560, height = 1440;
  struct Step {
    uint64_t fedUs;  // the encode time fed after the frame
    bool half, key;
    unsigned frameNumber;
  };
  std::vector<Step> steps;
  for (unsigned n = 1; n <= 6; ++n) steps.push_back({1000, true, n == 1, n});  // held, though fast
  // The seventh frame is past the hold of six, and the estimate from 1 ms frames is far below 0.6
  // of the interval (200 ms). The size change starts a new encoder, hence a key frame numbered 1.
  steps.push_back({400000, false, true, 1});                                    // fast: full size
  steps.push_back({400000, false, false, 2});
  // Slower than the interval for 2 frames: half again, where a frame takes 50 ms, so the
  // whole picture costs 8 times the half one here; then the machine calms down.
  steps.push_back({50000, true, true, 1});
  // 8 × 50 ms is 400 ms, over the 200 ms needed for a return, so the half size would stay even
  // without the hold.
  steps.push_back({50000, true, false, 2});
  // 8 × 10 ms is 80 ms, which would allow the full size, but the longer hold keeps the half size
  // until twelve frames are done.
  for (unsigned n = 3; n <= 12; ++n) steps.push_back({10000, true, false, n});  // held for 12 now
  steps.push_back({10000, false, true, 1});  // 8 × 10 ms fits the interval
  int index = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(index));
    const Bytes image = MakeImage(width, height, index++);
    Encoded encoded;
    ASSERT_TRUE(EncodeFrame(encoder, image, width, height, encoded));
    // The encoder reports the full size even while it codes half of it, so the viewer's rectangle
    // does not change when the coded size does.
    EXPECT_EQ(encoded.width, width);
    EXPECT_EQ(encoded.height, height);
    EXPECT_EQ(encoder.IsHalfSize(), s.half);
    EXPECT_EQ(encoder.GetCurrentFrame(), s.frameNumber);
    EXPECT_EQ(IsKeyFrame(Kind::VP8, encoded.data), s.key);
    if (s.key) {
      // The mask removes the scaling bits: 1280 with code 3 is stored as 0xC500, which leaves
      // 0x0500 = 1280, and the high byte 0xC5 shifted right by 6 gives 3.
      const int coded = (encoded.data[6] | encoded.data[7] << 8) & 0x3fff;
      EXPECT_EQ(coded, s.half ? width / 2 : width);
      EXPECT_EQ(encoded.data[7] >> 6, s.half ? 3 : 0);
      EXPECT_EQ(encoded.data[9] >> 6, s.half ? 3 : 0);
    }
    Bytes decoded(static_cast<size_t>(width) * height * 4);
    ASSERT_TRUE(viewer.DecodeRect(encoded.data.data(), encoded.data.size(), decoded.data(), decoded.size(), width,
                                  height));
    // Half size loses fine detail when it is scaled down and up again, so its limit is lower.
    EXPECT_GE(Psnr(image, decoded, width, height), s.half ? 18 : 28);
    // Acknowledging at once keeps the lag at 0; otherwise the flow control could drop a later
    // frame and EncodeFrame would fail.
    encoder.OnFrameAck(encoder.GetCurrentFrame());
    // Eight fed times stand against the one measured for the frame. They are marked as non-key
    // because key frame times are left out of the average.
    for (int i = 0; i < 8; ++i) encoder.OnEncodeTime(s.fedUs, false);
  }
}
