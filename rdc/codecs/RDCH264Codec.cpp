/*
 * Encodes BGRA images to H.264 and decodes them back, with I420 planes as the step between. Encode
 * settles the coded size, asks the base class's flow control for admission, builds an encoder
 * through Initialize if none fits, converts, encodes and copies the layers out. AdjustQuality
 * retunes the live encoder and leaves a flag that the next encode turns into a key frame. One
 * mutex in Impl guards the encoder, decoder and planes; it must be free while flow control runs,
 * because that may call AdjustQuality, which locks it.
 */
#include "rdc/codecs/RDCH264Codec.h"

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hubmodule/shared/common/Core/Logging.h"
#include "rdc/codecs/CodecSettings.h"

// EncodedWidth and EncodedHeight are the rounded size that the encoder and the three planes were
// made for; Encode compares against them to decide on a rebuild. ForceKeyFrame is set by
// AdjustQuality and used up by the next encode.
struct RDCH264Codec::Impl {
  std::mutex mutex;
  int EncodedWidth = 0;
  int EncodedHeight = 0;
  std::shared_ptr<ISVCEncoder> encoder;
  ISVCDecoder* decoder = nullptr;
  bool ForceKeyFrame = false;
  std::vector<unsigned char> y, u, v;

  // The encoder cleans up through its own deleter, but the decoder is a raw pointer and is
  // released here. It is null if its creation failed.
  ~Impl() {
    encoder.reset();
    if (decoder) {
      decoder->Uninitialize();
      WelsDestroyDecoder(decoder);
    }
  }
};

namespace {

// The library's own messages go to our log instead of the standard error stream.
void OnLibraryTrace(void*, int, const char* message) { TLOG.Debug("openh264: %s", message); }
// The trace option takes the address of a function pointer, not the function itself, so the
// callback needs an object that has an address.
const WelsTraceCallback kTraceCallback = &OnLibraryTrace;

}  // namespace

// Higher quality gives a lower QP ceiling: 50 gives 51 - 25.5 = 25.5, cut to 25, and 10 gives 45.
// The floor of 10 applies at the top end and keeps the minimum QP that AdjustQuality derives
// (ceiling - 9) at 1 or more.
int RDCH264Codec::MaxQpFor(int quality) {
  return std::max(10, static_cast<int>(std::trunc(51 - 0.51 * quality)));
}

RDCH264Codec::RDCH264Codec(int frameRate, int quality) : RDCICodec(frameRate, quality), impl_(new Impl) {
  int minQuality = 10, maxQuality = 100;
  kelmark::rdc::codecs::ReadVideoQualityBounds(minQuality, maxQuality);
  SetQualityBounds(minQuality, maxQuality, minQuality, maxQuality);

  ISVCDecoder* decoder = nullptr;
  // Without a decoder the object can still encode; DecodeFrame tests for the null pointer.
  if (WelsCreateDecoder(&decoder) != 0 || !decoder) return;
  decoder->SetOption(DECODER_OPTION_TRACE_CALLBACK, const_cast<WelsTraceCallback*>(&kTraceCallback));
  SDecodingParam param;
  kelmark::rdc::codecs::FillH264DecoderParams(param);
  decoder->Initialize(&param);
  impl_->decoder = decoder;
}

RDCH264Codec::~RDCH264Codec() = default;

// Called with the library mutex held.
bool RDCH264Codec::Initialize(int width, int height) {
  Impl& d = *impl_;
  // The old encoder goes first, so a failure further down leaves none, and the next Encode tries
  // to build one again.
  d.encoder.reset();
  d.EncodedWidth = width;
  d.EncodedHeight = height;
  // Widened before multiplying, so the product is not computed in int. Both sides are multiples of
  // 4, so the chroma planes are exactly a quarter: 1920 × 1080 gives 2073600 luma bytes and 518400
  // for each chroma plane.
  const size_t lumaSize = static_cast<size_t>(width) * height;
  d.y.assign(lumaSize, 0);
  d.u.assign(lumaSize / 4, 0);
  d.v.assign(lumaSize / 4, 0);

  ISVCEncoder* raw = nullptr;
  if (WelsCreateSVCEncoder(&raw) != 0 || !raw) return false;
  // The deleter owns the encoder from here on, so the early returns below release it too.
  std::shared_ptr<ISVCEncoder> encoder(raw, [](ISVCEncoder* e) {
    e->Uninitialize();
    WelsDestroySVCEncoder(e);
  });

  encoder->SetOption(ENCODER_OPTION_TRACE_CALLBACK, const_cast<WelsTraceCallback*>(&kTraceCallback));
  // Read at build time, so a level that AdjustQuality stored while there was no encoder takes
  // effect here.
  const int quality = Quality.load();
  SEncParamExt param;
  std::memset(&param, 0, sizeof param);
  encoder->GetDefaultParams(&param);
  kelmark::rdc::codecs::FillH264EncoderParams(param, width, height, quality, kelmark::rdc::codecs::H264EncoderThreads(width, height));

  TLOG.Debug("!!! iTargetBitrate=%d, iMaxQp=%d", param.iTargetBitrate, param.iMaxQp);
  if (encoder->InitializeExt(&param) != 0) return false;
  int format = videoFormatI420;
  if (encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format) != 0) return false;
  d.encoder = std::move(encoder);
  d.ForceKeyFrame = false;
  return true;
}

bool RDCH264Codec::Encode(int& width, int& height, const unsigned char* source, size_t sourceSize,
                          unsigned char* output, size_t& outputSize) {
  // Clearing the low two bits rounds down: 1366 × 768 is coded as 1364 × 768. A side below 4
  // becomes 0 and is refused by CheckSize.
  const int codedWidth = width & ~3, codedHeight = height & ~3;
  if (!source || !output || !CheckSize(codedWidth, codedHeight) || !CheckImage(width, height, sourceSize)) {
    return false;
  }
  Impl& d = *impl_;
  bool fresh;
  {
    // The lock covers just this look at the encoder. Holding it across AdmitVideoFrame would
    // deadlock when flow control calls AdjustQuality, so the test is repeated under the second
    // lock.
    std::lock_guard<std::mutex> lock(d.mutex);
    fresh = !d.encoder || codedWidth != d.EncodedWidth || codedHeight != d.EncodedHeight;
  }
  if (!AdmitVideoFrame(fresh)) return false;

  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.encoder || codedWidth != d.EncodedWidth || codedHeight != d.EncodedHeight) {
    if (!Initialize(codedWidth, codedHeight)) {
      d.encoder.reset();
      TLOG.Error("encoder is not initialized");
      return false;
    }
  }
  const uint64_t started = NowUs();
  const int chromaStride = codedWidth / 2;
  // The source stride uses the full width while only the coded size is converted, so up to three
  // columns at the right and three rows at the bottom are left out.
  if (libyuv::ARGBToI420(source, width * 4, d.y.data(), codedWidth, d.u.data(), chromaStride, d.v.data(),
                         chromaStride, codedWidth, codedHeight) != 0) {
    TLOG.Error("encode failed");
    return false;
  }
  SSourcePicture picture;
  std::memset(&picture, 0, sizeof picture);
  picture.iColorFormat = videoFormatI420;
  picture.iStride[0] = codedWidth;
  picture.iStride[1] = picture.iStride[2] = chromaStride;
  picture.pData[0] = d.y.data();
  picture.pData[1] = d.u.data();
  picture.pData[2] = d.v.data();
  picture.iPicWidth = codedWidth;
  picture.iPicHeight = codedHeight;
  // Milliseconds derived from the frame number, not a clock: at 30 frames per second, frame 30 is
  // stamped 1000. Frames dropped by flow control take up no time.
  picture.uiTimeStamp = static_cast<uint32_t>(GetCurrentFrame() * 1000u / static_cast<uint32_t>(FrameRate));
  // The viewer's request stays set until an IDR frame has actually come out, so a failing
  // EncodeFrame does not lose it.
  if (d.ForceKeyFrame || KeyFrameRequested()) {
    d.encoder->ForceIntraFrame(true, -1);
    d.ForceKeyFrame = false;
  }
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  if (d.encoder->EncodeFrame(&picture, &info) != 0 || info.iFrameSizeInBytes < 0) {
    TLOG.Error("encode failed");
    return false;
  }
  // Kept aside because outputSize is rewritten below with the number of bytes produced.
  const size_t capacity = outputSize;
  if (capacity < static_cast<size_t>(info.iFrameSizeInBytes)) {
    TLOG.Error("insufficient buffer");
    return false;
  }
  outputSize = 0;
  if (info.eFrameType == videoFrameTypeSkip) {
    TLOG.Error("encode failed");
    return false;
  }
  size_t total = 0;
  for (int i = 0; i < info.iLayerNum && i < MAX_LAYER_NUM_OF_FRAME; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    size_t layerSize = 0;
    // A layer carries no total of its own; its size is the sum of its NAL lengths. Since total
    // never exceeds capacity, the subtraction in the next check cannot wrap.
    for (int n = 0; n < layer.iNalCount; ++n) layerSize += static_cast<size_t>(std::max(0, layer.pNalLengthInByte[n]));
    if (layerSize > capacity - total) {
      TLOG.Error("insufficient buffer");
      return false;
    }
    std::memcpy(output + total, layer.pBsBuf, layerSize);
    total += layerSize;
    outputSize = total;
  }
  AddEncodedBytes(total);
  const bool key = info.eFrameType == videoFrameTypeIDR;
  OnEncodeTime(NowUs() - started, key || info.eFrameType == videoFrameTypeI);
  if (key) KeyFrameEncoded();
  if (total != static_cast<size_t>(info.iFrameSizeInBytes)) {
    TLOG.Error("encode failed");
    return false;
  }
  width = codedWidth;
  height = codedHeight;
  return true;
}

// Changes the live encoder without rebuilding it. A cut by 0.8 from level 50 gives 40, hence
// 8000000 bit/s, a QP ceiling of 30 and a minimum of 21. The level is stored even when false is
// returned for want of an encoder.
bool RDCH264Codec::AdjustQuality(double factor) {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.mutex);
  const int next = kelmark::rdc::codecs::ScaleVideoQuality(Quality.load(), factor, MinQuality, MaxQuality);
  if (next == Quality.load()) return false;
  Quality = next;
  if (!d.encoder) return false;
  SEncParamExt param;
  std::memset(&param, 0, sizeof param);
  if (d.encoder->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &param) != 0) return false;
  const int bitrate = TargetBitrateFor(next);
  const int maxQp = MaxQpFor(next);
  if (param.iTargetBitrate == bitrate && param.iMaxQp == maxQp) return false;
  param.iTargetBitrate = bitrate;
  param.iMaxQp = maxQp;
  param.iMinQp = maxQp - 9;
  // The spatial layer has its own QP and bitrate fields, which must move together with the overall
  // ones.
  param.sSpatialLayers[0].iDLayerQp = maxQp - 9;
  param.sSpatialLayers[0].iSpatialBitrate = bitrate;
  if (d.encoder->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &param) != 0) return false;
  TLOG.Debug("iTargetBitrate=%d, iMaxQp=%d", bitrate, maxQp);
  d.ForceKeyFrame = true;
  return true;
}

// Asks the library for the values in force instead of deriving them from Quality. The outputs are
// left untouched on failure.
bool RDCH264Codec::GetRateSettings(int& targetBitrate, int& maxQp) const {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.encoder) return false;
  SEncParamExt param;
  std::memset(&param, 0, sizeof param);
  if (d.encoder->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &param) != 0) return false;
  targetBitrate = param.iTargetBitrate;
  maxQp = param.iMaxQp;
  return true;
}

bool RDCH264Codec::DecodeFrame(const unsigned char* source, size_t sourceSize, unsigned char* output,
                               size_t outputSize, int expectedWidth, int expectedHeight) {
  if (!source || !output) {
    TLOG.Error("invalid parameter");
    return false;
  }
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.decoder) {
    TLOG.Error("decoder is not initialized");
    return false;
  }
  if (sourceSize == 0 || sourceSize > static_cast<size_t>(INT_MAX)) {
    TLOG.Error("decode failed");
    return false;
  }
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info;
  std::memset(&info, 0, sizeof info);
  // The planes point into memory owned by the decoder, so the conversion below must finish before
  // the lock is released.
  const DECODING_STATE state = d.decoder->DecodeFrameNoDelay(source, static_cast<int>(sourceSize), planes, &info);
  const SSysMEMBuffer& picture = info.UsrData.sSystemBuffer;
  // Computed in 64 bits; stays 0 when no picture came out, which passes the capacity check and is
  // then refused as a failed decode.
  const uint64_t needed = picture.iWidth > 0 && picture.iHeight > 0
                              ? static_cast<uint64_t>(picture.iWidth) * static_cast<uint64_t>(picture.iHeight) * 4
                              : 0;
  if (outputSize < needed) {
    TLOG.Error("insufficient buffer");
    return false;
  }
  if (state != dsErrorFree || info.iBufferStatus == 0 || needed == 0 || !planes[0] || !planes[1] || !planes[2]) {
    TLOG.Error("decode failed");
    return false;
  }
  // A zero expectedWidth means the caller came through Decode and announced no size.
  if (expectedWidth && (picture.iWidth != expectedWidth || picture.iHeight != expectedHeight)) {
    TLOG.Error("size mismatch: %dx%d in a %dx%d rectangle", picture.iWidth, picture.iHeight, expectedWidth,
               expectedHeight);
    return false;
  }
  // Both chroma planes share one stride, so index 1 serves for U and V.
  if (libyuv::I420ToARGB(planes[0], picture.iStride[0], planes[1], picture.iStride[1], planes[2], picture.iStride[1],
                         output, picture.iWidth * 4, picture.iWidth, picture.iHeight) != 0) {
    TLOG.Error("decode failed");
    return false;
  }
  return true;
}
