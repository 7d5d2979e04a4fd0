#pragma once
// The shared body of the decoder fuzz targets.
//
// Input: byte 0 holds flags (bit 0: decode as a rectangle of an announced size), bytes 1-4
// the announced width and height (16 bits each, little-endian, taken modulo 1024, plus 1),
// then the encoded data: one image for the still-image codecs; for the video codecs a run of
// frames, each preceded by its 16-bit little-endian length, fed to one decoder in order.
#include <cstddef>
#include <cstdint>

namespace vn::fuzz {

// Points the settings store at a scratch folder.
void InitializeCodecFuzzing();
// Decodes the input with a new codec of the encoding (100 to 105).
int FuzzDecoder(int32_t encoding, const uint8_t* data, size_t size);

}  // namespace vn::fuzz
