// Builders: rectangle merging and raw fallback, monitor list rules, scale conversion, the
// clipboard picture and the file messages, each read back by the reader of its direction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "rdc/codecs/RDCICodec.h"
#include "rdc/codecs/RDCJpegCodec.h"
#include "rdc/protocol/Messages.h"
#include "rdc/protocol/Readers.h"
#include "rdc/protocol/Wire.h"
#include "tests/rdc/protocol/WireBytes.h"
#include "tests/support/HugePages.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TempDir.h"

namespace proto = kelmark::rdc::protocol;
namespace wire = kelmark::rdc::protocol::wire;
using SL::Clipboard_Lite::File;
using vn::test::Bytes;

namespace {

// Codecs read their settings at construction: keep the store in a folder of this test.
struct ConfigHome {
  vn::test::TempDir dir;
  vn::test::ScopedEnv env{"VN_CONFIG_HOME", dir.path().string()};
};
const ConfigHome& Home() {
  static ConfigHome home;
  return home;
}

// A codec with scripted answers: its size estimate and whether encoding works.
class ScriptedCodec : public RDCICodec {
 public:
  ScriptedCodec(size_t estimate, bool encodes, int32_t encoding = proto::H264)
      : RDCICodec((Home(), 10), 70), estimate_(estimate), encodes_(encodes), encoding_(encoding) {}
  bool AdjustQuality(double) override { return false; }
  bool Encode(int& width, int& height, const unsigned char* source, size_t, unsigned char* output,
              size_t& outputSize) override {
    if (!output) {
      outputSize = estimate_;
      return true;
    }
    if (!encodes_ || !source) return false;
    const size_t n = std::min<size_t>(outputSize, 5);
    std::memset(output, 0xEE, n);
    outputSize = n;
    width -= 1;  // a video encoder may report a smaller coded size
    return true;
  }
  kelmark::rdc::protocol::EncodingType GetEncodingType() const override {
    return static_cast<kelmark::rdc::protocol::EncodingType>(encoding_);
  }

 protected:
  bool DecodeFrame(const unsigned char*, size_t, unsigned char*, size_t, int, int) override { return false; }

 private:
  size_t estimate_;
  bool encodes_;
  int32_t encoding_;
};

proto::FrameRegion Region(int x, int y, int w, int h) {
  const size_t n = size_t(w) * h * 4;
  std::shared_ptr<uint8_t> p(new uint8_t[n], std::default_delete<uint8_t[]>());
  std::memset(p.get(), 0x11, n);
  return {x, y, w, h, p, n};
}

proto::FrameUpdate ReadUpdate(const kelmark::rdc::utils::BufferPtr& m) {
  proto::HostMessage out;
  size_t consumed = 0;
  EXPECT_EQ(proto::CreateHostStreamReader()->Read(proto::MemorySource(m->data(), m->size(), &consumed), out),
            proto::ReadStatus::Message);
  EXPECT_EQ(consumed, m->size());
  return std::holds_alternative<proto::FrameUpdate>(out) ? std::get<proto::FrameUpdate>(out) : proto::FrameUpdate{};
}

}  // namespace

TEST(AppendFrameRect, FullRectangleReplacesTheSmallerOnesOfItsMonitorOnly) {
  auto m = proto::MakeFrameUpdate();
  ASSERT_TRUE(proto::AppendFrameRect(m, Region(0, 0, 4, 4), 1, nullptr));
  ASSERT_TRUE(proto::AppendFrameRect(m, Region(10, 10, 2, 2), 1, nullptr));
  ASSERT_TRUE(proto::AppendFrameRect(m, Region(0, 0, 2, 2), 2, nullptr));
  ASSERT_TRUE(proto::AppendFrameRect(m, Region(0, 0, 16, 16), 1, nullptr));
  auto u = ReadUpdate(m);
  ASSERT_EQ(u.count, 2);
  EXPECT_EQ(u.rects[0].monitorId, 2);
  EXPECT_EQ(u.rects[1].monitorId, 1);
  EXPECT_EQ(u.rects[1].width, 16);
  EXPECT_EQ(u.rects[1].data->size(), 16u * 16 * 4);
}

// A reused buffer builds the same bytes as a fresh one (its old bytes never reach the wire,
// header padding included), and the pool hands a buffer out again only once nobody else
// holds it: a message still queued for sending is never overwritten.
TEST(AppendFrameRect, ReusedBuffersBuildTheSameBytesAndAreReusedOnlyWhenReleased) {
  std::shared_ptr<RDCICodec> codecPtr = std::make_shared<ScriptedCodec>(64, true, proto::JPEG);
  auto fresh = proto::MakeFrameUpdate();
  ASSERT_TRUE(proto::AppendFrameRect(fresh, Region(3, 4, 8, 2), 7, nullptr));
  ASSERT_TRUE(proto::AppendFrameRect(fresh, Region(20, 4, 8, 8), 7, codecPtr));

  kelmark::rdc::utils::BufferPool pool(2);
  auto held = pool.Take();
  held->assign(1 << 16, 0xA5);  // earlier bytes that must not leak into the next message
  const uint8_t* heldMemory = held->data();
  auto other = pool.Take();
  EXPECT_NE(other.get(), held.get()) << "a buffer still held was handed out again";
  other.reset();
  held.reset();

  auto reused = proto::MakeFrameUpdate(pool.Take());
#if !VN_TEST_TSAN  // a race-checked build hands out fresh buffers only
  ASSERT_EQ(reused->data(), heldMemory) << "the released buffer was not reused";
#else
  (void)heldMemory;
#endif
  ASSERT_TRUE(proto::AppendFrameRect(reused, Region(3, 4, 8, 2), 7, nullptr));
  ASSERT_TRUE(proto::AppendFrameRect(reused, Region(20, 4, 8, 8), 7, codecPtr));
  EXPECT_EQ(*reused, *fresh);
}

TEST(AppendFrameRect, AnEarlierRectangleGoesOnlyWhenTheNewOneContainsIt) {
  struct Case {
    const char* what;
    int x, y, w, h;  // the earlier rectangle; the later one is (20, 20, 60, 60)
    bool dropped;
  };
  const Case cases[] = {
      {"inside", 30, 30, 10, 10, true},
      {"same", 20, 20, 60, 60, true},
      {"touching the far corner", 60, 60, 20, 20, true},
      {"right of it, smaller", 100, 20, 50, 50, false},
      {"reaching past its right edge", 70, 30, 20, 10, false},
      {"reaching past its bottom edge", 30, 70, 10, 20, false},
      {"left of it", 0, 30, 10, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = proto::MakeFrameUpdate();
    ASSERT_TRUE(proto::AppendFrameRect(m, Region(c.x, c.y, c.w, c.h), 1, nullptr));
    ASSERT_TRUE(proto::AppendFrameRect(m, Region(20, 20, 60, 60), 1, nullptr));
    auto u = ReadUpdate(m);
    ASSERT_EQ(u.count, c.dropped ? 1 : 2);
    EXPECT_EQ(u.rects.back().x, 20);  // the later one always stays, last
  }
}

TEST(AppendFrameRect, CodecOutcomes) {
  struct Case {
    const char* name;
    size_t estimate;
    bool encodes;
    int32_t encoding;
    bool kept;
    int32_t wireEncoding;
    size_t dataLength;
    uint16_t width;
  };
  const size_t raw = 8 * 4 * 4;
  const Case cases[] = {
      {"estimate above raw size goes raw", raw + 1, true, proto::H264, true, proto::Raw, raw, 8},
      {"encoded, coded size reported", 100, true, proto::VP8, true, proto::VP8, 5, 7},
      {"encoder fails: rectangle dropped", 100, false, proto::JPEG, false, 0, 0, 0},
      {"unknown encoding: rectangle dropped", 100, true, 7, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto codec = std::make_shared<ScriptedCodec>(c.estimate, c.encodes, c.encoding);
    auto m = proto::MakeFrameUpdate();
    EXPECT_EQ(proto::AppendFrameRect(m, Region(0, 0, 8, 4), 3, codec), c.kept);
    auto u = ReadUpdate(m);
    ASSERT_EQ(u.count, c.kept ? 1 : 0);
    if (!c.kept) continue;
    EXPECT_EQ(u.rects[0].encoding, c.wireEncoding);
    EXPECT_EQ(u.rects[0].data->size(), c.dataLength);
    EXPECT_EQ(u.rects[0].width, c.width);
  }
}

// With a real codec: the rectangle read back decodes to a picture of its announced size.
TEST(AppendFrameRect, JpegRectangleDecodesToItsAnnouncedSize) {
  Home();
  auto codec = std::make_shared<RDCJpegCodec>(10, 70, false);
  auto m = proto::MakeFrameUpdate();
  ASSERT_TRUE(proto::AppendFrameRect(m, Region(16, 8, 64, 32), 1, codec));
  auto u = ReadUpdate(m);
  ASSERT_EQ(u.count, 1);
  const auto& r = u.rects[0];
  EXPECT_EQ(r.encoding, proto::JPEG);
  EXPECT_EQ(r.x, 16);
  EXPECT_EQ(r.width, 64);
  EXPECT_LT(r.data->size(), 64u * 32 * 4);
  std::vector<uint8_t> pixels(size_t(r.width) * r.height * r.bytesPerPixel);
  EXPECT_TRUE(codec->DecodeRect(r.data->data(), r.data->size(), pixels.data(), pixels.size(), r.width, r.height));
}

TEST(AppendFrameRect, RefusesRegionsItCannotDescribe) {
  auto m = proto::MakeFrameUpdate();
  EXPECT_FALSE(proto::AppendFrameRect(m, Region(0, 0, 0, 4), 1, nullptr));  // empty: no bytes per pixel
  auto shortRegion = Region(0, 0, 4, 4);
  shortRegion.length -= 1;  // not 4 bytes per pixel
  EXPECT_FALSE(proto::AppendFrameRect(m, shortRegion, 1, nullptr));
  EXPECT_FALSE(proto::AppendFrameRect(m, Region(-1, 0, 4, 4), 1, nullptr));
  EXPECT_EQ(m->size(), 4u);
}

TEST(MakeMonitors, MirrorsAndDuplicateIdsKeepTheFirstLowestId) {
  auto mon = [](int id, int x, int y, const char* name) {
    SL::Screen_Capture::Monitor m;
    m.Id = id;
    m.OffsetX = x;
    m.OffsetY = y;
    m.Width = 100 + id;
    std::strcpy(m.Name, name);
    return m;
  };
  auto m = proto::MakeMonitors({mon(4, 0, 0, "four"), mon(3, 50, 0, "three"), mon(1, 0, 0, "one"),
                                mon(2, 50, 0, "two"), mon(2, 900, 0, "second two")});
  ASSERT_TRUE(m);
  proto::HostMessage out;
  ASSERT_EQ(proto::CreateHostStreamReader()->Read(proto::MemorySource(m->data(), m->size()), out),
            proto::ReadStatus::Message);
  const auto& list = std::get<proto::Monitors>(out).monitors;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Id, 1);
  EXPECT_STREQ(list[0].DisplayName, "one");  // the kit's name when the display name is empty
  EXPECT_EQ(list[1].Id, 2);
  EXPECT_EQ(list[1].OffsetX, 50);
}

TEST(MakeMonitors, NamesKeepAllTheirBytesAndNeverEndInsideACharacter) {
  struct Case {
    const char* name;
    std::string bytes;  // the name field as sent (up to 128 bytes, no terminating zero)
    size_t kept;        // bytes of it read back
  };
  const std::string a125(125, 'a'), a126(126, 'a'), a127(127, 'a');
  const Case cases[] = {
      {"128 ASCII bytes", std::string(128, 'n'), 128},
      {"ends in a two-byte character", a126 + "\xC3\xA9", 128},
      {"ends in a three-byte character", a125 + "\xE2\x82\xAC", 128},
      {"cut after a lead byte", a127 + "\xC3", 127},
      {"cut inside a three-byte character", a126 + "\xE2\x82", 126},
      {"shorter, with a zero", std::string("left\0junk", 9), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading: the field exactly as a host may send it.
    SL::Screen_Capture::Monitor plain;
    plain.Width = 10;
    auto wire = proto::MakeMonitors({plain});
    ASSERT_EQ(wire->size(), 4 + proto::kMonitorRecordSize);
    std::memcpy(wire->data() + 4 + 20, c.bytes.data(), c.bytes.size());
    proto::HostMessage out;
    ASSERT_EQ(proto::CreateHostStreamReader()->Read(proto::MemorySource(wire->data(), wire->size()), out),
              proto::ReadStatus::Message);
    const auto& read = std::get<proto::Monitors>(out).monitors.at(0);
    EXPECT_EQ(std::string(read.DisplayName, strnlen(read.DisplayName, sizeof read.DisplayName)),
              c.bytes.substr(0, c.kept));

    // Writing: the same bytes as a monitor's name go out cut the same way.
    SL::Screen_Capture::Monitor named;
    std::memcpy(named.DisplayName, c.bytes.data(), c.bytes.size());
    auto sent = proto::MakeMonitors({named});
    const std::string field(reinterpret_cast<const char*>(sent->data() + 4 + 20), 128);
    EXPECT_EQ(field, c.bytes.substr(0, c.kept) + std::string(128 - c.kept, '\0'));
  }
}

TEST(ScaleConversion, Table) {
  const std::pair<float, uint16_t> toDpi[] = {{1.0f, 96},  {1.24f, 96}, {1.25f, 120}, {1.5f, 144}, {1.75f, 168},
                                             {2.0f, 192},  {2.25f, 216}, {2.5f, 240},  {2.75f, 264}, {3.0f, 288},
                                             {4.0f, 288},  {0.5f, 48},   {0.0f, 0},    {0.99f, 95}};
  for (auto [scale, dpi] : toDpi) EXPECT_EQ(proto::ScaleToDpi(scale), dpi) << scale;
  const std::pair<uint16_t, float> toScale[] = {{96, 1.0f},  {100, 1.0f}, {120, 1.25f}, {144, 1.5f}, {168, 1.75f},
                                               {192, 2.0f}, {216, 2.25f}, {240, 2.5f},  {264, 2.75f}, {288, 3.0f}};
  for (auto [dpi, scale] : toScale) EXPECT_FLOAT_EQ(proto::DpiToScale(dpi), scale) << dpi;
}

TEST(MakeClipboardImage, JpegRoundTripAndRefusals) {
  Home();
  SL::Clipboard_Lite::Image img;
  img.width = 16;
  img.height = 8;
  img.bytesPerPixel = 4;
  img.data.reset(new unsigned char[16 * 8 * 4]);
  for (int i = 0; i < 16 * 8 * 4; ++i) img.data[i] = static_cast<unsigned char>(i * 7);
  auto m = proto::MakeClipboardImage(7, img);
  ASSERT_TRUE(m);
  proto::ViewerMessage out;
  ASSERT_EQ(proto::CreateViewerStreamReader()->Read(proto::MemorySource(m->data(), m->size()), out),
            proto::ReadStatus::Message);
  const auto& got = std::get<proto::ClipboardImage>(out);
  EXPECT_EQ(got.width, 16);
  EXPECT_EQ(got.height, 8);
  EXPECT_EQ(got.bytesPerPixel, 4);
  EXPECT_EQ(got.encoding, proto::JPEG);
  EXPECT_EQ(wire::Get32(m->data(), 16), m->size() - 20);

  auto three = img;
  three.bytesPerPixel = 3;
  EXPECT_FALSE(proto::MakeClipboardImage(7, three));
  auto none = img;
  none.data.reset();
  EXPECT_FALSE(proto::MakeClipboardImage(4, none));
}

TEST(FileBuilders, MissingFilesAndEndOfFile) {
  vn::test::TempDir dir;
  const std::string base = dir.path().string();
  auto gone = File::Create(base, "gone.txt");
  EXPECT_FALSE(proto::MakeFileHeader(8, 1, gone));
  EXPECT_FALSE(proto::MakeFileStream(12, 1, gone, 0));

  vn::test::WriteFile(dir / "five.bin", "12345");
  auto file = File::Create(base, "five.bin");
  auto first = proto::MakeFileChunk(9, 1, file, 4);
  ASSERT_TRUE(first);
  EXPECT_EQ(wire::Get32(first->data(), 8), 4u);
  auto second = proto::MakeFileChunk(9, 1, file, 4);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 13u);
  EXPECT_FALSE(proto::MakeFileChunk(9, 1, file, 4));  // end of file: nothing to send

  // The header carries the path the caller gives, with "\" turned into "/".
  auto header = proto::MakeFileHeader(8, 1, file, std::string("x\\y\\five.bin"));
  ASSERT_TRUE(header);
  EXPECT_EQ(std::string(header->begin() + 12, header->end()), "x/y/five.bin");

  // A content request past the end or for a file that cannot be opened answers 0 bytes.
  auto past = proto::MakeFileContent(15, 1, 0, File::Create(base, "five.bin"), 99, 10);
  EXPECT_EQ(wire::Get32(past->data(), 20), 0u);
  auto content = proto::MakeFileContent(15, 1, 0, gone, 0, 10);
  EXPECT_EQ(content->size(), 24u);
}

// File content answers are built into buffers the host takes again once sent, and read
// into buffers the reader takes again once their receiver let go: each answer still carries
// exactly its own bytes, also while an earlier one is held.
TEST(FileBuilders, ContentInReusedBuffersCarriesItsOwnBytes) {
  vn::test::TempDir dir;
  std::string text(300, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  vn::test::WriteFile(dir / "f.bin", text);
  auto file = File::Create(dir.path().string(), "f.bin");
  const auto bytesOf = [&](size_t at, size_t n) { return std::vector<uint8_t>(text.begin() + at, text.begin() + at + n); };

  auto reused = std::make_shared<kelmark::rdc::utils::Buffer>(1000, uint8_t{0xEE});
  auto tail = proto::MakeFileContent(15, 1, 0, file, 250, 100, reused);  // only 50 bytes are left
  ASSERT_EQ(tail.get(), reused.get());
  ASSERT_EQ(tail->size(), 24u + 50);
  EXPECT_EQ(wire::Get32(tail->data(), 20), 50u);
  EXPECT_EQ(std::vector<uint8_t>(tail->begin() + 24, tail->end()), bytesOf(250, 50));
  reused.reset();

  std::vector<uint8_t> stream;
  for (uint64_t at : {0, 100, 200}) {
    auto m = proto::MakeFileContent(15, 1, 0, file, at, 100, tail.use_count() == 1 ? tail : nullptr);
    stream.insert(stream.end(), m->begin(), m->end());
  }
  auto reader = proto::CreateHostStreamReader();
  size_t at = 0;
  const auto next = [&] {
    proto::HostMessage out;
    size_t consumed = 0;
    EXPECT_EQ(reader->Read(proto::MemorySource(stream.data() + at, stream.size() - at, &consumed), out),
              proto::ReadStatus::Message);
    at += consumed;
    return std::get<proto::FileContent>(out);
  };
  const proto::FileContent first = next();
  proto::FileContent second = next();
  EXPECT_EQ(*first.data, bytesOf(0, 100));
  EXPECT_EQ(*second.data, bytesOf(100, 100));
  second.data.reset();  // let go of: its buffer may carry the next
  const proto::FileContent third = next();
  EXPECT_EQ(third.offset, 200u);
  EXPECT_EQ(*third.data, bytesOf(200, 100));
  EXPECT_EQ(*first.data, bytesOf(0, 100));
}

namespace {
proto::Settings ReadSettings(const Bytes& m) {
  proto::HostMessage out;
  size_t consumed = 0;
  EXPECT_EQ(proto::CreateHostStreamReader()->Read(proto::MemorySource(m.data(), m.size(), &consumed), out),
            proto::ReadStatus::Message);
  EXPECT_EQ(consumed, m.size());
  return std::holds_alternative<proto::Settings>(out) ? std::get<proto::Settings>(out) : proto::Settings{};
}
}  // namespace

// The fields of a Settings message: an absent field is the byte 255 both ways, every other
// value is kept; a flag goes out as 1 or 0 and any byte but 0 and 255 reads as on.
TEST(SettingsBuilder, AbsentFieldsAre255AndValuesAreKept) {
  using S = proto::StreamSettings;
  const S zeros{.frameRate = 0, .pointerRate = 0, .quality = 0, .disableUIEffects = false,
                .adjustResolution = false, .encoding = proto::Raw};
  const S values{.frameRate = 30, .pointerRate = 5, .quality = 254, .disableUIEffects = true,
                 .adjustResolution = true, .encoding = proto::VP9};
  struct Row {
    const char* name;
    S written;
    Bytes fields;  // bytes 1 to 6
    S read;
  } rows[] = {
      {"all absent", {}, vn::test::H("ff ff ff ff ff ff"), {}},
      {"zeros", zeros, vn::test::H("00 00 00 00 00 00"), zeros},
      {"values", values, vn::test::H("1e 05 fe 01 01 69"), values},
      {"one field", {.quality = 70}, vn::test::H("ff ff 46 ff ff ff"), {.quality = 70}},
      {"a value of 255", {.frameRate = 255, .quality = 255}, vn::test::H("ff ff ff ff ff ff"), {}},
  };
  for (const Row& r : rows) {
    auto m = proto::MakeSettings(proto::SettingsType, r.written, nullptr);
    ASSERT_TRUE(m) << r.name;
    EXPECT_EQ(Bytes(m->begin() + 1, m->begin() + 7), r.fields) << r.name;
    EXPECT_EQ(ReadSettings(*m).stream, r.read) << r.name;
  }
  // From a peer: flag bytes other than 0 and 1, and an encoding this side does not know.
  const auto odd = ReadSettings(vn::test::H("0a 0a 0a 46 07 02 32 00 ffff 0000"));
  EXPECT_EQ(odd.stream, (S{.frameRate = 10, .pointerRate = 10, .quality = 70, .disableUIEffects = true,
                           .adjustResolution = true, .encoding = static_cast<proto::EncodingType>(50)}));
}

TEST(SettingsBuilder, MonitorListBounds) {
  std::set<int32_t> many;
  for (int i = 0; i < 2000; ++i) many.insert(i);
  EXPECT_FALSE(proto::MakeSettings(10, {.frameRate = 10, .quality = 70}, &many));  // a receiver would refuse it
  EXPECT_FALSE(proto::MakeClipboardText(6, std::string(proto::DefaultLimits().clipboardText + 1, 'a')));
}

// Pictures of megabytes are faulted in as huge pages where the kernel gives them on request:
// the encoder's scratch memory, a pooled picture buffer grown to a screen's size, and (in the
// viewer's tests) the view's picture.
TEST(PictureMemory, IsAdvisedToUseHugePages) {
  if (!vn::test::HugePagesOnRequest()) GTEST_SKIP() << "no transparent huge pages on this kernel";
  constexpr size_t kScreen = size_t(1920) * 1080 * 4;
  kelmark::rdc::utils::ByteBuffer scratch;
  uint8_t* bytes = scratch.Reserve(kScreen);
  ASSERT_NE(bytes, nullptr);
  std::memset(bytes, 1, kScreen);
  EXPECT_TRUE(vn::test::AdvisedHugePages(bytes + kScreen / 2)) << "the encoder's scratch memory";

  kelmark::rdc::utils::BufferPool pool(1);
  auto picture = pool.Take();
  kelmark::rdc::utils::ResizePicture(*picture, kScreen);
  ASSERT_EQ(picture->size(), kScreen);
  EXPECT_TRUE(vn::test::AdvisedHugePages(picture->data() + kScreen / 2)) << "a pooled picture buffer";
  EXPECT_TRUE(std::all_of(picture->begin(), picture->end(), [](uint8_t b) { return b == 0; }));
  // Taken again at the same size: the same memory, not grown again.
  const uint8_t* memory = picture->data();
  picture->assign(kScreen, 7);
  kelmark::rdc::utils::ResizePicture(*picture, kScreen);
  EXPECT_EQ(picture->data(), memory);
  EXPECT_EQ((*picture)[kScreen - 1], 7);
}
