#pragma once
// Messages that the readers must refuse, per direction: every announced length beyond its
// bound and every set of sizes that contradict each other. Shared by the reader tests and
// the connection tests (where a refusal must close the connection).
#include <cstdint>
#include <vector>

#include "tests/rdc/protocol/WireBytes.h"

namespace vn::test {

struct Refusal {
  const char* name;
  Bytes wire;
};

// One rectangle header: monitor, x, y, w, h, bpp, encoding, frame 0, data length.
inline Bytes Rect(uint32_t mon, uint16_t x, uint16_t y, uint16_t w, uint16_t h, uint8_t bpp, uint32_t enc,
                  uint32_t len) {
  Bytes r(28, 0);
  auto put = [&r](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) r[at + i] = uint8_t(v >> (8 * i));
  };
  put(0, mon, 4);
  put(4, x, 2);
  put(6, y, 2);
  put(8, w, 2);
  put(10, h, 2);
  put(12, bpp, 1);
  put(16, enc, 4);
  put(24, len, 4);
  return r;
}

// One monitor record of w x h (148 bytes: id 1, index 0, at 0,0, 96 dpi, no name).
inline Bytes MonitorRecord(uint16_t w, uint16_t h) {
  Bytes r(148, 0);
  r[0] = 1;
  r[12] = uint8_t(w), r[13] = uint8_t(w >> 8);
  r[14] = uint8_t(h), r[15] = uint8_t(h >> 8);
  r[16] = 96;
  return r;
}

// The messages both directions share (type numbers are the same both ways), and the
// clipboard messages (text 3 / picture 4 from the host, text 6 / picture 7 from the viewer).
inline std::vector<Refusal> CommonRefusals(uint8_t imageType) {
  const Bytes t{imageType};
  return {
      {"FileHeader path over 4096", H("08 000000 01000000 01100000") + S("x")},
      {"FileChunk of 2 GiB", H("09 000000 01000000 ffffff7f")},
      {"FileChunk just over 1 MiB", H("09 000000 01000000 01001000")},
      {"Settings with 65534 monitors", H("0a 0a 0a 46 00 00 64 00 feff 0000")},
      {"FileStream path over 4096", H("0c 00 0000 01000000 00000000 00000000 ffffffff")},
      {"FileContent over 1 MiB", H("0f 000000 01000000 00000000 00000000 00000000 01001000")},
      {"clipboard image data over 256 MiB", t + H("000000 0100 0100 04 000000 64000000 01000010")},
      {"raw clipboard image shorter than width x height x 4", t + H("000000 0200 0200 04 000000 00000000 0f000000")},
      {"raw clipboard image of 3 bytes per pixel", t + H("000000 0200 0200 03 000000 00000000 0c000000")},
      {"jpeg clipboard image of 1 byte per pixel", t + H("000000 0200 0200 01 000000 64000000 10000000")},
      {"jpeg clipboard image decoding to 16 GiB", t + H("000000 ffff ffff 04 000000 64000000 10000000")},
      {"clipboard text of 4 GiB", Bytes{uint8_t(imageType - 1)} + H("000000 ffffffff")},
  };
}

inline std::vector<Refusal> HostRefusals() {
  std::vector<Refusal> cases = {
      {"monitor count 65535", H("05 00 ffff")},
      {"monitor of 65535 x 65535 (a 16 GiB picture)", H("05 00 0100") + MonitorRecord(0xffff, 0xffff)},
      {"second monitor of 16384 x 8192", H("05 00 0200") + MonitorRecord(1920, 1080) + MonitorRecord(16384, 8192)},
      {"cursor of 3 bytes per pixel", H("07 00 0000 0000 0200 0200 03 00")},
      {"cursor of 0 bytes per pixel", H("07 00 0000 0000 0500 0500 00 00")},
      {"cursor of 65535 x 65535", H("07 00 0000 0000 ffff ffff 04 00")},
      {"raw rectangle shorter than width x height x 4", H("00 00 0100") + Rect(1, 0, 0, 2, 2, 4, 0, 15)},
      {"raw rectangle of 2 bytes per pixel", H("00 00 0100") + Rect(1, 0, 0, 2, 2, 2, 0, 8)},
      {"rectangle with data but no area", H("00 00 0100") + Rect(1, 0, 0, 0, 5, 4, 100, 8)},
      {"encoded rectangle decoding to 16 GiB", H("00 00 0100") + Rect(1, 0, 0, 0xffff, 0xffff, 4, 103, 64)},
      {"encoded rectangle data of 4 GiB - 2", H("00 00 0100") + Rect(1, 0, 0, 64, 64, 4, 100, 0xfffffffe)},
      {"second rectangle bad after a good one",
       H("00 00 0200") + Rect(1, 0, 0, 1, 1, 4, 0, 4) + H("01020304") + Rect(1, 0, 0, 1, 1, 0, 0, 4)},
  };
  for (auto& c : CommonRefusals(4)) cases.push_back(c);
  return cases;
}

inline std::vector<Refusal> ViewerRefusals() { return CommonRefusals(7); }

}  // namespace vn::test
