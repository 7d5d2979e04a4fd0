/*
 * Turns one fuzz input into calls on a codec made for that input alone. The header bytes settle
 * the mode and size, and the rest is decoded as one image or a run of frames. The decoded pixels
 * are not checked.
 */
#include "fuzz/codecs/CodecFuzz.h"

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "rdc/codecs/RDCCodecFactory.h"

namespace vn::fuzz {

void InitializeCodecFuzzing() {
  // Made once per process, so later calls reuse the same folder.
  static std::string home = [] {
    char folder[] = "/tmp/vn-fuzz-codecs-XXXXXX";
    const char* made = ::mkdtemp(folder);
    return std::string(made ? made : "/tmp");
  }();
  ::setenv("VN_CONFIG_HOME", home.c_str(), 1);
}

namespace {

void DecodeOne(RDCICodec& codec, bool rectangle, int width, int height, const uint8_t* data, size_t size) {
  // Room for the announced rectangle; a free decode gets a fixed 4 MiB output.
  const size_t capacity = rectangle ? static_cast<size_t>(width) * height * 4 : size_t{4} << 20;
  std::vector<unsigned char> output(capacity);
  if (rectangle) {
    codec.DecodeRect(data, size, output.data(), output.size(), width, height);
  } else {
    codec.Decode(data, size, output.data(), output.size());
  }
}

}  // namespace

int FuzzDecoder(int32_t encoding, const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const bool rectangle = data[0] & 1;
  // Both sides lie in 1 to 1024, so a rectangle's buffer is never empty and takes at most 4 MiB.
  const int width = ((data[1] | data[2] << 8) % 1024) + 1;
  const int height = ((data[3] | data[4] << 8) % 1024) + 1;
  data += 5;
  size -= 5;
  const std::shared_ptr<RDCICodec> codec = CreateRDCCodec(encoding, 10, 70, false);
  if (!kelmark::rdc::protocol::IsVideoEncoding(encoding)) {
    DecodeOne(*codec, rectangle, width, height, data, size);
    return 0;
  }
  for (int frames = 0; size >= 2 && frames < 16; ++frames) {
    // A length past the end is cut to what is left: 300 announced with 10 bytes remaining takes 8,
    // so size ends at 0 and never wraps.
    const size_t length = std::min<size_t>(data[0] | data[1] << 8, size - 2);
    DecodeOne(*codec, rectangle, width, height, data + 2, length);
    data += 2 + length;
    size -= 2 + length;
  }
  return 0;
}

}  // namespace vn::fuzz
