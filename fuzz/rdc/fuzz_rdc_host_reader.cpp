// The viewer's reader of the host's stream: reads messages until the input ends or a
// message is refused. The first byte picks the limits (defaults, or small ones so that the
// bounds themselves are reached) and whether rectangles go to a sink.
#include <cstddef>
#include <cstdint>

#include "fuzz/rdc/FuzzLimits.h"
#include "rdc/protocol/Readers.h"

namespace proto = kelmark::rdc::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  auto reader = proto::CreateHostStreamReader(FuzzLimits(mode));
  auto source = proto::MemorySource(data + 1, size - 1);
  size_t rects = 0;
  proto::FrameRectSink sink;
  if (mode & 2) sink = [&rects](proto::FrameRect&& r) { rects += r.data ? r.data->size() : 1; };
  for (;;) {
    proto::HostMessage out;
    if (reader->Read(source, out, sink) != proto::ReadStatus::Message) break;
  }
  return 0;
}
