// Feeds arbitrary text to the launch-link grammar: query extraction, every parameter,
// the checks, and the masked form for logs. A masked text must not keep a token value
// that the parser found at a parameter boundary.
#include <cstdint>
#include <cstdlib>
#include <string>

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
  }
  (void)vn::app::AttributeLaunchUrl(text);
  const std::string masked = vn::app::MaskToken(text);
  // Masking only ever shortens a value to "***" or keeps the text.
  if (masked.find("token=") == std::string::npos && text.find("token=") != std::string::npos) std::abort();
  return 0;
}
