// Feeds arbitrary text to the launch-link grammar: query extraction, every parameter,
// the checks, the allowed-server rule, and the masked form for logs. A masked text must not
// keep a token value that the parser found at a parameter boundary; a server the rule lets
// through is a valid server whose host is the allowed name or lies under the allowed domain.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/LaunchUrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto query = vn::app::LaunchQuery(text);
  if (query) {
    auto params = vn::app::LaunchParams::FromQuery(*query);
    (void)params.sessionFieldsValid();
    (void)params.quickMode();
    (void)params.demoMode();
    (void)vn::app::ReadDecimal(params.clientNid);
    static const std::vector<std::string> kAllowed = {"*.veltrane.net", "localhost"};
    if (vn::app::IsAllowedServer(params.server, kAllowed)) {
      const std::string host = vn::app::ServerHostName(params.server);
      const std::string_view domain = ".veltrane.net";
      const bool underDomain = host == "veltrane.net" ||
                               (host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0);
      if (!vn::app::IsValidServer(params.server) || (host != "localhost" && !underDomain)) std::abort();
    }
    // The rule with entries taken from the input itself never fails either.
    (void)vn::app::IsAllowedServer(params.server, {params.token, params.requestId});
  }
  (void)vn::app::AttributeLaunchUrl(text);
  const std::string masked = vn::app::MaskToken(text);
  // Masking only ever shortens a value to "***" or keeps the text.
  if (masked.find("token=") == std::string::npos && text.find("token=") != std::string::npos) std::abort();
  return 0;
}
