/*
 * Checks a customer link and cuts it into its parts, then builds the operator's launch link from
 * such parts. Parsing goes from left to right: scheme, authority up to the first slash, fixed
 * path, port, host, token; the first part that does not fit ends it with no result. The functions
 * share nothing but constant strings, so calls do not affect each other.
 */
#include "app/views/QuickConnectLink.h"

#include <cctype>

namespace {

// The cast keeps bytes above 127 from becoming negative, which the cctype functions do not accept.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A DNS name of letters, digits, "-" and dots, no empty label.
bool IsHostName(const std::string& host) {
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  char prev = 0;
  for (char c : host) {
    if (c == '.' && prev == '.') return false;
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
    prev = c;
  }
  return true;
}

}  // namespace

std::optional<QuickConnectLink> QuickConnectParseLink(const std::string& link, const std::string& domain) {
  static const std::string kScheme = "https://";
  static const std::string kPath = "/builds/?token=";
  if (domain.empty() || link.compare(0, kScheme.size(), kScheme) != 0) return std::nullopt;
  const size_t authorityEnd = link.find('/', kScheme.size());
  if (authorityEnd == std::string::npos || link.compare(authorityEnd, kPath.size(), kPath) != 0) return std::nullopt;
  const std::string authority = link.substr(kScheme.size(), authorityEnd - kScheme.size());
  std::string host = authority;
  if (const size_t colon = authority.find(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    const std::string port = authority.substr(colon + 1);
    // At most five digits reach std::stoi, so it cannot overflow: "99999" converts and then fails
    // the 65535 limit.
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    if (std::stoi(port) == 0 || std::stoi(port) > 65535) return std::nullopt;
  }
  const std::string h = Lower(host), d = Lower(domain);
  if (!IsHostName(h)) return std::nullopt;
  // The dot before the suffix keeps look-alikes out. For the domain "example.com" (11),
  // "a.example.com" (13) has "." at index 1 and passes, while "badexample.com" (14) has "d" at
  // index 2 and fails.
  const bool inDomain = h == d || (h.size() > d.size() && h.compare(h.size() - d.size(), d.size(), d) == 0 &&
                                   h[h.size() - d.size() - 1] == '.');
  if (!inDomain) return std::nullopt;
  const std::string token = link.substr(authorityEnd + kPath.size());
  if (token.empty()) return std::nullopt;
  for (char c : token)
    if (c == '&' || c == '#' || IsSpace(c)) return std::nullopt;
  QuickConnectLink out;
  // The authority is kept as written, port and letter case included; the lower-case copy serves
  // the comparison only.
  out.hostPart = authority + "/";
  out.token = token;
  out.shortForm = out.hostPart + token;
  out.server = authority;
  return out;
}

std::string QuickConnectLaunchUrl(const std::string& server, const std::string& operatorToken, int32_t clientId,
                                  int32_t requestId) {
  static const char* kHex = "0123456789ABCDEF";
  std::string token;
  for (unsigned char c : operatorToken) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      token += static_cast<char>(c);
    } else {
      token += '%';
      // High four bits first, then the low four: "&" is 0x26 and becomes "%26".
      token += kHex[c >> 4];
      token += kHex[c & 15];
    }
  }
  return "veltrane://server=" + server + "&token=" + token + "&client_id=" + std::to_string(clientId) +
         "&request_id=" + std::to_string(requestId) + "&quick=1";
}
