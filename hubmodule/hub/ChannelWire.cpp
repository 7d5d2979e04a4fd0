/*
 * Builds and parses the small messages that open a channel, and checks numeric ids, ports and
 * addresses given as text. Each parser reports bad input through its bool result instead of
 * throwing. Nothing is kept between calls, so the functions can be called in any order. A false
 * result can leave output arguments partly written, so callers must look at the result first.
 */
#include "hubmodule/hub/ChannelWire.h"

#include <charconv>

#include "hubmodule/hub/JsonText.h"

namespace kelmark::vn2::hubmodule::wire {

namespace {

bool U64(const std::string& text, uint64_t& out) {
  const char* end = text.data() + text.size();
  // For an unsigned target from_chars takes digits only: no sign, no leading space. Comparing p
  // with end rejects trailing text, so "12a" fails although 12 was read.
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return !text.empty() && ec == std::errc() && p == end;
}

void PutLE(uint8_t* at, uint64_t v, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::string HandshakeMessage(const std::string& chid, const std::string& nid) {
  Json::Value m(Json::objectValue);
  m["chid"] = chid;
  m["nid"] = nid;
  std::string text = json::Write(m);
  text.push_back('\0');
  return text;
}

bool ParseHandshake(const uint8_t* data, size_t size, Handshake& out) {
  // The size test comes first, so an empty buffer is never indexed.
  if (size && data[size - 1] == 0) --size;
  Json::Value m;
  if (!json::Parse(std::string_view(reinterpret_cast<const char*>(data), size), m) || !m.isObject()) return false;
  const Json::Value* chid = json::Member(m, "chid");
  if (!chid) return false;
  if (chid->isString()) {
    out.chid = chid->asString();
    out.chid_is_text = true;
  } else if (chid->isIntegral() && !chid->isBool()) {
    // Unsigned is tried first so that ids above the signed 64-bit maximum keep their value;
    // negative ones take the signed branch.
    out.chid = chid->isUInt64() ? std::to_string(chid->asUInt64()) : std::to_string(chid->asInt64());
    out.chid_is_text = false;
  } else {
    return false;
  }
  out.nid = json::Text(m, "nid");
  return true;
}

bool RelayJoin(const std::string& own, const std::string& peer, const std::string& chid,
               std::array<uint8_t, kJoinSize>& out) {
  uint64_t o = 0, p = 0, c = 0;
  // All three ids are parsed before the first write, so a false result leaves out untouched.
  if (!U64(own, o) || !U64(peer, p) || !U64(chid, c)) return false;
  PutLE(out.data(), 1, 8);
  PutLE(out.data() + 8, o, 8);
  PutLE(out.data() + 16, p, 8);
  PutLE(out.data() + 24, c, 8);
  return true;
}

bool ParseRelayReply(const uint8_t* data, size_t size, RelayReply& out) {
  if (size < kJoinSize) return false;
  out.status = static_cast<uint16_t>(data[0] | data[1] << 8);
  out.role = static_cast<uint16_t>(data[2] | data[3] << 8);
  out.name.clear();
  // Bytes outside printable ASCII are skipped without ending the name; only a zero byte or the
  // 28th byte does.
  for (size_t i = 4; i < 4 + kRelayNameSize && data[i] != 0; ++i)
    if (data[i] >= 0x20 && data[i] < 0x7f) out.name.push_back(static_cast<char>(data[i]));
  return true;
}

bool Int32Id(const std::string& text, int32_t& out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return !text.empty() && ec == std::errc() && p == end;
}

bool IsInt32Id(const std::string& text) {
  int32_t v;
  return Int32Id(text, v);
}

uint16_t NextPort(uint16_t port, int random) {
  constexpr uint32_t kLow = 1024, kHigh = 65535;
  uint32_t next = uint32_t{port} + static_cast<uint32_t>(random < 0 ? 0 : random) % 100 + 1;
  // Port 65530 with random 9 gives 65540, which wraps to 1024 + (65540 - 65536) = 1028.
  if (next > kHigh) next = kLow + (next - kHigh - 1) % (kHigh - kLow + 1);
  return static_cast<uint16_t>(next);
}

bool SplitAddress(const std::string& address, std::string& host, std::string& port) {
  if (address.empty()) return false;
  if (address.front() == '[') {
    const size_t close = address.find(']');
    // A colon must follow the bracket directly; "[::1]" alone is refused.
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const size_t colon = address.find(':');
    // A second colon means an IPv6 address without brackets, where the port could not be told
    // apart.
    if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  uint32_t p = 0;
  const char* end = port.data() + port.size();
  auto [q, ec] = std::from_chars(port.data(), end, p);
  return !host.empty() && !port.empty() && ec == std::errc() && q == end && p >= 1 && p <= 65535;
}

}  // namespace kelmark::vn2::hubmodule::wire
