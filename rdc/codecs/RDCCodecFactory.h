#pragma once
// Makes the codec of an encoding with a connection's frame rate and quality (the grayscale
// flag matters to JPEG only). An empty pointer for the raw encoding and unknown numbers.
#include <cstdint>
#include <memory>

#include "rdc/codecs/RDCICodec.h"

std::shared_ptr<RDCICodec> CreateRDCCodec(int32_t encoding, int frameRate, int quality, bool grayscale);
