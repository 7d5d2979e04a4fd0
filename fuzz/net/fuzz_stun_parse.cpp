// STUN answers as a server or anyone on the path may send them: the parser (with and
// without the cookie check), the choice of the mapped address and the record lookups.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hubmodule/shared/common/Net/Stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  namespace Stun = tarvik::Net::NATT::Stun;
  const std::vector<uint8_t> message(data, data + size);
  const uint32_t cookie = Stun::kMagicCookie;
  for (const uint32_t* expected : {&cookie, static_cast<const uint32_t*>(nullptr)}) {
    int err = 0;
    const Json::Value parsed = Stun::ParseMessage(message, expected, err);
    if (parsed.isNull() != (err != 0)) __builtin_trap();
    const std::string text = Stun::MappedAddressText(parsed);
    if (!parsed.isNull() && !text.empty() && text.find(':') == std::string::npos) __builtin_trap();
    (void)Stun::FindAttribute(parsed, Stun::kOtherAddress);
  }
  return 0;
}
