// The host's reader of the viewer's stream: reads messages until the input ends or a
// message is refused. The first byte picks the limits (defaults, or small ones so that the
// bounds themselves are reached).
#include <cstddef>
#include <cstdint>

#include "fuzz/rdc/FuzzLimits.h"
#include "rdc/protocol/Readers.h"

namespace proto = kelmark::rdc::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  auto reader = proto::CreateViewerStreamReader(FuzzLimits(mode));
  auto source = proto::MemorySource(data + 1, size - 1);
  for (;;) {
    proto::ViewerMessage out;
    if (reader->Read(source, out) != proto::ReadStatus::Message) break;
  }
  return 0;
}
