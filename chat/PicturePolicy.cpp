#include "chat/PicturePolicy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace kelmark::vn2::chat {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool IsPublicV4(const uint8_t* b) {
  const uint32_t h = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  struct Range {
    uint32_t net;
    int bits;
  };
  static constexpr Range kRanges[] = {
      {0x00000000, 8},   // "this network", 0.0.0.0 among it
      {0x0A000000, 8},   // private 10/8
      {0x64400000, 10},  // shared address space 100.64/10
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local 169.254/16 (the metadata address among it)
      {0xAC100000, 12},  // private 172.16/12
      {0xC0A80000, 16},  // private 192.168/16
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, broadcast among it
  };
  for (const auto& r : kRanges)
    if ((h >> (32 - r.bits)) == (r.net >> (32 - r.bits))) return false;
  return true;
}

bool StartsWith(const uint8_t* b, std::initializer_list<uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), b);
}

// One part of a parsed URL as text; "" when it is missing.
std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return {};
  std::string s = out;
  curl_free(out);
  return s;
}

}  // namespace

std::optional<PictureTarget> ParsePictureUrl(const std::string& url) {
  // curl's own parser, so the host checked is the host curl connects to.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || url.empty() || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  PictureTarget t;
  t.scheme = Lower(Part(u.get(), CURLUPART_SCHEME));
  if (t.scheme != "http" && t.scheme != "https") return std::nullopt;
  t.host = Lower(Part(u.get(), CURLUPART_HOST));
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return std::nullopt;
  const std::string port = Part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  t.port = std::stoi(port);
  if (t.port <= 0 || t.port > 65535) return std::nullopt;
  return t;
}

bool IsPublicAddress(const PictureAddress& a) {
  const uint8_t* b = a.bytes.data();
  if (a.IsV4()) return IsPublicV4(b);
  if (a.family != AF_INET6) return false;
  static constexpr uint8_t kZero[10] = {};
  // Forms that carry an IPv4 address: mapped (::ffff:a.b.c.d), translated (::ffff:0:a.b.c.d),
  // compatible (::a.b.c.d, with :: and ::1 among it), NAT64 (64:ff9b::a.b.c.d) and 6to4
  // (2002:aabb:ccdd::).
  if (std::memcmp(b, kZero, 10) == 0 && ((b[10] == 0xFF && b[11] == 0xFF) || (b[10] == 0 && b[11] == 0)))
    return IsPublicV4(b + 12);
  if (std::memcmp(b, kZero, 8) == 0 && b[8] == 0xFF && b[9] == 0xFF && b[10] == 0 && b[11] == 0)
    return IsPublicV4(b + 12);
  if (StartsWith(b, {0x00, 0x64, 0xFF, 0x9B})) {
    if (b[4] == 0 && b[5] == 1) return false;  // 64:ff9b:1::/48, for local use
    return IsPublicV4(b + 12);
  }
  if (StartsWith(b, {0x20, 0x02})) return IsPublicV4(b + 2);
  if ((b[0] & 0xFE) == 0xFC) return false;                   // unique local fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;   // link-local fe80::/10
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;   // site-local fec0::/10
  if (b[0] == 0xFF) return false;                            // multicast
  return true;
}

bool PictureAllowed(const PictureTarget& target, const std::vector<PictureAddress>& resolved,
                    const PictureServer& server) {
  const bool ownHost = !server.host.empty() && target.host == Lower(server.host);
  if (target.scheme != "https" && !(target.scheme == "http" && ownHost)) return false;
  if (resolved.empty()) return false;
  for (const auto& a : resolved) {
    if (IsPublicAddress(a)) continue;
    const bool ownServer = target.port == server.port &&
                           std::find(server.addresses.begin(), server.addresses.end(), a) != server.addresses.end();
    if (!ownServer) return false;
  }
  return true;
}

}  // namespace kelmark::vn2::chat
