// A picture URL from the chat server (the first line of the input) and the addresses its host
// is taken to resolve to (one per further line), through the picture policy. Whatever is
// allowed must keep its rules: http only from the chat server's host, and every address
// public or the chat server's own on its port.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chat/PicturePolicy.h"

using namespace kelmark::vn2::chat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t end = input.find('\n');
  const std::string url(input.substr(0, end));
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  const auto target = ParsePictureUrl(url);
  if (!target) return 0;
  if ((target->scheme != "http" && target->scheme != "https") || target->host.empty() || target->port <= 0 ||
      target->port > 65535)
    __builtin_trap();

  std::vector<PictureAddress> resolved;
  while (!input.empty()) {
    const size_t e = input.find('\n');
    PictureAddress a;
    if (PictureAddress::Parse(std::string(input.substr(0, e)), a)) resolved.push_back(a);
    input = e == std::string_view::npos ? std::string_view() : input.substr(e + 1);
  }
  PictureServer server{"localhost", 8443, {}};
  PictureAddress loopback;
  if (PictureAddress::Parse("127.0.0.1", loopback)) server.addresses.push_back(loopback);
  if (!PictureAllowed(*target, resolved, server)) return 0;
  if (resolved.empty() || (target->scheme == "http" && target->host != "localhost")) __builtin_trap();
  for (const auto& a : resolved)
    if (!IsPublicAddress(a) && (a != loopback || target->port != 8443)) __builtin_trap();
  return 0;
}
