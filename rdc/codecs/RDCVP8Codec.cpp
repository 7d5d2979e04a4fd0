#include "rdc/codecs/RDCVP8Codec.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hubmodule/shared/common/Core/Logging.h"
#include "rdc/codecs/CodecSettings.h"

namespace {

// An encoder context with the configuration it was made from: the library keeps a pointer
// to that configuration, so both live and move together.
struct VpxEncoder {
  vpx_codec_ctx_t context{};
  vpx_codec_enc_cfg_t config{};
  bool live = false;
  ~VpxEncoder() {
    if (live) vpx_codec_destroy(&context);
  }
};

// The upscaling codes of a VP8 key frame's header (0 none, 1 5/4, 2 5/3, 3 2×), the top
// two bits of its width and height fields; false for an inter frame or a short one.
bool KeyFrameScale(const unsigned char* frame, size_t size, int& x, int& y) {
  if (size < 10 || (frame[0] & 1) != 0 || frame[3] != 0x9d || frame[4] != 0x01 || frame[5] != 0x2a) return false;
  x = frame[7] >> 6;
  y = frame[9] >> 6;
  return true;
}

// The shown length of a coded one under an upscaling code.
int Upscaled(int coded, int code) {
  static constexpr int kNumerator[4] = {1, 5, 5, 2}, kDenominator[4] = {1, 4, 3, 1};
  return static_cast<int>(static_cast<int64_t>(coded) * kNumerator[code & 3] / kDenominator[code & 3]);
}

constexpr int kHalfCode = 3;  // 2×
constexpr uint32_t kMaxHoldSeconds = 60;

}  // namespace

struct RDCVP8Codec::Impl {
  mutable std::mutex mutex;
  // The even picture size the live encoder serves, whether it codes it at half size, and
  // the half-size BGRA copy of the picture it then converts.
  int PictureWidth = 0;
  int PictureHeight = 0;
  bool half = false;
  std::vector<unsigned char> halfPicture;
  // The frames a half-size encoder runs before the full size is tried again; the full-size
  // average that led to the last halving and the half-size average first measured after
  // it (0 unknown): their ratio is what coding the picture whole costs on this machine.
  uint32_t halfHold = 0;
  uint64_t slowFullUs = 0;
  uint64_t halfBaseUs = 0;
  std::unique_ptr<VpxEncoder> encoder;
  vpx_image_t image{};
  bool hasImage = false;
  vpx_codec_ctx_t decoder{};
  vpx_codec_iface_t* decoderInterface = nullptr;
  bool postprocessing = false;
  // Running average ((old + new) / 2) of the decode time; 0 unknown. Library mutex.
  uint64_t averageDecodeUs = 0;
  // The upscaling codes of the stream's last VP8 key frame, and the I420 picture an
  // upscaled one is made in.
  int scaleX = 0, scaleY = 0;
  std::vector<unsigned char> upscaled;

  ~Impl() {
    ReplaceImage();
    encoder.reset();
    if (decoderInterface) vpx_codec_destroy(&decoder);
  }

  void ReplaceImage() {
    if (hasImage) vpx_img_free(&image);
    image = vpx_image_t{};
    hasImage = false;
  }

  // Makes a single-threaded decoder for the interface, with post-processing when asked and
  // the library offers it; the previous decoder is replaced only on success.
  void OpenDecoder(vpx_codec_iface_t* iface, bool postproc) {
    vpx_codec_dec_cfg_t config{};
    config.threads = 1;
    vpx_codec_ctx_t context{};
    bool withPostproc = postproc && vpx_codec_dec_init(&context, iface, &config, VPX_CODEC_USE_POSTPROC) == VPX_CODEC_OK;
    if (!withPostproc && vpx_codec_dec_init(&context, iface, &config, 0) != VPX_CODEC_OK) return;
    if (decoderInterface) vpx_codec_destroy(&decoder);
    decoder = context;
    decoderInterface = iface;
    postprocessing = withPostproc;
  }

  // Opens the encoder for the configuration and keeps it; false leaves no encoder.
  bool StartEncoder(std::unique_ptr<VpxEncoder> next, vpx_codec_iface_t* iface, vpx_codec_flags_t flags) {
    encoder.reset();
    if (vpx_codec_enc_init(&next->context, iface, &next->config, flags) != VPX_CODEC_OK) return false;
    next->live = true;
    encoder = std::move(next);
    return true;
  }

  // Counts one decode's time (library mutex held); post-processing stops once the average
  // exceeds half the frame interval.
  void CountDecodeTime(uint64_t microseconds, int frameRate) {
    averageDecodeUs = averageDecodeUs != 0 ? (averageDecodeUs + microseconds) / 2 : microseconds;
    if (!postprocessing || averageDecodeUs <= 500000u / static_cast<uint64_t>(std::max(frameRate, 1))) return;
    vp8_postproc_cfg_t none{0, 0, 0};
    vpx_codec_control(&decoder, VP8_SET_POSTPROC, &none);
    postprocessing = false;
    TLOG.Debug("decoding takes %llu us per picture: post-processing off", static_cast<unsigned long long>(averageDecodeUs));
  }

  bool AllocateImage(int width, int height) {
    if (!encoder) return false;
    hasImage = vpx_img_alloc(&image, VPX_IMG_FMT_I420, width, height, 1) != nullptr;
    return hasImage;
  }
};

unsigned RDCVP8Codec::MaxQuantizerFor(int quality) {
  return static_cast<unsigned>(std::max(20, static_cast<int>(std::trunc(63 - 0.63 * quality))));
}

unsigned long RDCVP8Codec::FrameDuration(int frameRate) {
  // timebase.den / (frameRate × timebase.num) with the 1/90000 time base of both encoders
  return static_cast<unsigned long>(std::max<int64_t>(1, 90000 / std::max<int64_t>(1, frameRate)));
}

bool RDCVP8Codec::CanHalve(int codedWidth, int codedHeight) {
  return static_cast<int64_t>(codedWidth) * codedHeight > 1920 * 1088 && codedWidth % 4 == 0 && codedHeight % 4 == 0;
}

bool RDCVP8Codec::WantHalfSize(bool half, uint64_t averageUs, uint64_t fullEstimateUs, uint32_t frames,
                               int frameRate, uint32_t holdFrames) {
  const int rate = std::max(frameRate, 1);
  if (frames < static_cast<uint32_t>(rate / 3 + 1) || averageUs == 0 || (half && frames < holdFrames)) return half;
  const uint64_t intervalUs = 1000000u / static_cast<uint64_t>(rate);
  if (!half) return averageUs > intervalUs;
  return fullEstimateUs * 10 >= intervalUs * 6;
}

bool RDCVP8Codec::IsHalfSize() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->encoder && impl_->half;
}

RDCVP8Codec::RDCVP8Codec(int frameRate, int quality) : RDCICodec(frameRate, quality), impl_(new Impl) {
  int minQuality = 10, maxQuality = 100;
  kelmark::rdc::codecs::ReadVideoQualityBounds(minQuality, maxQuality);
  SetQualityBounds(minQuality, maxQuality, minQuality, maxQuality);
  impl_->OpenDecoder(vpx_codec_vp8_dx(), true);
}

RDCVP8Codec::~RDCVP8Codec() = default;

bool RDCVP8Codec::Initialize(int width, int height) {
  Impl& d = *impl_;
  d.ReplaceImage();

  auto next = std::make_unique<VpxEncoder>();
  vpx_codec_enc_cfg_t& c = next->config;
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &c, 0) != VPX_CODEC_OK) return false;
  const int quality = Quality.load();
  kelmark::rdc::codecs::FillVp8EncoderConfig(c, width, height, quality);
  TLOG.Debug("!!! initial bitrate=%d, max_qp=%d", static_cast<int>(c.rc_target_bitrate),
             static_cast<int>(c.rc_max_quantizer));

  if (!d.StartEncoder(std::move(next), vpx_codec_vp8_cx(), kelmark::rdc::codecs::kVp8EncoderFlags)) return false;
  kelmark::rdc::codecs::ApplyVp8EncoderControls(&d.encoder->context, width, height);
  return d.AllocateImage(width, height);
}

bool RDCVP8Codec::Encode(int& width, int& height, const unsigned char* source, size_t sourceSize,
                         unsigned char* output, size_t& outputSize) {
  const int codedWidth = width & ~1, codedHeight = height & ~1;
  if (!source || !output || !CheckSize(codedWidth, codedHeight) || !CheckImage(width, height, sourceSize)) {
    return false;
  }
  Impl& d = *impl_;
  // Only VP8 halves a picture (VP9's header has no upscaling bits), and only while the
  // flow control may adapt the stream.
  const bool halvable = GetEncodingType() == kelmark::rdc::protocol::VP8 && AutoAdjustQuality &&
                        CanHalve(codedWidth, codedHeight);
  bool half, fresh;
  const auto stale = [&] {
    return !d.encoder || !d.hasImage || codedWidth != d.PictureWidth || codedHeight != d.PictureHeight ||
           half != d.half;
  };
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    const uint32_t rate = static_cast<uint32_t>(FrameRate);
    const uint64_t averageUs = AverageEncodeTime();
    const uint32_t frames = GetCurrentFrame();
    if (!halvable) {
      half = false;
    } else if (!d.encoder || codedWidth != d.PictureWidth || codedHeight != d.PictureHeight) {
      // A new picture starts at half size: a first whole-size encoder and key frame of a
      // large picture take seconds on a busy machine. The full size follows once the
      // encoder proves fast enough.
      half = true;
      d.halfHold = 2 * rate;
      d.slowFullUs = d.halfBaseUs = 0;
    } else {
      if (d.half && d.halfBaseUs == 0 && frames >= rate / 3 + 1) d.halfBaseUs = averageUs;
      const double ratio =
          d.halfBaseUs != 0 ? std::max(4.0, static_cast<double>(d.slowFullUs) / static_cast<double>(d.halfBaseUs)) : 4.0;
      half = WantHalfSize(d.half, averageUs, static_cast<uint64_t>(static_cast<double>(averageUs) * ratio), frames,
                          FrameRate, d.halfHold);
      if (half != d.half) {
        TLOG.Debug("picture coded at %s size (%llu us per frame)", half ? "half" : "full",
                   static_cast<unsigned long long>(averageUs));
      }
      if (half && !d.half) {
        // Every halving after a return holds the half size twice as long: a machine busy by
        // turns would otherwise pay a new encoder and key frame back and forth.
        d.halfHold = std::min(2 * d.halfHold, kMaxHoldSeconds * rate);
        d.slowFullUs = averageUs;
        d.halfBaseUs = 0;
      }
    }
    fresh = stale();
  }
  if (!AdmitVideoFrame(fresh)) return false;

  std::lock_guard<std::mutex> lock(d.mutex);
  const int encodedWidth = half ? codedWidth / 2 : codedWidth, encodedHeight = half ? codedHeight / 2 : codedHeight;
  if (stale()) {
    if (!Initialize(encodedWidth, encodedHeight)) {
      d.encoder.reset();
      TLOG.Error("encoder is not initialized");
      return false;
    }
    d.PictureWidth = codedWidth;
    d.PictureHeight = codedHeight;
    d.half = half;
    if (!half) d.halfPicture = {};
  }
  const uint64_t started = NowUs();
  const unsigned char* picture = source;
  int pictureStride = width * 4;
  if (half) {
    d.halfPicture.resize(static_cast<size_t>(encodedWidth) * static_cast<size_t>(encodedHeight) * 4);
    if (libyuv::ARGBScale(source, width * 4, codedWidth, codedHeight, d.halfPicture.data(), encodedWidth * 4,
                          encodedWidth, encodedHeight, libyuv::kFilterBox) != 0) {
      TLOG.Error("encode failed");
      return false;
    }
    picture = d.halfPicture.data();
    pictureStride = encodedWidth * 4;
  }
  vpx_image_t& image = d.image;
  if (libyuv::ARGBToI420(picture, pictureStride, image.planes[VPX_PLANE_Y], image.stride[VPX_PLANE_Y],
                         image.planes[VPX_PLANE_U], image.stride[VPX_PLANE_U], image.planes[VPX_PLANE_V],
                         image.stride[VPX_PLANE_V], encodedWidth, encodedHeight) != 0) {
    TLOG.Error("encode failed");
    return false;
  }
  const unsigned long duration = FrameDuration(FrameRate);
  const vpx_codec_pts_t pts = static_cast<vpx_codec_pts_t>(GetCurrentFrame()) * static_cast<vpx_codec_pts_t>(duration);
  vpx_codec_ctx_t* e = &d.encoder->context;
  const vpx_enc_frame_flags_t flags = KeyFrameRequested() ? VPX_EFLAG_FORCE_KF : 0;
  if (vpx_codec_encode(e, &image, pts, duration, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) {
    TLOG.Error("encode failed");
    return false;
  }
  // In output-partition mode one frame arrives as several packets: join them.
  size_t total = 0;
  bool fits = true, key = false;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(e, &iter)) {
    if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    key = key || (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
    const size_t size = packet->data.frame.sz;
    if (fits && size <= outputSize - total) {
      std::memcpy(output + total, packet->data.frame.buf, size);
    } else {
      fits = false;
    }
    total += size;
  }
  if (!fits) {
    TLOG.Error("insufficient buffer");
    return false;
  }
  // A halved stream's key frames tell the decoder to show the picture at twice the size.
  if (key && d.half && total >= 10) {
    output[7] = static_cast<unsigned char>(output[7] | (kHalfCode << 6));
    output[9] = static_cast<unsigned char>(output[9] | (kHalfCode << 6));
  }
  outputSize = total;
  AddEncodedBytes(total);
  OnEncodeTime(NowUs() - started, key);
  if (key) KeyFrameEncoded();
  if (total == 0) {
    TLOG.Error("encode failed");
    return false;
  }
  width = codedWidth;
  height = codedHeight;
  return true;
}

bool RDCVP8Codec::AdjustQuality(double factor) {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.mutex);
  const int next = kelmark::rdc::codecs::ScaleVideoQuality(Quality.load(), factor, MinQuality, MaxQuality);
  if (next == Quality.load()) return false;
  Quality = next;
  if (!d.encoder) return false;
  vpx_codec_enc_cfg_t& config = d.encoder->config;
  const unsigned bitrate = TargetBitrateFor(next);
  const unsigned maxQuantizer = MaxQuantizerFor(next);
  if (config.rc_target_bitrate == bitrate && config.rc_max_quantizer == maxQuantizer) return false;
  const vpx_codec_enc_cfg_t previous = config;
  config.rc_target_bitrate = bitrate;
  config.rc_max_quantizer = maxQuantizer;
  if (vpx_codec_enc_config_set(&d.encoder->context, &config) != VPX_CODEC_OK) {
    config = previous;
    return false;
  }
  TLOG.Debug("rc_target_bitrate=%u, rc_max_quantizer=%u", bitrate, maxQuantizer);
  return true;
}

bool RDCVP8Codec::GetRateSettings(unsigned& targetBitrate, unsigned& maxQuantizer) const {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.encoder) return false;
  targetBitrate = d.encoder->config.rc_target_bitrate;
  maxQuantizer = d.encoder->config.rc_max_quantizer;
  return true;
}

void RDCVP8Codec::OnDecodeTime(uint64_t microseconds) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->CountDecodeTime(microseconds, FrameRate);
}

bool RDCVP8Codec::IsPostprocessing() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->postprocessing;
}

bool RDCVP8Codec::DecodeFrame(const unsigned char* source, size_t sourceSize, unsigned char* output,
                              size_t outputSize, int expectedWidth, int expectedHeight) {
  if (!source || !output) {
    TLOG.Error("invalid parameter");
    return false;
  }
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.decoderInterface) {
    TLOG.Error("decoder is not initialized");
    return false;
  }
  if (sourceSize == 0 || sourceSize > UINT_MAX) {
    TLOG.Error("decode failed");
    return false;
  }
  const auto size = static_cast<unsigned int>(sourceSize);
  // Key frames (and VP9 intra-only frames) announce their size: refuse one the output
  // cannot hold before the decoder allocates its buffers for it.
  vpx_codec_stream_info_t info{};
  info.sz = sizeof info;
  if (vpx_codec_peek_stream_info(d.decoderInterface, source, size, &info) == VPX_CODEC_OK &&
      static_cast<uint64_t>(info.w) * info.h * 4 > outputSize) {
    TLOG.Error("insufficient buffer");
    return false;
  }
  const uint64_t started = NowUs();
  // Timed for every picture that reached the library, whatever the outcome.
  struct Timer {
    RDCVP8Codec::Impl& d;
    int frameRate;
    uint64_t started;
    ~Timer() { d.CountDecodeTime(NowUs() - started, frameRate); }
  } timer{d, FrameRate, started};
  if (d.decoderInterface == vpx_codec_vp8_dx()) KeyFrameScale(source, sourceSize, d.scaleX, d.scaleY);
  if (d.postprocessing) kelmark::rdc::codecs::ApplyVp8Postprocessing(&d.decoder, expectedWidth, expectedHeight);
  if (vpx_codec_decode(&d.decoder, source, size, nullptr, 1) != VPX_CODEC_OK) {
    TLOG.Error("decode failed");
    return false;
  }
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_image_t* image = vpx_codec_get_frame(&d.decoder, &iter)) {
    // The picture is shown at the size its key frame's upscaling codes give.
    const int codedWidth = static_cast<int>(image->d_w), codedHeight = static_cast<int>(image->d_h);
    const int width = Upscaled(codedWidth, d.scaleX), height = Upscaled(codedHeight, d.scaleY);
    if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4 > outputSize) {
      TLOG.Error("insufficient buffer");
      return false;
    }
    if (expectedWidth && (width != expectedWidth || height != expectedHeight)) {
      TLOG.Error("size mismatch: %dx%d in a %dx%d rectangle", width, height, expectedWidth, expectedHeight);
      return false;
    }
    if (image->fmt != VPX_IMG_FMT_I420 || codedWidth == 0 || codedHeight == 0) continue;
    const unsigned char* planes[3] = {image->planes[VPX_PLANE_Y], image->planes[VPX_PLANE_U],
                                      image->planes[VPX_PLANE_V]};
    int strides[3] = {image->stride[VPX_PLANE_Y], image->stride[VPX_PLANE_U], image->stride[VPX_PLANE_V]};
    if (width != codedWidth || height != codedHeight) {
      const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
      const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
      const size_t chroma = static_cast<size_t>(chromaWidth) * static_cast<size_t>(chromaHeight);
      d.upscaled.resize(luma + 2 * chroma);
      unsigned char* y = d.upscaled.data();
      unsigned char* u = y + luma;
      unsigned char* v = u + chroma;
      if (libyuv::I420Scale(planes[0], strides[0], planes[1], strides[1], planes[2], strides[2], codedWidth,
                            codedHeight, y, width, u, chromaWidth, v, chromaWidth, width, height,
                            libyuv::kFilterBilinear) != 0)
        break;
      planes[0] = y;
      planes[1] = u;
      planes[2] = v;
      strides[0] = width;
      strides[1] = strides[2] = chromaWidth;
    }
    if (libyuv::I420ToARGB(planes[0], strides[0], planes[1], strides[1], planes[2], strides[2], output, width * 4,
                           width, height) == 0) {
      return true;
    }
  }
  TLOG.Error("decode failed");
  return false;
}

RDCVP9Codec::RDCVP9Codec(int frameRate, int quality) : RDCVP8Codec(frameRate, quality) {
  // Without post-processing: libvpx 1.12's VP9 deblocking filter writes past its row
  // buffer for widths that are not a multiple of 16 (1366, for one).
  impl_->OpenDecoder(vpx_codec_vp9_dx(), false);
}

RDCVP9Codec::~RDCVP9Codec() = default;

bool RDCVP9Codec::Initialize(int width, int height) {
  Impl& d = *impl_;
  d.ReplaceImage();
  width &= ~1;
  height &= ~1;

  auto next = std::make_unique<VpxEncoder>();
  vpx_codec_enc_cfg_t& c = next->config;
  if (vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &c, 0) != VPX_CODEC_OK) return false;
  kelmark::rdc::codecs::FillVp9EncoderConfig(c, width, height, Quality.load(),
                                              static_cast<unsigned>(kelmark::rdc::codecs::UsableCores()));

  if (!d.StartEncoder(std::move(next), vpx_codec_vp9_cx(), 0)) return false;
  kelmark::rdc::codecs::ApplyVp9EncoderControls(&d.encoder->context);
  return d.AllocateImage(width, height);
}
