#pragma once
// Launch links: the grammar of the texts that open a support session ("veltrane://…",
// an https builds link, or a bare query), the parameters they carry and the checks they
// must pass. Pure functions of their inputs, callable from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hubmodule/shared/common/Core/LogMask.h"

namespace vn::app {

inline constexpr std::string_view kLaunchScheme = "veltrane://";

// The query of a launch text: a scheme URL loses its prefix (and keeps a leading "?",
// which the parameter search accepts), a builds link becomes its query followed by
// "&server=" and its host part, anything else stays as it is. A builds link without "?"
// or without "/builds" gives nothing.
std::optional<std::string> LaunchQuery(std::string_view text);

// The text of an https builds link rewritten to its query and server (the form logged as
// "urlparam (modified)"); other texts unchanged; nothing for a refused builds link.
std::optional<std::string> RewriteBuildsLink(std::string_view text);

// The value of a parameter: after the first "?name=" or "&name=" up to "&", "#" or the
// end; else, when the query begins with "name=", up to "&" or the end; else empty.
// Percent-decoded ("+" stays "+").
std::string GetUrlParam(std::string_view query, std::string_view name);

// "%" and two hexadecimal digits become that byte; anything else is kept.
std::string PercentDecode(std::string_view text);

// The longest leading decimal number (leading white space and a sign allowed, trailing
// text ignored); nothing when there is no digit or the number leaves the 32-bit range.
std::optional<int32_t> ReadDecimal(std::string_view text);

// The text with the value of every "token" parameter replaced by "***", for logs.
using tarvik::Core::MaskToken;

// A host name or address with an optional ":port" (1-65535); an IPv6 address in brackets.
bool IsValidServer(std::string_view server);

// The host part of a server text: no port, no brackets, lower case, no final dot.
std::string ServerHostName(std::string_view server);

// Whether a server that a link names is one of the service's own: a valid server whose host
// equals an entry of allowed (a host name or address, any case) or lies under an entry
// "*.domain" (the domain itself included). Entries that are empty or "*." with nothing after
// it allow nothing.
bool IsAllowedServer(std::string_view server, const std::vector<std::string>& allowed);

struct LaunchParams {
  std::string token;
  std::string requestId;
  std::string clientId;
  std::string clientNid;
  std::string demo;
  std::string quick;
  std::string server;

  static LaunchParams FromQuery(std::string_view query);

  bool quickMode() const { return quick == "1"; }
  // A demo value that is not a number counts as no demo.
  bool demoMode() const;
  // Every check but the token's: request id present, client id a number above 0, node id
  // empty or a number of 0 or more, server empty or a valid host.
  bool sessionFieldsValid() const;
};

// The URL that a token found in the bundle's attribute stands for: a text holding
// "token=" is a query of its own, anything else is a bare token.
std::string AttributeLaunchUrl(std::string_view attribute);

}  // namespace vn::app
