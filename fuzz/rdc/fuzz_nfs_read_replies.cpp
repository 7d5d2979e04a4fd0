// The mount driver's READ channel reading the loopback server's replies: record
// marks and fragments, reply headers, verifiers, READ results and their data,
// from a stream cut into pieces of any size (so both the buffered and the
// straight-to-destination reads run).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/nfsmount/NfsReadChannel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Up to eight parts of up to 64 KiB, and the largest piece the stream gives
  // at once.
  const size_t count = 1 + data[0] % 8;
  const size_t partSize = 1 + size_t(data[1]) * 257;
  const size_t piece = 1 + size_t(data[2]) * 521;
  data += 3;
  size -= 3;
  std::vector<std::vector<char>> buffers(count, std::vector<char>(partSize));
  std::vector<platform::nfsmount::ReadPart> parts(count);
  for (size_t i = 0; i < count; ++i) {
    parts[i].offset = i * partSize;
    parts[i].count = uint32_t(partSize);
    parts[i].out = buffers[i].data();
  }
  size_t at = 0;
  platform::nfsmount::RecordReader reader([&](char* out, size_t n) -> ssize_t {
    const size_t take = std::min({n, piece, size - at});
    std::memcpy(out, data + at, take);
    at += take;
    return ssize_t(take);
  });
  platform::nfsmount::ReadReplies(reader, 1, parts);
  for (const auto& part : parts)
    if (part.got > part.count || (part.error != 0 && part.got != 0)) __builtin_trap();
  return 0;
}
