// Registering a port-mapping client with an arbitrary saved "mappings" text: whatever the
// text holds, registration completes and nothing throws.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hubmodule/shared/common/Net/NATT.h"
#include "tests/support/FakeGateway.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  static vn::test::FakeGatewayNet net;
  const std::string saved(reinterpret_cast<const char*>(data), size);
  auto service = tarvik::Net::NATT::Service::Create(net.Env());
  const uint16_t port = size > 0 ? static_cast<uint16_t>(5000 + data[0] % 4) : 5000;
  const int id = service->AddPortMapperClient(port, saved, [](const auto&, const auto&) {});
  if (id != 1) __builtin_trap();
  return 0;
}
