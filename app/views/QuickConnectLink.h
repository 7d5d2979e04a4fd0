#pragma once
// The customer link of quick connect ("https://<host>/builds/?token=<token>", host the
// service's domain or one of its subdomains, with an optional port) and the launch link
// that starts the operator's own session for it. Pure functions, any thread.
#include <cstdint>
#include <optional>
#include <string>

struct QuickConnectLink {
  std::string hostPart;   // "<host>[:<port>]/"
  std::string token;      // the customer's token
  std::string shortForm;  // hostPart followed by token, as the wizard shows it
  std::string server;     // hostPart without its "/"
};

// The parts of a customer link, or none when the text is not one: another scheme, a host
// outside the domain (compared without case), anything after the token, or a token that is
// empty or holds "&", "#" or white space.
std::optional<QuickConnectLink> QuickConnectParseLink(const std::string& link, const std::string& domain);

// "veltrane://server=<server>&token=<token>&client_id=<id>&request_id=<id>&quick=1", the
// operator token percent-encoded (every byte but letters, digits and "-._~") so that no
// text of it can add or change a parameter.
std::string QuickConnectLaunchUrl(const std::string& server, const std::string& operatorToken, int32_t clientId,
                                  int32_t requestId);
