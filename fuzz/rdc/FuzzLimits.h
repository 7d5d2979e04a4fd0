#pragma once
// Reader limits for the fuzz targets: the defaults, or small ones (odd mode byte) so that
// inputs of a few bytes reach every bound.
#include <cstdint>

#include "rdc/protocol/Messages.h"

inline kelmark::rdc::protocol::Limits FuzzLimits(uint8_t mode) {
  kelmark::rdc::protocol::Limits limits;
  if (mode & 1) {
    limits.clipboardText = limits.clipboardImageBytes = limits.pointerImageBytes = 4096;
    limits.fileChunk = limits.fileContent = limits.path = 64;
    limits.settingsMonitors = limits.monitors = 4;
    limits.frameRectPixels = 1024;
    limits.frameRectBytes = 4096;
    limits.frameUpdateBytes = 8192;
  }
  return limits;
}
