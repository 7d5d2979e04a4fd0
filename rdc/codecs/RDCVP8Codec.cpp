#include "rdc/codecs/RDCVP8Codec.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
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

}  // namespace

struct RDCVP8Codec::Impl {
  mutable std::mutex mutex;
  int EncodedWidth = 0;
  int EncodedHeight = 0;
  std::unique_ptr<VpxEncoder> encoder;
  vpx_image_t image{};
  bool hasImage = false;
  vpx_codec_ctx_t decoder{};
  vpx_codec_iface_t* decoderInterface = nullptr;
  bool postprocessing = false;
  // Running average ((old + new) / 2) of the decode time; 0 unknown. Library mutex.
  uint64_t averageDecodeUs = 0;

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
  d.EncodedWidth = width;
  d.EncodedHeight = height;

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
  bool fresh;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    fresh = !d.encoder || !d.hasImage || codedWidth != d.EncodedWidth || codedHeight != d.EncodedHeight;
  }
  if (!AdmitVideoFrame(fresh)) return false;

  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.encoder || !d.hasImage || codedWidth != d.EncodedWidth || codedHeight != d.EncodedHeight) {
    if (!Initialize(codedWidth, codedHeight)) {
      d.encoder.reset();
      TLOG.Error("encoder is not initialized");
      return false;
    }
  }
  const uint64_t started = NowUs();
  vpx_image_t& image = d.image;
  if (libyuv::ARGBToI420(source, width * 4, image.planes[VPX_PLANE_Y], image.stride[VPX_PLANE_Y],
                         image.planes[VPX_PLANE_U], image.stride[VPX_PLANE_U], image.planes[VPX_PLANE_V],
                         image.stride[VPX_PLANE_V], codedWidth, codedHeight) != 0) {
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
  if (d.postprocessing) kelmark::rdc::codecs::ApplyVp8Postprocessing(&d.decoder, expectedWidth, expectedHeight);
  if (vpx_codec_decode(&d.decoder, source, size, nullptr, 1) != VPX_CODEC_OK) {
    TLOG.Error("decode failed");
    return false;
  }
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_image_t* image = vpx_codec_get_frame(&d.decoder, &iter)) {
    if (static_cast<uint64_t>(image->d_w) * image->d_h * 4 > outputSize) {
      TLOG.Error("insufficient buffer");
      return false;
    }
    if (expectedWidth && (image->d_w != static_cast<unsigned>(expectedWidth) ||
                          image->d_h != static_cast<unsigned>(expectedHeight))) {
      TLOG.Error("size mismatch: %ux%u in a %dx%d rectangle", image->d_w, image->d_h, expectedWidth, expectedHeight);
      return false;
    }
    if (image->fmt != VPX_IMG_FMT_I420 || image->d_w == 0 || image->d_h == 0) continue;
    const int width = static_cast<int>(image->d_w), height = static_cast<int>(image->d_h);
    if (libyuv::I420ToARGB(image->planes[VPX_PLANE_Y], image->stride[VPX_PLANE_Y], image->planes[VPX_PLANE_U],
                           image->stride[VPX_PLANE_U], image->planes[VPX_PLANE_V], image->stride[VPX_PLANE_V], output,
                           width * 4, width, height) == 0) {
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
  d.EncodedWidth = width;
  d.EncodedHeight = height;

  auto next = std::make_unique<VpxEncoder>();
  vpx_codec_enc_cfg_t& c = next->config;
  if (vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &c, 0) != VPX_CODEC_OK) return false;
  kelmark::rdc::codecs::FillVp9EncoderConfig(c, width, height, Quality.load(),
                                              static_cast<unsigned>(kelmark::rdc::codecs::UsableCores()));

  if (!d.StartEncoder(std::move(next), vpx_codec_vp9_cx(), 0)) return false;
  kelmark::rdc::codecs::ApplyVp9EncoderControls(&d.encoder->context);
  return d.AllocateImage(width, height);
}
