// The customer-link matcher and the launch link built from it: any accepted link keeps its
// host within the domain, and the operator token (the input again) survives the launch
// link's query whole.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/LaunchUrl.h"
#include "app/views/QuickConnectLink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (auto link = QuickConnectParseLink(input, "veltrane.net")) {
    if (link->server.find('/') != std::string::npos || link->token.find('&') != std::string::npos) __builtin_trap();
    std::string host = link->server.substr(0, link->server.find(':'));
    for (char& c : host) c = static_cast<char>(c | 0x20);
    if (host != "veltrane.net" && (host.size() < 13 || host.compare(host.size() - 13, 13, ".veltrane.net") != 0))
      __builtin_trap();
  }
  const std::string url = QuickConnectLaunchUrl("my.veltrane.net", input, 7, 0);
  const auto query = vn::app::LaunchQuery(url);
  if (!query) __builtin_trap();
  const auto params = vn::app::LaunchParams::FromQuery(*query);
  if (params.token != input || params.clientId != "7" || params.quick != "1") __builtin_trap();
  return 0;
}
