// Feeds the bytes a local peer sends to the running instance to the message reader, cut
// into chunks at the first byte's value, and checks that a message it accepts encodes
// back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/InstanceMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] % 16 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  vn::app::InstanceMessageReader reader;
  for (size_t i = 0; i < bytes.size(); i += chunk) reader.feed(bytes.substr(i, chunk));
  if (reader.state() == vn::app::InstanceMessageReader::State::Complete) {
    if (reader.text().size() > vn::app::InstanceMessageReader::kMaxMessage) std::abort();
    if (vn::app::InstanceMessageReader::Encode(reader.text()) != bytes) std::abort();
  }
  return 0;
}
