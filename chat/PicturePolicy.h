#pragma once
// Where the chat server may send this program for a picture. Avatar and logo URLs come from
// the chat server, so each one (and each redirect) is checked before anything connects:
// - https anywhere public; http only from the chat server's own host (by name);
// - every address the host resolves to must be public: no loopback, link-local, private,
//   shared (100.64/10), unspecified, multicast, broadcast or reserved address, also not
//   inside an IPv4-mapped, IPv4-compatible, NAT64 or 6to4 IPv6 address;
// - the one exception is the chat server itself where it runs on such an address (the local
//   run, tests): its own addresses on its own port.
// Pure functions, any thread.
#include <optional>
#include <string>
#include <vector>

#include "hubmodule/shared/common/Net/Info.h"

namespace kelmark::vn2::chat {

using PictureAddress = tarvik::Net::Info::Address;

// A picture URL's scheme ("http" or "https"), host (lower case; an IPv6 literal without its
// brackets) and port (the scheme's default when none is given).
struct PictureTarget {
  std::string scheme;
  std::string host;
  int port = 0;
};

// The chat server as the settings name it, with the addresses its host resolves to.
struct PictureServer {
  std::string host;
  int port = 0;
  std::vector<PictureAddress> addresses;
};

// Parses an absolute http or https URL with a host; nothing for any other text.
std::optional<PictureTarget> ParsePictureUrl(const std::string& url);

// True for an address that may stand for any host on the internet (see above).
bool IsPublicAddress(const PictureAddress& address);

// Whether a picture may be fetched from target when its host resolved to these addresses
// (all of them are checked; none is no).
bool PictureAllowed(const PictureTarget& target, const std::vector<PictureAddress>& resolved,
                    const PictureServer& server);

}  // namespace kelmark::vn2::chat
