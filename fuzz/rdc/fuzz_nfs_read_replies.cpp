// The mount driver's READ channel reading the loopback server's replies: record
// marks and fragments, reply headers, verifiers, READ results and their data,
// from a stream cut into pieces of any size (so both the buffered and the
// straight-to-destination reads run); the first part's data into a pipe of one
// page when the first byte's high bit is set (so both the piped and the
// spilled reads run).
#include <fcntl.h>
#include <unistd.h>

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
  const bool piped = (data[0] & 0x80) != 0;
  static int pipeFds[2] = {-1, -1};
  if (piped && pipeFds[0] < 0) {
    if (pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) return 0;
    fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
  }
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
  if (piped) parts[0].pipe = pipeFds[1];
  size_t at = 0;
  platform::nfsmount::RecordReader reader(
      [&](char* out, size_t n) -> ssize_t {
        const size_t take = std::min({n, piece, size - at});
        std::memcpy(out, data + at, take);
        at += take;
        return ssize_t(take);
      },
      [&](int pipe, size_t n) -> ssize_t {
        const ssize_t put = write(pipe, data + at, std::min({n, piece, size - at}));
        if (put < 0) return errno == EAGAIN ? platform::nfsmount::RecordReader::kPipeFull : -1;
        at += size_t(put);
        return put;
      },
      1 + piece % 2048);
  platform::nfsmount::ReadReplies(reader, 1, parts);
  for (const auto& part : parts)
    if (part.got > part.count || (part.error != 0 && part.got != 0) || (part.error == 0 && part.piped > part.got))
      __builtin_trap();
  if (piped) {
    // What a good part put in the pipe is all the pipe holds; then it is emptied.
    char scrap[4096];
    size_t held = 0;
    for (ssize_t n; (n = read(pipeFds[0], scrap, sizeof scrap)) > 0;) held += size_t(n);
    if (parts[0].error == 0 && held != parts[0].piped) __builtin_trap();
  }
  return 0;
}
