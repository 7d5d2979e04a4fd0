#include "rdc/codecs/CodecSettings.h"

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>

#include <sched.h>

#include "rdc/codecs/RDCH264Codec.h"
#include "rdc/codecs/RDCVP8Codec.h"

namespace kelmark::rdc::codecs {

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int H264EncoderThreads(int width, int height) {
  const int threads = UsableCores();
  if (threads >= 6 && !IsLargePicture(width, height)) return (threads + 1) / 2;
  return threads;
}

void FillH264EncoderParams(SEncParamExt& param, int width, int height, int quality, int threads) {
  // The screen-content mode prepares a block-feature search over the whole frame on one
  // thread before the slices are encoded (60 of a 3840 × 2160 frame's 100 ms; 16 ms of a
  // 1920 × 1080 frame against 8 as camera video, and 65-85 ms against 14-25 under a load
  // of two busy processes per core, too slow for 30 frames a second): pictures of
  // 1920 × 1080 and more are coded as camera video, whose motion search runs within the
  // slices, side by side.
  param.iUsageType = IsFullHdOrMore(width, height) ? CAMERA_VIDEO_REAL_TIME : SCREEN_CONTENT_REAL_TIME;
  param.iPicWidth = width;
  param.iPicHeight = height;
  param.iRCMode = RC_OFF_MODE;
  param.iTargetBitrate = RDCH264Codec::TargetBitrateFor(quality);
  param.iMaxBitrate = 0;
  param.fMaxFrameRate = 30.0f;
  param.iMaxQp = RDCH264Codec::MaxQpFor(quality);
  param.iMinQp = param.iMaxQp - 9;
  param.iMultipleThreadIdc = static_cast<unsigned short>(threads);
  param.iComplexityMode = LOW_COMPLEXITY;
  param.iNumRefFrame = 1;
  param.uiIntraPeriod = 0;
  param.iEntropyCodingModeFlag = 1;
  param.iPaddingFlag = 0;
  param.uiMaxNalSize = 0;
  param.bSimulcastAVC = false;
  param.bEnableFrameSkip = false;
  param.bEnableLongTermReference = false;
  param.bEnableDenoise = false;
  param.bEnableBackgroundDetection = false;
  param.iTemporalLayerNum = 1;
  param.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = param.sSpatialLayers[0];
  layer.iVideoWidth = width;
  layer.iVideoHeight = height;
  layer.fFrameRate = 30.0f;
  layer.iSpatialBitrate = param.iTargetBitrate;
  layer.uiProfileIdc = PRO_BASELINE;
  layer.iDLayerQp = param.iMaxQp - 9;
  // The encoder's threads work on slices of one frame side by side: with one slice a frame
  // takes one thread (a 3840 × 2160 frame 100 ms), so a picture of 1920 × 1080 or more is
  // cut into two slices per thread (uneven slices, like a moving window in one of them,
  // then still spread over the threads).
  const bool sliced = threads > 1 && IsFullHdOrMore(width, height);
  layer.sSliceArgument.uiSliceMode = sliced ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = sliced ? static_cast<unsigned>(std::min(2 * threads, 32)) : 1;
  layer.sSliceArgument.uiSliceSizeConstraint = 0;
}

void FillH264DecoderParams(SDecodingParam& param) {
  std::memset(&param, 0, sizeof param);
  param.pFileNameRestructed = nullptr;
  param.uiCpuLoad = 0;
  param.uiTargetDqLayer = 0;
  param.eEcActiveIdc = ERROR_CON_DISABLE;
  param.bParseOnly = false;
  param.sVideoProperty.size = sizeof param.sVideoProperty;
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
}

namespace {
// What both libvpx encoders share: one pass, constant bit rate, no look-ahead, automatic
// key frames at most 3000 frames apart, a 1/90000 time base.
void FillVpxCommon(vpx_codec_enc_cfg_t& c, int width, int height) {
  c.g_w = static_cast<unsigned>(width);
  c.g_h = static_cast<unsigned>(height);
  c.g_timebase = {1, 90000};
  c.g_pass = VPX_RC_ONE_PASS;
  c.g_lag_in_frames = 0;
  c.rc_end_usage = VPX_CBR;
  c.rc_min_quantizer = 2;
  c.rc_buf_sz = 6000;
  c.rc_buf_initial_sz = 4000;
  c.rc_buf_optimal_sz = 5000;
  c.kf_mode = VPX_KF_AUTO;
  c.kf_max_dist = 3000;
}
}  // namespace

void FillVp8EncoderConfig(vpx_codec_enc_cfg_t& c, int width, int height, int quality) {
  FillVpxCommon(c, width, height);
  // libvpx's VP8 encoder threads wait for each other's macroblock rows by spinning: on a
  // machine with more busy threads than cores a waiting thread burns the time slice its
  // partner needs, and a 1080p frame took 0.5 s instead of 9 ms with two threads under a
  // load of two busy processes per core (0.08 s with one). A 3840 × 2160 frame with two
  // threads took 35 ms on idle cores and 450 ms beside one compile job per core: one
  // thread at every size, and larger pictures take the encoder's fastest speed instead
  // (ApplyVp8EncoderControls).
  c.g_threads = 1;
  c.g_error_resilient = 0;
  c.rc_target_bitrate = RDCVP8Codec::TargetBitrateFor(quality);
  c.rc_max_quantizer = RDCVP8Codec::MaxQuantizerFor(quality);
  c.rc_undershoot_pct = 100;
  c.rc_overshoot_pct = 15;
}

void FillVp9EncoderConfig(vpx_codec_enc_cfg_t& c, int width, int height, int quality, unsigned threads) {
  FillVpxCommon(c, width, height);
  c.g_threads = threads;
  c.rc_target_bitrate = static_cast<unsigned>(quality) * 100u;
  c.rc_max_quantizer = 52;
  c.rc_undershoot_pct = 50;
  c.rc_overshoot_pct = 50;
}

bool IsLargePicture(int width, int height) { return static_cast<int64_t>(width) * height > 2560 * 1440; }

bool IsFullHdOrMore(int width, int height) { return static_cast<int64_t>(width) * height >= 1920 * 1080; }

void ApplyVp8EncoderControls(vpx_codec_ctx_t* e, int width, int height) {
  vpx_codec_control(e, VP8E_SET_STATIC_THRESHOLD, 300u);
  vpx_codec_control(e, VP8E_SET_CPUUSED, IsLargePicture(width, height) ? -16 : -6);
  vpx_codec_control(e, VP8E_SET_NOISE_SENSITIVITY, 0u);
  vpx_codec_control(e, VP8E_SET_SCREEN_CONTENT_MODE, 2u);
  vpx_codec_control(e, VP8E_SET_MAX_INTRA_BITRATE_PCT, 100u);
  vpx_codec_control(e, VP8E_SET_TOKEN_PARTITIONS, static_cast<int>(VP8_ONE_TOKENPARTITION));
}

void ApplyVp9EncoderControls(vpx_codec_ctx_t* e) {
  vpx_codec_control(e, VP8E_SET_STATIC_THRESHOLD, 1u);
  vpx_codec_control(e, VP8E_SET_CPUUSED, 8);
  vpx_codec_control(e, VP8E_SET_MAX_INTRA_BITRATE_PCT, 100u);
  vpx_codec_control(e, VP9E_SET_NOISE_SENSITIVITY, 0u);
  vpx_codec_control(e, VP9E_SET_TILE_COLUMNS, 4);
  vpx_codec_control(e, VP9E_SET_TILE_ROWS, 2);
  vpx_codec_control(e, VP9E_SET_TUNE_CONTENT, static_cast<int>(VP9E_CONTENT_SCREEN));
  vpx_codec_control(e, VP9E_SET_AQ_MODE, 3u);
  vpx_codec_control(e, VP9E_SET_ROW_MT, 1u);
}

void ApplyVp8Postprocessing(vpx_codec_ctx_t* decoder, int width, int height) {
  // Post-processing a 3840 × 2160 picture costs more than decoding it (70 ms against 30 on
  // one core): pictures that large are shown as decoded.
  vp8_postproc_cfg_t postproc{VP8_DEBLOCK | VP8_DEMACROBLOCK | VP8_MFQE, 3, 0};
  if (IsLargePicture(width, height)) postproc = {0, 0, 0};
  vpx_codec_control(decoder, VP8_SET_POSTPROC, &postproc);
}

}  // namespace kelmark::rdc::codecs
