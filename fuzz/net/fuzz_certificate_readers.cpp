// The certificate readers and the identity check over arbitrary PEM text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/SSL/Identity.h"

// Reads one input as text of exactly size bytes, embedded zeros included, with three certificate
// readers and then ValidateIdentity. The results are dropped, so only a crash or other abnormal
// end shows a fault.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    tarvik::Core::Logging::SetLevel(0, 0);
    return true;
  }();
  (void)quiet;
  const std::string pem(reinterpret_cast<const char*>(data), size);
  std::string out;
  time_t from = 0, to = 0;
  tarvik::SSL::GetCertificateField(pem, "CN", out);
  tarvik::SSL::GetCertificateValidity(pem, from, to);
  tarvik::SSL::GetCertificateExpiry(pem);
  tarvik::SSL::ValidateIdentity(pem, true);
  return 0;
}
