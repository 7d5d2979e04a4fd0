// Encode and decode of a 1920 × 1080 synthetic desktop (glyph-like text panels and a moving
// photo-like window) for each frame codec, through our codec classes and through the bare
// library calls with the same settings, in the same run. Reports frames per second and
// bytes per frame, and at the end the time ratio ours/raw per pair: the wrapper should cost
// next to nothing, a throughput ratio of at least 0.95, i.e. a time ratio of at most 1.05.
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <png.h>
// The bare library, with its own malloc and free, as the baseline.
#define QOI_NO_STDIO
#define QOI_IMPLEMENTATION
#include <qoi.h>
#include <stdlib.h>
#include <turbojpeg.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "bench/BenchRatio.h"
#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Platform.h"
#include "rdc/codecs/CodecSettings.h"
#include "rdc/codecs/EncodingType.h"
#include "rdc/codecs/RDCCodecFactory.h"
#include "tests/support/SyntheticDesktop.h"

namespace {

using vn::test::codecs::Bytes;
namespace settings = kelmark::rdc::codecs;

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 8, kQuality = 70, kFrameRate = 10;
// size_t{kWidth} makes the whole product size_t arithmetic: 1920 × 1080 × 4 = 8,294,400 bytes.
constexpr size_t kImageBytes = size_t{kWidth} * kHeight * 4;
// QOI can spend five bytes on a four-byte pixel, so this gives 8,294,400 / 4 × 5 = 10,368,000
// bytes, and the extra 4096 hold the header and end marker.
constexpr size_t kOutputBytes = kImageBytes / 4 * 5 + 4096;  // room for QOI's worst case

// The pictures are built on the first call and then shared by the benchmarks. Both runners reach
// this first in their untimed part, so making the pictures does not count towards a result.
const std::vector<Bytes>& Frames() {
  static const std::vector<Bytes> frames = [] {
    std::vector<Bytes> f;
    for (int i = 0; i < kFrames; ++i) f.push_back(vn::test::codecs::MakeImage(kWidth, kHeight, i));
    return f;
  }();
  return frames;
}

// ---- the bare library calls -------------------------------------------------------------

struct RawCodec {
  // Codecs are deleted through a RawCodec pointer, and the video ones free library handles in
  // their destructors, so this has to stay virtual.
  virtual ~RawCodec() = default;
  // On entry size is the room in out, and after a success it is the number of bytes written.
  // Callers have to set it again before the next frame and ignore it after false.
  virtual bool Encode(const Bytes& frame, unsigned char* out, size_t& size) = 0;
  // No capacity is passed, so out has to hold a whole picture of kImageBytes.
  virtual bool Decode(const Bytes& data, unsigned char* out) = 0;
};

struct RawJpeg : RawCodec {
  bool Encode(const Bytes& frame, unsigned char* out, size_t& size) override {
    tjhandle h = tjInitCompress();
    // TurboJPEG takes a pointer to unsigned long, which need not be the same type as size_t, so
    // the length goes through a local variable.
    unsigned long length = size;
    // TJFLAG_NOREALLOC keeps the library in the caller's buffer. Without it the library could put
    // a new buffer in out, which is a local copy of the pointer, and the caller would not see the
    // result. Pitch 0 means tightly packed rows.
    const int rc = tjCompress2(h, frame.data(), kWidth, 0, kHeight, TJPF_BGRA, &out, &length, TJSAMP_420, kQuality,
                               TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
    tjDestroy(h);
    size = length;
    return rc == 0;
  }
  bool Decode(const Bytes& data, unsigned char* out) override {
    tjhandle h = tjInitDecompress();
    int w = 0, hh = 0, sub = 0, cs = 0;
    // The header supplies the width and height for the second call, and a header that cannot be
    // read ends the decode before any pixel is written.
    bool ok = tjDecompressHeader3(h, data.data(), data.size(), &w, &hh, &sub, &cs) == 0 &&
              tjDecompress2(h, data.data(), data.size(), out, w, 0, hh, TJPF_BGRA,
                            TJFLAG_NOREALLOC | TJFLAG_ACCURATEDCT) == 0;
    tjDestroy(h);
    return ok;
  }
};

struct RawPng : RawCodec {
  // A cursor over a memory buffer, handed to libpng's callbacks: Encode fills out, Decode reads
  // in. The callbacks keep at no greater than size, so size - at cannot wrap round.
  struct Io {
    unsigned char* out;
    const unsigned char* in;
    size_t at, size;
  };
  bool Encode(const Bytes& frame, unsigned char* out, size_t& size) override {
    // With null error handlers libpng uses its own, which print the message and jump back to the
    // setjmp below.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Io io{out, nullptr, 0, size};
    // Constructed before setjmp, so that an error jump does not skip the vector's destructor.
    std::vector<png_bytep> rows(kHeight);
    // setjmp returns 0 on the direct pass. A png_error in any later libpng call, or in the write
    // callback, comes back here with a non-zero value, and the structs are freed in one place.
    if (setjmp(png_jmpbuf(png))) {
      png_destroy_write_struct(&png, &info);
      return false;
    }
    // The empty flush callback is needed: given null, libpng would fall back to its stdio flush
    // and treat the Io pointer as a FILE.
    png_set_write_fn(
        png, &io,
        [](png_structp p, png_bytep d, size_t n) {
          auto* s = static_cast<Io*>(png_get_io_ptr(p));
          // Comparing with the room left avoids an overflow in at + n. With size 10 and at 8, a
          // write of 3 exceeds the remaining 2 and fails before anything is copied.
          if (n > s->size - s->at) png_error(p, "full");
          std::memcpy(s->out + s->at, d, n);
          s->at += n;
        },
        [](png_structp) {});
    // No channel swap is set here or in Decode, so a pixel's four bytes pass through in the
    // frame's own order both ways.
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 6);
    png_write_info(png, info);
    // libpng wants non-const row pointers although writing does not change the rows. Row 1 starts
    // at byte 7680, that is 1920 × 4.
    for (int y = 0; y < kHeight; ++y) rows[y] = const_cast<png_bytep>(frame.data() + size_t{kWidth} * 4 * y);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    size = io.at;
    return true;
  }
  bool Decode(const Bytes& data, unsigned char* out) override {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Io io{nullptr, data.data(), 0, data.size()};
    std::vector<png_bytep> rows(kHeight);
    if (setjmp(png_jmpbuf(png))) {
      png_destroy_read_struct(&png, &info, nullptr);
      return false;
    }
    png_set_read_fn(png, &io, [](png_structp p, png_bytep d, size_t n) {
      auto* s = static_cast<Io*>(png_get_io_ptr(p));
      // Data that ends early, an empty frame included, becomes a libpng error and so a false from
      // Decode.
      if (n > s->size - s->at) png_error(p, "short");
      std::memcpy(d, s->in + s->at, n);
      s->at += n;
    });
    png_read_info(png, info);
    for (int y = 0; y < kHeight; ++y) rows[y] = out + size_t{kWidth} * 4 * y;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
  }
};

struct RawQoi : RawCodec {
  bool Encode(const Bytes& frame, unsigned char* out, size_t& size) override {
    // QOI_LINEAR is just a tag in the header and does not change how the pixels are coded.
    const qoi_desc desc{kWidth, kHeight, 4, QOI_LINEAR};
    int length = 0;
    // qoi_encode returns a buffer of its own, so the copy into out and the free are part of the
    // measured time. If it returns null, length stays 0 and the free does nothing.
    void* encoded = qoi_encode(frame.data(), &desc, &length);
    const bool ok = encoded && static_cast<size_t>(length) <= size;
    if (ok) std::memcpy(out, encoded, length);
    ::free(encoded);
    size = length;
    return ok;
  }
  bool Decode(const Bytes& data, unsigned char* out) override {
    qoi_desc desc{};
    void* pixels = qoi_decode(data.data(), static_cast<int>(data.size()), &desc, 4);
    // The copy has a fixed length, so the data must describe a 1920 × 1080 picture.
    if (pixels) std::memcpy(out, pixels, kImageBytes);
    ::free(pixels);
    return pixels != nullptr;
  }
};

struct RawH264 : RawCodec {
  ISVCEncoder* encoder = nullptr;
  ISVCDecoder* decoder = nullptr;
  // u and v take their size from y, so y has to be declared first. I420 keeps one chroma sample
  // per 2 × 2 pixels: 2,073,600 bytes of luma and 518,400 for each chroma plane.
  Bytes y = Bytes(size_t{kWidth} * kHeight), u = Bytes(y.size() / 4), v = Bytes(y.size() / 4);
  long long frame = 0;
  RawH264() {
    WelsCreateSVCEncoder(&encoder);
    int quiet = WELS_LOG_QUIET;
    encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt param;
    std::memset(&param, 0, sizeof param);
    // The library's defaults go in first and the shared settings are laid over them; the other
    // order would overwrite the settings.
    encoder->GetDefaultParams(&param);
    settings::FillH264EncoderParams(param, kWidth, kHeight, kQuality, settings::H264EncoderThreads(kWidth, kHeight));
    encoder->InitializeExt(&param);
    int format = videoFormatI420;
    encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    WelsCreateDecoder(&decoder);
    decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
    SDecodingParam dp;
    settings::FillH264DecoderParams(dp);
    decoder->Initialize(&dp);
  }
  ~RawH264() override {
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
    decoder->Uninitialize();
    WelsDestroyDecoder(decoder);
  }
  bool Encode(const Bytes& image, unsigned char* out, size_t& size) override {
    // libyuv's ARGB is B, G, R, A in memory, which matches the frames. The conversion belongs to
    // the timed work, since the encoder takes I420.
    libyuv::ARGBToI420(image.data(), kWidth * 4, y.data(), kWidth, u.data(), kWidth / 2, v.data(), kWidth / 2, kWidth,
                       kHeight);
    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = kWidth;
    pic.iStride[1] = pic.iStride[2] = kWidth / 2;
    pic.pData[0] = y.data();
    pic.pData[1] = u.data();
    pic.pData[2] = v.data();
    pic.iPicWidth = kWidth;
    pic.iPicHeight = kHeight;
    // Milliseconds that rise with each frame: 1 × 1000 / 10 = 100, then 200, 300. Multiplying
    // first keeps the integer division exact.
    pic.uiTimeStamp = ++frame * 1000 / kFrameRate;
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    // The total size is checked before anything is copied, so the loop below needs no check of its
    // own.
    if (encoder->EncodeFrame(&pic, &info) != 0 || static_cast<size_t>(info.iFrameSizeInBytes) > size) return false;
    size_t total = 0;
    // A layer's NAL units lie back to back from pBsBuf, so their summed length allows one copy per
    // layer. If the first layer has units of 30 and 10 bytes, the second starts at out + 40. With
    // no layers the result is a success of size 0.
    for (int i = 0; i < info.iLayerNum; ++i) {
      size_t layer = 0;
      for (int n = 0; n < info.sLayerInfo[i].iNalCount; ++n) layer += info.sLayerInfo[i].pNalLengthInByte[n];
      std::memcpy(out + total, info.sLayerInfo[i].pBsBuf, layer);
      total += layer;
    }
    size = total;
    return true;
  }
  bool Decode(const Bytes& data, unsigned char* out) override {
    unsigned char* planes[3] = {};
    SBufferInfo info;
    std::memset(&info, 0, sizeof info);
    // A decode call can succeed without yielding a picture; status 1 says that the planes are
    // filled.
    if (decoder->DecodeFrameNoDelay(data.data(), static_cast<int>(data.size()), planes, &info) != 0 ||
        info.iBufferStatus != 1)
      return false;
    const SSysMEMBuffer& b = info.UsrData.sSystemBuffer;
    // OpenH264 reports two strides, one for luma and one shared by both chroma planes, hence
    // iStride[1] twice.
    return libyuv::I420ToARGB(planes[0], b.iStride[0], planes[1], b.iStride[1], planes[2], b.iStride[1], out,
                              b.iWidth * 4, b.iWidth, b.iHeight) == 0;
  }
};

struct RawVpx : RawCodec {
  bool vp9;
  vpx_codec_enc_cfg_t config{};
  vpx_codec_ctx_t encoder{}, decoder{};
  vpx_image_t image{};
  long long frame = 0;
  explicit RawVpx(bool isVp9) : vp9(isVp9) {
    vpx_codec_iface_t* cx = vp9 ? vpx_codec_vp9_cx() : vpx_codec_vp8_cx();
    vpx_codec_enc_config_default(cx, &config, 0);
    if (vp9) {
      // The configuration has to be complete before the encoder is initialised, while the controls
      // act on a live context and so come after it.
      settings::FillVp9EncoderConfig(config, kWidth, kHeight, kQuality, static_cast<unsigned>(settings::UsableCores()));
      vpx_codec_enc_init(&encoder, cx, &config, 0);
      settings::ApplyVp9EncoderControls(&encoder);
    } else {
      settings::FillVp8EncoderConfig(config, kWidth, kHeight, kQuality);
      vpx_codec_enc_init(&encoder, cx, &config, settings::kVp8EncoderFlags);
      settings::ApplyVp8EncoderControls(&encoder, kWidth, kHeight);
    }
    vpx_img_alloc(&image, VPX_IMG_FMT_I420, kWidth, kHeight, 1);
    vpx_codec_dec_cfg_t dc{};
    dc.threads = 1;
    // VP8 postprocessing has to be requested when the decoder is initialised, or the settings that
    // Decode applies would be refused.
    vpx_codec_dec_init(&decoder, vp9 ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx(), &dc, vp9 ? 0 : VPX_CODEC_USE_POSTPROC);
  }
  ~RawVpx() override {
    vpx_codec_destroy(&encoder);
    vpx_codec_destroy(&decoder);
    vpx_img_free(&image);
  }
  bool Encode(const Bytes& src, unsigned char* out, size_t& size) override {
    libyuv::ARGBToI420(src.data(), kWidth * 4, image.planes[0], image.stride[0], image.planes[1], image.stride[1],
                       image.planes[2], image.stride[2], kWidth, kHeight);
    // One frame lasts 90000 / 10 = 9000 units, so the timestamps run 9000, 18000, 27000. libvpx
    // requires them to increase from frame to frame.
    const unsigned long duration = 90000 / kFrameRate;
    if (vpx_codec_encode(&encoder, &image, ++frame * duration, duration, 0, VPX_DL_REALTIME) != VPX_CODEC_OK)
      return false;
    size_t total = 0;
    vpx_codec_iter_t it = nullptr;
    // One encode call may give several packets, some of them not frame data, so the loop runs
    // until the iterator is exhausted. total stays within size, which keeps size - total from
    // wrapping.
    while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&encoder, &it)) {
      if (p->kind != VPX_CODEC_CX_FRAME_PKT || p->data.frame.sz > size - total) continue;
      std::memcpy(out + total, p->data.frame.buf, p->data.frame.sz);
      total += p->data.frame.sz;
    }
    size = total;
    // A frame for which the encoder put out no data counts as a failure here, unlike in RawH264.
    return total > 0;
  }
  bool Decode(const Bytes& data, unsigned char* out) override {
    if (!vp9) settings::ApplyVp8Postprocessing(&decoder, kWidth, kHeight);
    if (vpx_codec_decode(&decoder, data.data(), static_cast<unsigned>(data.size()), nullptr, 1) != VPX_CODEC_OK)
      return false;
    vpx_codec_iter_t it = nullptr;
    const vpx_image_t* img = vpx_codec_get_frame(&decoder, &it);
    // The image belongs to the decoder, so it is converted before the next decode call. Its
    // strides may exceed the visible width d_w, while the output rows are packed.
    return img && libyuv::I420ToARGB(img->planes[0], img->stride[0], img->planes[1], img->stride[1], img->planes[2],
                                     img->stride[2], out, img->d_w * 4, img->d_w, img->d_h) == 0;
  }
};

// main's lambdas use the result without a null test, so an encoding in kEncodings with
// codecPerMonitor set needs a case here.
std::unique_ptr<RawCodec> MakeRaw(int32_t encoding) {
  switch (encoding) {
    case kelmark::rdc::protocol::JPEG: return std::make_unique<RawJpeg>();
    case kelmark::rdc::protocol::PNG: return std::make_unique<RawPng>();
    case kelmark::rdc::protocol::QOI: return std::make_unique<RawQoi>();
    case kelmark::rdc::protocol::H264: return std::make_unique<RawH264>();
    case kelmark::rdc::protocol::VP8: return std::make_unique<RawVpx>(false);
    case kelmark::rdc::protocol::VP9: return std::make_unique<RawVpx>(true);
  }
  return nullptr;
}

// ---- our codec classes ------------------------------------------------------------------

// Encodes one frame through our codec, acknowledging it at once as a quick viewer would.
bool EncodeOurs(RDCICodec& codec, const Bytes& frame, unsigned char* out, size_t& size) {
  int w = kWidth, h = kHeight;
  if (!codec.Encode(w, h, frame.data(), frame.size(), out, size)) return false;
  codec.OnFrameAck(codec.GetCurrentFrame());
  return true;
}

// The encoded frames every decoder is timed on (from our encoder; the bytes are the same
// as the bare library's with these settings).
const std::vector<Bytes>& Encoded(int32_t encoding) {
  // References into a std::map stay valid when other encodings are added, so callers can keep the
  // returned one. An empty vector means not encoded yet.
  static std::map<int32_t, std::vector<Bytes>> cache;
  auto& frames = cache[encoding];
  if (frames.empty()) {
    // One codec encodes all the frames in order, because a video frame may build on those before
    // it.
    auto codec = CreateRDCCodec(encoding, kFrameRate, kQuality, false);
    Bytes out(kOutputBytes);
    for (const Bytes& f : Frames()) {
      size_t size = out.size();
      // A failed frame is stored as an empty entry, which keeps eight entries, so that RunDecode's
      // index modulo kFrames stays in range.
      if (!EncodeOurs(*codec, f, out.data(), size)) size = 0;
      frames.emplace_back(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
    }
  }
  return frames;
}

using EncodeFn = std::function<bool(const Bytes&, unsigned char*, size_t&)>;
using DecodeFn = std::function<bool(const Bytes&, unsigned char*)>;

constexpr int kWarmUpFrames = 4;

void RunEncode(benchmark::State& state, const EncodeFn& encode) {
  Bytes out(kOutputBytes);
  // Outside the timed loop: the first frames of an encoder set up its state (and a video
  // encoder's first frame is a key frame).
  for (int i = 0; i < kWarmUpFrames; ++i) {
    size_t size = out.size();
    // The result is ignored here; an encoder that keeps failing is reported by the timed loop.
    encode(Frames()[size_t(i) % kFrames], out.data(), size);
  }
  size_t bytes = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    // encode overwrote size with the last frame's length, so the full capacity is restored each
    // time.
    size_t size = out.size();
    if (!encode(Frames()[frames % kFrames], out.data(), size)) {
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      state.SkipWithError("encode failed");
      break;
    }
    bytes += size;
    ++frames;
  }
  // kIsRate divides the count by the elapsed time, which is wall time because the benchmarks are
  // registered with UseRealTime.
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  // Three frames with 600,000 bytes in total give 200,000; with no frames the value is 0 instead
  // of a division by zero.
  state.counters["bytes_per_frame"] = frames ? static_cast<double>(bytes) / static_cast<double>(frames) : 0;
}

void RunDecode(benchmark::State& state, int32_t encoding, const DecodeFn& decode) {
  // Fetched before the timed loop, so that the encoding done on first use is not measured.
  const std::vector<Bytes>& data = Encoded(encoding);
  Bytes out(kImageBytes);
  // A video decoder needs the key frame first; every decoder warms up here, untimed.
  for (int i = 0; i < kFrames; ++i) decode(data[size_t(i)], out.data());
  int64_t frames = 0;
  for (auto _ : state) {
    // After frame 7 the index returns to 0. For a video codec that is the key frame, which needs
    // no earlier picture, so one decoder can replay the sequence for as long as the run lasts.
    if (!decode(data[frames % kFrames], out.data())) {
      state.SkipWithError("decode failed");
      break;
    }
    ++frames;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}


}  // namespace

int main(int argc, char** argv) {
  // Our codecs read their settings: a scratch store, with the quality kept where the bare
  // library calls have it.
  char home[] = "/tmp/vn-bench-codecs-XXXXXX";
  // mkdtemp writes the final name over the X's, so home has to be a writable array. The variable
  // is set before the first Config call below.
  if (::mkdtemp(home)) ::setenv("VN_CONFIG_HOME", home, 1);
  tarvik::Config::SetInt("auto_adjust_quality", 0, tarvik::Platform::IsRoot());

  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& c : kelmark::rdc::protocol::kEncodings) {
    if (!c.codecPerMonitor) continue;
    const std::string name(c.name);
    // Captured by value, since the lambdas run inside RunWithRatios, after this loop has ended.
    const int32_t encoding = c.type;
    benchmark::RegisterBenchmark((name + "/encode/raw").c_str(), [encoding](benchmark::State& s) {
      // Google Benchmark may call this function several times per result, and each call starts
      // with a new codec and its own warm-up.
      auto raw = MakeRaw(encoding);
      RunEncode(s, [&](const Bytes& f, unsigned char* o, size_t& n) { return raw->Encode(f, o, n); });
    })->UseRealTime()->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(false);
    benchmark::RegisterBenchmark((name + "/encode/ours").c_str(), [encoding](benchmark::State& s) {
      auto codec = CreateRDCCodec(encoding, kFrameRate, kQuality, false);
      RunEncode(s, [&](const Bytes& f, unsigned char* o, size_t& n) { return EncodeOurs(*codec, f, o, n); });
    })->UseRealTime()->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(false);
    benchmark::RegisterBenchmark((name + "/decode/raw").c_str(), [encoding](benchmark::State& s) {
      auto raw = MakeRaw(encoding);
      RunDecode(s, encoding, [&](const Bytes& d, unsigned char* o) { return raw->Decode(d, o); });
    })->UseRealTime()->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(false);
    benchmark::RegisterBenchmark((name + "/decode/ours").c_str(), [encoding](benchmark::State& s) {
      auto codec = CreateRDCCodec(encoding, kFrameRate, kQuality, false);
      RunDecode(s, encoding, [&](const Bytes& d, unsigned char* o) {
        return codec->DecodeRect(d.data(), d.size(), o, kImageBytes, kWidth, kHeight);
      });
    })->UseRealTime()->MinTime(0.5)->Repetitions(3)->ReportAggregatesOnly(false);
    // The pairs are looked up by full run name, so this text has to change together with the
    // MinTime, Repetitions and UseRealTime calls above.
    const std::string suffix = "/min_time:0.500/repeats:3/real_time";  // as Google Benchmark names the runs
    // Ours comes first and raw second, in the order of the ratio.
    for (const char* op : {"/encode", "/decode"}) pairs.emplace_back(name + op + "/ours" + suffix, name + op + "/raw" + suffix);
  }
  const int status = vn::bench::RunWithRatios(argc, argv, pairs);
  std::error_code ignored;
  // Removed after the benchmarks have run, as the codecs read their settings from it. With the
  // error_code overload a failed clean-up does not throw and leaves the exit status as it is.
  std::filesystem::remove_all(home, ignored);
  return status;
}
