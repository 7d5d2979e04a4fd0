// JPEG, PNG and QOI: round trips, refusals, and cross-checks with reference tools.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <memory>

#include "rdc/codecs/RDCJpegCodec.h"
#include "rdc/codecs/RDCPngCodec.h"
#include "rdc/codecs/RDCQoiCodec.h"
#include "tests/support/LogCapture.h"
#include "tests/rdc/codecs/CodecTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

using namespace vn::test::codecs;

struct Size {
  int width, height;
};
// The first three sizes are not multiples of JPEG's 8-pixel block, so they exercise partial blocks
// at the right and bottom edges.
const Size kSizes[] = {{1, 1}, {7, 3}, {33, 17}, {1366, 768}, {1920, 1080}};

// Encodes into a buffer of the JPEG size query's answer, or room for QOI's worst case (one
// 5-byte chunk per pixel, which the varying alpha of the test images comes close to).
bool EncodeImage(RDCICodec& codec, const Bytes& image, int width, int height, Bytes& encoded) {
  // For 64 × 48 this is 3072 × 5 + 1024 = 16384 bytes. For JPEG the size query replaces it with
  // its own answer.
  size_t capacity = image.size() / 4 * 5 + 1024;
  int w = width, h = height;
  // Null buffers turn the call into a size query that puts its answer in capacity.
  if (codec.GetEncodingType() == kelmark::rdc::protocol::JPEG && !codec.Encode(w, h, nullptr, 0, nullptr, capacity))
    return false;
  encoded.assign(capacity, 0);
  // size carries the room available into Encode and the bytes written out of it, which is why the
  // buffer is cut to it at the end.
  size_t size = capacity;
  if (!codec.Encode(w, h, image.data(), image.size(), encoded.data(), size)) return false;
  EXPECT_EQ(w, width);
  EXPECT_EQ(h, height);
  encoded.resize(size);
  return true;
}

// Gives the decoder exactly width × height × 4 bytes, cleared first, so pixels left from an
// earlier decode cannot make a comparison pass.
bool DecodeImage(RDCICodec& codec, const Bytes& encoded, int width, int height, Bytes& decoded) {
  decoded.assign(static_cast<size_t>(width) * height * 4, 0);
  return codec.DecodeRect(encoded.data(), encoded.size(), decoded.data(), decoded.size(), width, height);
}

// The same codec objects serve all the sizes in turn, so this also covers a codec meeting a larger
// image after a smaller one.
TEST(ImageCodecs, RoundTripsAtEverySize) {
  RDCPngCodec png(10, 70);
  RDCQoiCodec qoi(10, 70);
  RDCJpegCodec jpeg90(10, 90, false);
  RDCJpegCodec jpeg50(10, 50, false);
  RDCJpegCodec gray(10, 90, true);
  for (const Size& s : kSizes) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    const Bytes image = MakeImage(s.width, s.height);
    Bytes encoded, decoded;
    // Lossless: every byte back, alpha included.
    for (RDCICodec* codec : std::initializer_list<RDCICodec*>{&png, &qoi}) {
      ASSERT_TRUE(EncodeImage(*codec, image, s.width, s.height, encoded)) << codec->GetEncodingType();
      ASSERT_TRUE(DecodeImage(*codec, encoded, s.width, s.height, decoded));
      EXPECT_EQ(decoded, image) << codec->GetEncodingType();
    }
    // Lossy: within a stated error on this desktop-like content.
    const struct {
      RDCJpegCodec* codec;
      double minPsnr;
    } lossy[] = {{&jpeg90, 30}, {&jpeg50, 26}};
    for (const auto& l : lossy) {
      ASSERT_TRUE(EncodeImage(*l.codec, image, s.width, s.height, encoded));
      ASSERT_TRUE(DecodeImage(*l.codec, encoded, s.width, s.height, decoded));
      // Chroma subsampling costs more on a few pixels of saturated colour.
      const double slack = s.width < 16 ? 8 : 0;
      // At 1 × 1 and 7 × 3 the floor drops to 22 dB for quality 90 and 18 dB for quality 50; from
      // 33 × 17 up the full limits hold.
      EXPECT_GE(Psnr(image, decoded, s.width, s.height), l.minPsnr - slack) << "quality " << l.codec->GetQuality();
    }
    ASSERT_TRUE(EncodeImage(gray, image, s.width, s.height, encoded));
    ASSERT_TRUE(DecodeImage(gray, encoded, s.width, s.height, decoded));
    // A gray JPEG has no colour and no alpha, so the three colour bytes must agree and alpha must
    // be filled with 255. Only the first pixel is looked at.
    EXPECT_TRUE(decoded[0] == decoded[1] && decoded[1] == decoded[2] && decoded[3] == 255);
  }
  // Still images carry frame number 0 and keep no flow-control state.
  EXPECT_EQ(png.GetCurrentFrame() + qoi.GetCurrentFrame() + jpeg90.GetCurrentFrame(), 0u);
  // The lossless codecs turn down a change of quality in either direction.
  EXPECT_FALSE(png.AdjustQuality(0.8));
  EXPECT_FALSE(qoi.AdjustQuality(1.1));
}

TEST(JpegCodec, SizeQueryAndBuffers) {
  vn::test::LogCapture log;
  RDCJpegCodec jpeg(0, 100, false);
  int w = 100, h = 100;
  size_t bound = 0;
  ASSERT_TRUE(jpeg.Encode(w, h, nullptr, 0, nullptr, bound));
  // The bound is expected to be TurboJPEG's worst case for 4:2:0, even at quality 100.
  EXPECT_EQ(bound, tjBufSize(100, 100, TJSAMP_420));

  const Bytes image = MakeImage(100, 100);
  Bytes out(bound);
  // The codec wants room for the whole bound; one byte less is refused.
  size_t size = bound - 1;
  EXPECT_FALSE(jpeg.Encode(w, h, image.data(), image.size(), out.data(), size));
  EXPECT_TRUE(log.Contains("insufficient buffer"));
  // size is an output as well, so it is set again after the refused call.
  size = bound;
  // The next call uses size without setting it again, so this refusal must leave it large enough.
  EXPECT_FALSE(jpeg.Encode(w, h, image.data(), image.size() - 1, out.data(), size)) << "short source";
  ASSERT_TRUE(jpeg.Encode(w, h, image.data(), image.size(), out.data(), size));
  out.resize(size);

  // The header says 100 × 100: 39,999 bytes are refused, 40,000 taken.
  Bytes decoded(40000);
  EXPECT_FALSE(jpeg.Decode(out.data(), out.size(), decoded.data(), 39999));
  EXPECT_TRUE(jpeg.Decode(out.data(), out.size(), decoded.data(), 40000));
  // A rectangle announced with another size is refused.
  EXPECT_FALSE(jpeg.DecodeRect(out.data(), out.size(), decoded.data(), decoded.size(), 50, 200));
  // libjpeg by default only warns when a stream ends early and fills in the rest of the picture,
  // so the codec has to turn that into a failure.
  EXPECT_FALSE(jpeg.Decode(out.data(), out.size() / 2, decoded.data(), decoded.size())) << "truncated";
  EXPECT_FALSE(jpeg.Decode(nullptr, 10, decoded.data(), decoded.size()));
  EXPECT_TRUE(log.Contains("invalid parameter"));
  // Raw pixels are passed as a stream that is not JPEG at all. The pointers and the output size
  // are valid, so the refusal has to come from reading the data.
  EXPECT_FALSE(jpeg.Decode(image.data(), 64, decoded.data(), decoded.size()));
  EXPECT_TRUE(log.Contains("decompress failed"));
}

TEST(JpegCodec, AdjustQualityWithinItsBounds) {
  RDCJpegCodec jpeg(10, 70, false);
  std::vector<int> levels;
  for (int i = 0; i < 4; ++i) {
    jpeg.AdjustQuality(0.8);
    levels.push_back(jpeg.GetQuality());
  }
  // Each step multiplies the current quality and drops the fraction: 70 × 0.8 = 56, 56 × 0.8 =
  // 44.8 gives 44, and 44 × 0.8 = 35.2 gives 35. The next would be 28, but the quality stays at
  // the lower bound of 35.
  EXPECT_EQ(levels, (std::vector<int>{56, 44, 35, 35}));
  // Subsampling follows the adjusted quality, not the one given at construction: at 70 it would be
  // 4:2:0, as the djpeg test below shows.
  EXPECT_EQ(jpeg.Subsampling(), TJSAMP_411);
}

// djpeg reads the sampling factors the quality asks for.
TEST(JpegCodec, DjpegSeesTheSubsampling) {
  // Skipping leaves the test here, so a machine without the tool does not report a failure.
  if (!HaveTool("djpeg")) GTEST_SKIP() << "djpeg (libjpeg-turbo-progs) is not installed";
  vn::test::TempDir dir;
  const Bytes image = MakeImage(64, 48);
  // Qualities 69 and 70 sit on the two sides of the switch from 4:1:1 (4hx1v) to 4:2:0 (2hx2v). A
  // gray file has a single component and no chroma to subsample.
  const struct {
    int quality;
    bool gray;
    const char* expect;
  } cases[] = {{69, false, "Component 1: 4hx1v"}, {70, false, "Component 1: 2hx2v"}, {90, true, "components=1"}};
  for (const auto& c : cases) {
    RDCJpegCodec jpeg(10, c.quality, c.gray);
    Bytes encoded;
    ASSERT_TRUE(EncodeImage(jpeg, image, 64, 48, encoded));
    WriteBytes(dir / "ours.jpg", encoded);
    // The repeated -verbose raises the trace level so that djpeg lists the components. It prints
    // them to standard error, which RunTool captures too; the decoded picture itself is thrown
    // away.
    const ToolResult r = RunTool("djpeg -verbose -verbose -outfile /dev/null " + (dir / "ours.jpg").string());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(c.expect), std::string::npos) << c.quality << "\n" << r.output;
    EXPECT_NE(r.output.find("width=64, height=48"), std::string::npos);
  }
}

// Files made by cjpeg decode within the error of a good JPEG.
TEST(JpegCodec, DecodesCjpegFiles) {
  if (!HaveTool("cjpeg")) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) is not installed";
  vn::test::TempDir dir;
  const int w = 97, h = 61;
  const Bytes image = MakeImage(w, h);
  const Bytes rgb = BgraToRgb(image);
  // A binary PPM is this short text header followed directly by the RGB bytes, here 97 × 61 × 3 =
  // 17751 of them.
  std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  WriteBytes(dir / "in.ppm", Bytes(ppm.begin(), ppm.end()));
  {
    Bytes all(ppm.begin(), ppm.end());
    all.insert(all.end(), rgb.begin(), rgb.end());
    WriteBytes(dir / "in.ppm", all);
  }
  // The quality of 70 plays no part in decoding, as a JPEG file carries its own quantisation
  // tables.
  RDCJpegCodec jpeg(10, 70, false);
  // Covers a baseline, a progressive and a single-component file.
  for (const char* options : {"-quality 92", "-quality 92 -progressive", "-grayscale"}) {
    SCOPED_TRACE(options);
    const ToolResult r = RunTool(std::string("cjpeg ") + options + " -outfile " + (dir / "t.jpg").string() + " " +
                                 (dir / "in.ppm").string());
    ASSERT_EQ(r.status, 0) << r.output;
    const Bytes file = ReadBytes(dir / "t.jpg");
    Bytes decoded;
    ASSERT_TRUE(DecodeImage(jpeg, file, w, h, decoded));
    // The colour is gone from this file, so an error measured against the coloured original would
    // say nothing about the decoder.
    if (std::string(options) == "-grayscale") {
      EXPECT_TRUE(decoded[0] == decoded[1] && decoded[1] == decoded[2]);
    } else {
      EXPECT_GE(Psnr(image, decoded, w, h), 30);
    }
  }
}

TEST(PngCodec, EncodingStopsAtTheOutputCapacity) {
  vn::test::LogCapture log;
  RDCPngCodec png(10, 70);
  const int w = 64, h = 64;
  Bytes noise(static_cast<size_t>(w) * h * 4);
  uint32_t x = 12345;
  // A fixed seed gives the same noise on every run. The top byte of each step is used because the
  // low bits of such a generator repeat after short periods.
  for (auto& b : noise) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
  // Incompressible pixels make a stream larger than the raw size: refused, nothing past it.
  Bytes out(noise.size() + 4096, 0xAB);
  // The codec is told of 16384 bytes only. The 4096 bytes behind them, filled with 0xAB, are a
  // guard zone that shows any write past the announced capacity.
  size_t size = noise.size();
  int ww = w, hh = h;
  EXPECT_FALSE(png.Encode(ww, hh, noise.data(), noise.size(), out.data(), size));
  EXPECT_TRUE(log.Contains("insufficient buffer"));
  for (size_t i = noise.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0xAB) << i;
  // With the guard zone counted in, there is room for what PNG adds to incompressible data, such
  // as a filter byte per row and the chunk framing.
  size = out.size();
  ASSERT_TRUE(png.Encode(ww, hh, noise.data(), noise.size(), out.data(), size));
  Bytes decoded(noise.size());
  ASSERT_TRUE(png.Decode(out.data(), size, decoded.data(), decoded.size()));
  EXPECT_EQ(decoded, noise);
}

TEST(PngCodec, RefusesShortStreamsAndSmallOutputs) {
  vn::test::LogCapture log;
  RDCPngCodec png(10, 70);
  const Bytes image = MakeImage(40, 30);
  Bytes encoded, decoded(image.size());
  ASSERT_TRUE(EncodeImage(png, image, 40, 30, encoded));
  // The cuts fall after the 8-byte signature, just past the header chunk (which ends at byte 33),
  // in the middle, and one byte before the end, where only the closing chunk's checksum is
  // incomplete.
  for (size_t cut : {size_t{8}, size_t{40}, encoded.size() / 2, encoded.size() - 1}) {
    EXPECT_FALSE(png.Decode(encoded.data(), cut, decoded.data(), decoded.size())) << cut;
  }
  EXPECT_TRUE(log.Contains("unrecoverable error"));
  // The image needs 40 × 30 × 4 = 4800 bytes, and 4799 are offered.
  EXPECT_FALSE(png.Decode(encoded.data(), encoded.size(), decoded.data(), decoded.size() - 1));
  EXPECT_TRUE(log.Contains("insufficient buffer"));
  // Swapped sides have the same 1200 pixels and fill the same buffer, so only a comparison of
  // width and height can catch them.
  EXPECT_FALSE(png.DecodeRect(encoded.data(), encoded.size(), decoded.data(), decoded.size(), 30, 40));
  EXPECT_TRUE(png.DecodeRect(encoded.data(), encoded.size(), decoded.data(), decoded.size(), 40, 30));
}

// Our PNG passes pngcheck; PNGs that ffmpeg writes in other pixel formats are converted to
// 8-bit RGBA rows of exactly width × 4 bytes.
TEST(PngCodec, ReferenceToolsBothWays) {
  if (!HaveTool("pngcheck") || !HaveTool("ffmpeg")) GTEST_SKIP() << "pngcheck or ffmpeg is not installed";
  vn::test::TempDir dir;
  const int w = 45, h = 23;
  const Bytes image = MakeImage(w, h);
  RDCPngCodec png(10, 70);
  Bytes encoded;
  ASSERT_TRUE(EncodeImage(png, image, w, h, encoded));
  WriteBytes(dir / "ours.png", encoded);
  const ToolResult check = RunTool("pngcheck " + (dir / "ours.png").string());
  EXPECT_EQ(check.status, 0) << check.output;
  // This is how pngcheck describes 8 bits in each of four channels.
  EXPECT_NE(check.output.find("32-bit RGB+alpha, non-interlaced"), std::string::npos) << check.output;

  // The image bytes given to ffmpeg as RGBA come back unchanged from an RGBA PNG, and from
  // a 16-bit one as their high bytes.
  WriteBytes(dir / "in.rgba", image);
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  // How much of the source survives each format, and so what can be checked: all four bytes, all
  // four within one, only an opaque alpha, equal colour bytes with an opaque alpha, or equal
  // colour bytes with the source's alpha.
  enum Expect { Exact, Near, ColourOpaque, GrayOpaque, GrayAlpha };
  // The formats make the decoder narrow 16-bit samples, add a missing alpha, spread gray over
  // three channels, unpack single-bit pixels (monob) and look up a palette (pal8).
  const struct {
    const char* format;
    Expect expect;
  } cases[] = {{"rgba", Exact},       {"rgba64be", Near},      {"rgb24", ColourOpaque}, {"gray", GrayOpaque},
               {"ya8", GrayAlpha},    {"gray16be", GrayOpaque}, {"monob", GrayOpaque},  {"pal8", ColourOpaque}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string out = (dir / (std::string(c.format) + ".png")).string();
    // A raw file has no header, so its pixel format and size have to be given before -i; the
    // second -pix_fmt applies to the PNG.
    const ToolResult r = RunTool("ffmpeg -loglevel error -y -f rawvideo -pix_fmt rgba -s " + size + " -i " +
                                 (dir / "in.rgba").string() + " -frames:v 1 -pix_fmt " + c.format + " " + out);
    ASSERT_EQ(r.status, 0) << r.output;
    Bytes decoded;
    ASSERT_TRUE(DecodeImage(png, ReadBytes(out), w, h, decoded));
    for (size_t i = 0; i < decoded.size(); i += 4) {
      const unsigned char* d = &decoded[i];
      switch (c.expect) {
        case Exact: ASSERT_TRUE(std::equal(d, d + 4, &image[i])) << i; break;
        case Near:  // ffmpeg's widening to 16 bits is off by one now and then
          for (int k = 0; k < 4; ++k) ASSERT_LE(std::abs(d[k] - image[i + k]), 1) << i;
          break;
        case ColourOpaque: ASSERT_EQ(d[3], 255) << i; break;
        case GrayOpaque: ASSERT_TRUE(d[0] == d[1] && d[1] == d[2] && d[3] == 255) << i; break;
        case GrayAlpha:
          ASSERT_TRUE(d[0] == d[1] && d[1] == d[2] && std::abs(d[3] - image[i + 3]) <= 1) << i;
          break;
      }
    }
    // Dropping alpha leaves the rgb24 colours exact, so they can be compared. A palette may only
    // approximate them, so pal8 is checked for opacity alone.
    if (c.expect == ColourOpaque && std::string(c.format) == "rgb24") {
      for (size_t i = 0; i < decoded.size(); i += 4) ASSERT_TRUE(std::equal(&decoded[i], &decoded[i] + 3, &image[i]));
    }
  }
}

TEST(QoiCodec, BufferSizesAndHeaderChecks) {
  vn::test::LogCapture log;
  RDCQoiCodec qoi(10, 70);
  const Bytes image = MakeImage(31, 9);
  Bytes encoded;
  ASSERT_TRUE(EncodeImage(qoi, image, 31, 9, encoded));
  const size_t needed = encoded.size();

  // One byte too small: refused, and the size needed is reported.
  Bytes out(needed);
  size_t size = needed - 1;
  int w = 31, h = 9;
  EXPECT_FALSE(qoi.Encode(w, h, image.data(), image.size(), out.data(), size));
  EXPECT_EQ(size, needed);
  EXPECT_TRUE(log.Contains("insufficient buffer"));

  // A header announcing 20000 × 20000 is refused before anything is allocated for it.
  Bytes huge = encoded;
  // QOI stores width and height as big-endian 32-bit numbers right after the 4-byte magic, hence
  // offset 4. 0x4e20 is 20000, and four bytes per pixel would come to 1.6 GB.
  const unsigned char big[8] = {0, 0, 0x4e, 0x20, 0, 0, 0x4e, 0x20};
  std::copy(big, big + 8, huge.begin() + 4);
  Bytes decoded(image.size());
  EXPECT_FALSE(qoi.Decode(huge.data(), huge.size(), decoded.data(), decoded.size()));
  // 13 bytes are one short of the 14-byte QOI header.
  EXPECT_FALSE(qoi.Decode(encoded.data(), 13, decoded.data(), decoded.size()));
  // The decoded image takes 31 × 9 × 4 = 1116 bytes, and one fewer is refused. The next check
  // swaps the sides, which keeps the pixel count.
  EXPECT_FALSE(qoi.Decode(encoded.data(), encoded.size(), decoded.data(), decoded.size() - 1));
  EXPECT_FALSE(qoi.DecodeRect(encoded.data(), encoded.size(), decoded.data(), decoded.size(), 9, 31));
  Bytes badMagic = encoded;
  badMagic[0] = 'x';
  EXPECT_FALSE(qoi.Decode(badMagic.data(), badMagic.size(), decoded.data(), decoded.size()));
  EXPECT_TRUE(log.Contains("unrecoverable error"));
}

// qoiconv reads our QOI (checked through the PNG it writes) and writes QOI that we read,
// including 3-channel files, which come out as 4 channels.
TEST(QoiCodec, QoiconvBothWays) {
  if (!HaveTool("qoiconv") || !HaveTool("ffmpeg")) GTEST_SKIP() << "qoiconv or ffmpeg is not installed";
  vn::test::TempDir dir;
  const int w = 50, h = 20;
  const Bytes image = MakeImage(w, h);
  RDCQoiCodec qoi(10, 70);
  RDCPngCodec png(10, 70);
  Bytes encoded, decoded;
  ASSERT_TRUE(EncodeImage(qoi, image, w, h, encoded));
  WriteBytes(dir / "ours.qoi", encoded);
  ToolResult r = RunTool("qoiconv " + (dir / "ours.qoi").string() + " " + (dir / "back.png").string());
  ASSERT_EQ(r.status, 0) << r.output;
  // The PNG is read with our own PNG codec, so a failure here can come from either codec.
  ASSERT_TRUE(DecodeImage(png, ReadBytes(dir / "back.png"), w, h, decoded));
  EXPECT_EQ(decoded, image);

  // Now the other way: qoiconv makes the QOI file from our PNG, and our QOI decoder reads it.
  ASSERT_TRUE(EncodeImage(png, image, w, h, encoded));
  WriteBytes(dir / "ours.png", encoded);
  r = RunTool("qoiconv " + (dir / "ours.png").string() + " " + (dir / "theirs.qoi").string());
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(DecodeImage(qoi, ReadBytes(dir / "theirs.qoi"), w, h, decoded));
  EXPECT_EQ(decoded, image);

  WriteBytes(dir / "in.rgba", image);
  // The && makes the status cover both tools: qoiconv runs only if ffmpeg succeeded. Going through
  // an rgb24 PNG is what removes the alpha channel.
  r = RunTool("ffmpeg -loglevel error -y -f rawvideo -pix_fmt rgba -s " + std::to_string(w) + "x" + std::to_string(h) +
              " -i " + (dir / "in.rgba").string() + " -frames:v 1 -pix_fmt rgb24 " + (dir / "rgb.png").string() +
              " && qoiconv " + (dir / "rgb.png").string() + " " + (dir / "rgb.qoi").string());
  ASSERT_EQ(r.status, 0) << r.output;
  const Bytes rgbQoi = ReadBytes(dir / "rgb.qoi");
  // There must be more than the 14-byte header before a header byte is looked at.
  ASSERT_GT(rgbQoi.size(), 14u);
  // Byte 12, after the magic, width and height, is the channel count. If it were 4, the loop below
  // would not be testing the 3-channel case.
  EXPECT_EQ(rgbQoi[12], 3) << "qoiconv wrote a 3-channel file";
  ASSERT_TRUE(DecodeImage(qoi, rgbQoi, w, h, decoded));
  // The colours must match the source exactly, while the missing alpha comes back as 255.
  for (size_t i = 0; i < decoded.size(); i += 4) {
    ASSERT_TRUE(std::equal(&decoded[i], &decoded[i] + 3, &image[i]) && decoded[i + 3] == 255) << i;
  }
}

}  // namespace
