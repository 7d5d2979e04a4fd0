/*
 * Turns the text of a launch link into parameters and checks them. RewriteBuildsLink brings an
 * https link into query form, LaunchQuery strips the scheme, and LaunchParams::FromQuery picks out
 * the values with GetUrlParam. The checks then work on the decoded strings: sessionFieldsValid for
 * numbers and server syntax, IsAllowedServer for the list of permitted hosts. Nothing here keeps
 * state, and bad input shows as an empty value, nullopt or false, so callers must test the result.
 */
#include "app/LaunchUrl.h"

#include <cctype>
#include <limits>

namespace vn::app {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Start of the value of the first "?name=" or "&name=", or npos.
size_t FindDelimitedParam(std::string_view query, std::string_view name) {
  // The delimiter in front and the '=' behind must both match, so a search for "token" passes over
  // "&mytoken=" and "&token2=".
  for (size_t i = 0; i < query.size(); ++i) {
    if (query[i] != '?' && query[i] != '&') continue;
    std::string_view rest = query.substr(i + 1);
    if (StartsWith(rest, name) && rest.size() > name.size() && rest[name.size()] == '=')
      return i + 1 + name.size() + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> RewriteBuildsLink(std::string_view text) {
  constexpr std::string_view kHttps = "https://";
  if (!StartsWith(text, kHttps)) return std::string(text);
  size_t query = text.find('?');
  size_t builds = text.find("/builds");
  if (query == std::string_view::npos || builds == std::string_view::npos) return std::nullopt;
  // "/builds" may sit inside the scheme's own slashes only when the host is empty; the
  // host part runs from after "https://" to "/builds" (empty when that comes first).
  std::string_view host = builds >= kHttps.size() ? text.substr(kHttps.size(), builds - kHttps.size())
                                                  : std::string_view();
  std::string out(text.substr(query));
  out += "&server=";
  out += host;
  return out;
}

std::optional<std::string> LaunchQuery(std::string_view text) {
  auto rewritten = RewriteBuildsLink(text);
  if (!rewritten) return std::nullopt;
  std::string_view q = *rewritten;
  if (StartsWith(q, kLaunchScheme)) q.remove_prefix(kLaunchScheme.size());
  return std::string(q);
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Two characters must still follow the '%': in "a%4" it is kept as text. A decoded byte is not
    // looked at again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The value is cut out before it is decoded, so a "%26" inside it becomes '&' without ending it. A
// delimited match is preferred to one at the very start: "token=a&token=b" yields "b".
std::string GetUrlParam(std::string_view query, std::string_view name) {
  size_t start = FindDelimitedParam(query, name);
  if (start != std::string_view::npos) {
    size_t end = query.find_first_of("&#", start);
    return PercentDecode(query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  }
  if (StartsWith(query, name) && query.size() > name.size() && query[name.size()] == '=') {
    size_t begin = name.size() + 1;
    size_t end = query.find('&', begin);
    return PercentDecode(query.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
  }
  return {};
}

std::optional<int32_t> ReadDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t digits = i;
  int64_t value = 0;
  // One above the int32_t maximum, so that the digits of -2147483648 get through before the sign
  // is applied; a positive 2147483648 is refused by the range check at the end. Testing after
  // every digit also keeps the int64_t far from overflow on long input.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    if (value > kLimit) return std::nullopt;
    ++i;
  }
  if (i == digits) return std::nullopt;
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min())
    return std::nullopt;
  return static_cast<int32_t>(value);
}

bool IsValidServer(std::string_view server) {
  if (server.empty()) return false;
  std::string_view host = server, port;
  // Brackets set an IPv6 address apart from its port, as in "[::1]:443", since the address has
  // colons of its own. Without them the first colon starts the port, so "::1" is refused for its
  // empty host.
  if (server.front() == '[') {
    size_t close = server.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : server.substr(1, close - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    std::string_view rest = server.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    host = {};
  } else {
    size_t colon = server.find(':');
    if (colon != std::string_view::npos) {
      host = server.substr(0, colon);
      port = server.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
    for (char c : host)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  }
  if (!port.empty()) {
    if (port.size() > 5) return false;
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
  }
  return true;
}

// IsAllowedServer runs both the link's server and the list entries through this, so case, port,
// brackets and a final dot make no difference: "Chat.Example.com.:443" becomes "chat.example.com".
std::string ServerHostName(std::string_view server) {
  std::string_view host = server;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    host = host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos && colon == host.rfind(':')) {
    host = host.substr(0, colon);  // one colon: a port follows (more: an address without brackets)
  }
  std::string out;
  out.reserve(host.size());
  for (char c : host) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool IsAllowedServer(std::string_view server, const std::vector<std::string>& allowed) {
  if (!IsValidServer(server)) return false;
  const std::string host = ServerHostName(server);
  if (host.empty()) return false;
  for (const auto& entry : allowed) {
    // For "*.example.com" the name is "example.com". The host "a.example.com" matches, as the
    // character before the suffix is a dot; "badexample.com" has a 'd' there and fails.
    const bool wildcard = StartsWith(entry, "*.");
    const std::string name = ServerHostName(wildcard ? std::string_view(entry).substr(2) : std::string_view(entry));
    if (name.empty()) continue;
    if (host == name) return true;
    // Under the domain: the host ends with "." followed by the domain.
    if (wildcard && host.size() > name.size() + 1 && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

LaunchParams LaunchParams::FromQuery(std::string_view query) {
  LaunchParams p;
  p.token = GetUrlParam(query, "token");
  p.requestId = GetUrlParam(query, "request_id");
  p.clientId = GetUrlParam(query, "client_id");
  p.clientNid = GetUrlParam(query, "client_nid");
  p.demo = GetUrlParam(query, "demo");
  p.quick = GetUrlParam(query, "quick");
  p.server = GetUrlParam(query, "server");
  return p;
}

bool LaunchParams::demoMode() const {
  auto value = ReadDecimal(demo);
  return value && *value != 0;
}

// Client id 0 is refused while node id 0 is accepted. The token is left to ProcessLaunchUrl, which
// tests it earlier and needs this check to pass before it changes the session.
bool LaunchParams::sessionFieldsValid() const {
  if (requestId.empty()) return false;
  auto client = ReadDecimal(clientId);
  if (!client || *client <= 0) return false;
  if (!clientNid.empty()) {
    auto node = ReadDecimal(clientNid);
    if (!node || *node < 0) return false;
  }
  return server.empty() || IsValidServer(server);
}

std::string AttributeLaunchUrl(std::string_view attribute) {
  std::string url(kLaunchScheme);
  url += attribute.find("token=") != std::string_view::npos ? "?" : "?token=";
  url += attribute;
  return url;
}

}  // namespace vn::app
