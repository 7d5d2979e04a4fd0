#pragma once
// The byte forms peers exchange on a new channel, and the checks of the numbers and
// addresses the hub hands over before anything is dialled. Pure functions; any thread.
//
// Handshake: the compact JSON {"chid":"<channel id>","nid":"<node id>"} and one zero byte,
// sent first on every new transport, in each direction.
// Relay join: 32 bytes of four little-endian 64-bit numbers (1, own node id, peer node id,
// channel id); the relay answers 32 bytes: status (16 bits), role (16 bits) and a name of
// up to 28 bytes ended by a zero byte.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kelmark::vn2::hubmodule::wire {

constexpr size_t kJoinSize = 32;
// The most bytes a handshake message may take, its zero byte included: two ids in a small
// JSON object need far less, and a peer that sends more without the zero byte is cut off.
constexpr size_t kMaxHandshakeSize = 1024;
constexpr size_t kRelayNameSize = 28;

// The handshake bytes, zero byte included.
std::string HandshakeMessage(const std::string& chid, const std::string& nid);

struct Handshake {
  std::string chid;            // a string as it is, an integral number in decimal
  bool chid_is_text = false;   // "chid" was a JSON string
  std::string nid;             // empty unless a JSON string
};
// Parses received handshake bytes (the zero byte, when present at the end, is ignored).
// False when the text is not a JSON object or has no "chid" string or integral number.
bool ParseHandshake(const uint8_t* data, size_t size, Handshake& out);

// The join for own and peer node ids and the channel id (decimal texts); false when one is
// not a decimal number of 64 bits.
bool RelayJoin(const std::string& own, const std::string& peer, const std::string& chid,
               std::array<uint8_t, kJoinSize>& out);

struct RelayReply {
  uint16_t status = 0;
  uint16_t role = 0;
  std::string name;  // up to the first zero byte of the 28, printable ASCII only
};
// False when fewer than 32 bytes are given.
bool ParseRelayReply(const uint8_t* data, size_t size, RelayReply& out);

// A channel or tunnel id the replies can carry: decimal digits (an optional minus sign) of
// a value in the signed 32-bit range.
bool Int32Id(const std::string& text, int32_t& out);
bool IsInt32Id(const std::string& text);

// The next port to try after `port` is taken: 1 to 100 higher, never above 65535 (wrapping
// into 1024-65535). random is any non-negative number.
uint16_t NextPort(uint16_t port, int random);

// Splits "host:port" or "[v6]:port" into a host that is not empty and a port of 1-65535.
bool SplitAddress(const std::string& address, std::string& host, std::string& port);

}  // namespace kelmark::vn2::hubmodule::wire
