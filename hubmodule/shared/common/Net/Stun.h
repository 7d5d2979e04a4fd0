#pragma once
// UDP building blocks of NAT traversal: a UDP socket bound to a random high port, the STUN
// Binding exchange (request, response parser, choice of the mapped address) and the probe
// of the external-address echo service, whose result is cached per local IPv4 address for
// the life of the process.
//
// Every function may be called from any thread and reports failure by its result (false,
// a null value, an empty text) and an errno-style code where it has one; none throws.
// LocalInterfaceState holds the cache mutex while it probes (up to three exchanges of at
// most about 2 s each); the hub module calls it on the "net:info" work loop.
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "hubmodule/shared/common/Net/Tools.h"

namespace tarvik::Net::NATT {

namespace Tools {

// An IPv4 UDP socket bound to the address and port; port 0 asks for a random port from
// 20000 to 49999, and a taken port (requested or drawn) is replaced by a random one, up to
// 64 binds in all. On success the socket and the bound port are set; on failure the socket
// is -1 and the port 0. The caller owns the socket.
bool CreateBoundUDPSocket(const in_addr& local, Net::Tools::SOCKET& socket, uint16_t& port);

// One exchange with the external-address echo service (host: setting "eipd_host", by
// default the host of "stun_addr"; UDP port 5002) from a socket bound to the local
// address. The socket is connected to the service, so only its replies are read. True when
// a full reply arrived: external is then the address the service saw and natT whether it
// saw the bound port unchanged.
bool PollEIPD(const in_addr& local, in_addr& external, bool& natT);

// The echo service's host from the settings, as PollEIPD uses it.
std::string EIPDHost();
inline constexpr const char* kEIPDPort = "5002";

}  // namespace Tools

struct InterfaceState {
  in_addr external_address{};  // 0.0.0.0 until a probe answers
  bool is_public = false;      // external_address equals the local address
  bool nat_t_possible = false;  // the NAT kept the UDP source port
  virtual ~InterfaceState() = default;
};

// The cached probe result of a local IPv4 address, probing (up to three exchanges) when
// there is none yet. The reference stays valid until exit; an address is probed once.
const InterfaceState& LocalInterfaceState(const in_addr& local);

namespace Stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kMappedAddress = 0x0001;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kXorMappedAddressOld = 0x8020;
inline constexpr uint16_t kResponseOrigin = 0x802B;
inline constexpr uint16_t kOtherAddress = 0x802C;

using TransactionId = std::array<uint8_t, 12>;

// A 20-byte Binding Request with a fresh random transaction id, or with the given one.
std::vector<uint8_t> BuildBindingRequest();
std::vector<uint8_t> BuildBindingRequest(const TransactionId& id);

// Parses one STUN message into {"msg", "full_trans_id", "attrs": [{"type", "error",
// "value"}]}. Null with err EMSGSIZE (size or framing), EBADMSG (a top type bit set) or
// EINVAL (a cookie other than *cookie; no check when cookie is null).
Json::Value ParseMessage(const std::vector<uint8_t>& message, const uint32_t* cookie, int& err);
// "a.b.c.d:port" or "[v6]:port" of the first usable 0x0020, 0x8020 or 0x0001 record; "".
std::string MappedAddressText(const Json::Value& message);
// The first attribute record of the type; null when none.
Json::Value FindAttribute(const Json::Value& message, uint16_t type);
// The text of one decoded address object; "" unless it has "family", "port" and "addr".
std::string AddressText(const Json::Value& address);

std::string ToHex(const uint8_t* bytes, size_t length);  // lower case, two digits a byte
// Half as many bytes as the text has characters; stops at the first non-hex digit, the
// remaining bytes staying 0.
std::vector<uint8_t> FromHex(const std::string& text);

}  // namespace Stun

// Names of the compression methods: 0 "no", 1 "zlib", 2 "lz4" (the default).
inline constexpr int kDefaultCompressionMethod = 2;
int CompressionMethodCode(const std::string& name);    // unknown names give 0
std::string CompressionMethodName(int code);            // codes outside 0..2 give "lz4"
std::string CompressionMethodAlias(const std::string& name);  // "bestsize" -> "zlib", "bestspeed" -> "lz4"

}  // namespace tarvik::Net::NATT
