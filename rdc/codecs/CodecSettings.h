#pragma once
// The library settings of the video codecs, stated once: the codecs use them, and so do
// the benchmarks that measure the bare library calls against the codec classes.
// Internal to the codecs (it pulls in the OpenH264 and libvpx headers).
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>
#include <wels/codec_api.h>

namespace kelmark::rdc::codecs {

// The cores this process may run on (its CPU affinity), at least 1: what the encoders'
// threads are counted against.
int UsableCores();
// The number of H.264 encoder threads: all usable cores, or half of them (rounded up)
// for sizes up to 2560 × 1440 on machines with at least six.
int H264EncoderThreads(int width, int height);
// OpenH264 encoder parameters for a size (multiples of 4) and a quality level; `threads` is
// the number of encoder threads.
void FillH264EncoderParams(SEncParamExt& param, int width, int height, int quality, int threads);
// OpenH264 decoder parameters: AVC stream, no error concealment.
void FillH264DecoderParams(SDecodingParam& param);

// libvpx encoder configurations for an even size and a quality level (the configuration
// must come from vpx_codec_enc_config_default of the same interface).
void FillVp8EncoderConfig(vpx_codec_enc_cfg_t& config, int width, int height, int quality);
void FillVp9EncoderConfig(vpx_codec_enc_cfg_t& config, int width, int height, int quality, unsigned threads);
// Pictures above 2560 × 1440 pixels: the codecs trade some quality for speed on them.
bool IsLargePicture(int width, int height);
// Pictures of 1920 × 1080 pixels or more: H.264 codes them as camera video, in slices.
bool IsFullHdOrMore(int width, int height);
// The start-up flags and the controls set on a new encoder (VP8: of that size).
constexpr vpx_codec_flags_t kVp8EncoderFlags = 0xA0000;  // output partitions and the further bit streams have used
void ApplyVp8EncoderControls(vpx_codec_ctx_t* encoder, int width, int height);
void ApplyVp9EncoderControls(vpx_codec_ctx_t* encoder);
// The post-processing set before every VP8 decode of a picture of that size (0 × 0: not
// known, post-processed); none for large pictures.
void ApplyVp8Postprocessing(vpx_codec_ctx_t* decoder, int width, int height);

}  // namespace kelmark::rdc::codecs
