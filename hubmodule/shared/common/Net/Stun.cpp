/*
 * Finds out how a local IPv4 address looks from outside a NAT, builds and parses STUN messages,
 * and maps compression method names to codes. LocalInterfaceState drives the probe: on a cache
 * miss it calls PollEIPD, which gets a socket from CreateBoundUDPSocket and asks the echo service
 * which address and port it saw. The STUN functions do no network I/O: a caller sends the bytes of
 * BuildBindingRequest itself, gives the reply to ParseMessage and passes the resulting JSON to
 * MappedAddressText, which picks an address through FindAttribute and AddressText. The probe
 * cache, guarded by its mutex, is the only data here that changes between calls.
 */
#include "hubmodule/shared/common/Net/Stun.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"

namespace tarvik::Net::NATT {

namespace {

std::string AddressToText(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

// ---- UDP sockets and the external-address probe --------------------------------------------

namespace Tools {

bool CreateBoundUDPSocket(const in_addr& local, Net::Tools::SOCKET& socket, uint16_t& port) {
  socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (socket < 0) {
    TLOG.Error("Failed to create socket");
    socket = -1;
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr = local;
  // A refused bind draws another port, but not for ever: a machine that refuses every
  // port (a policy, an exhausted range) must not keep this thread spinning.
  constexpr int kMaxBinds = 64;
  int err = 0;
  for (int tries = 0; tries < kMaxBinds; ++tries) {
    if (port == 0) port = static_cast<uint16_t>(20000 + Core::Random() % 30000);
    address.sin_port = htons(port);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    // Saved at once, because the logging and close calls below may overwrite errno.
    err = errno;
    // Zero makes the next round draw a random port, and is also what the caller sees after the
    // last failure.
    port = 0;
    // Only these two errors can depend on the port, such as a privileged or a taken one. With
    // another error, for example a local address this machine does not have, a new port would not
    // help.
    if (err != EACCES && err != EADDRINUSE) break;
  }
  TLOG.Error("Failed to bind socket: %d", err);
  ::close(socket);
  socket = -1;
  return false;
}

std::string EIPDHost() {
  std::string host = Settings::Get(Settings::kEipdHost);
  if (host.empty()) {
    std::string port;
    // Only the host part is used; the port of the STUN address is dropped, since the echo service
    // is reached on kEIPDPort.
    Net::Tools::SplitHostPort(Settings::Get(Settings::kStunAddr), host, port);
  }
  return host;
}

bool PollEIPD(const in_addr& local, in_addr& external, bool& natT) {
  external.s_addr = 0;
  natT = false;
  Net::Tools::SOCKET s = -1;
  uint16_t port = 0;
  if (!CreateBoundUDPSocket(local, s, port)) {
    TLOG.Error("Unable to create UDP socket");
    return false;
  }
  // Closes the socket on each return path below, failures included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{s};
  // UDP may lose the request or the reply; without a time-out recv could then block for ever.
  if (!Net::Tools::SetSocketTimeouts(s, 1000)) {
    TLOG.Error("Unable to set UDP socket timeouts");
    return false;
  }
  const std::string host = EIPDHost();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), kEIPDPort, &hints, &found); rc != 0 || found == nullptr) {
    TLOG.Error("getaddrinfo(%s,%s) failed: %d", host.c_str(), kEIPDPort, errno);
    return false;
  }
  const Net::Tools::AddrInfoPtr service(found, [](addrinfo* a) { ::freeaddrinfo(a); });
  // Connected: the kernel then drops datagrams from anyone but the service, since what it
  // answers is published to peers as this computer's external address.
  if (::connect(s, service->ai_addr, service->ai_addrlen) != 0) {
    TLOG.Error("connect() to the echo service failed: %d", errno);
    return false;
  }
  // The bound port travels low byte first: port 20000 (0x4E20) is sent as 0x20, 0x4E. The reply is
  // read in the same order below.
  const uint8_t request[8] = {0x08, 0xE1, static_cast<uint8_t>(port & 0xFF), static_cast<uint8_t>(port >> 8), 0, 0, 0, 0};
  if (::send(s, request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) return false;
  // One byte more than a valid reply: a longer datagram then gives n == 9 and is rejected, where
  // an 8-byte buffer would cut it to a seemingly good size.
  uint8_t reply[9];
  const ssize_t n = ::recv(s, reply, sizeof reply, 0);
  if (n != 8) return false;
  // Copied without a byte swap, as s_addr is kept in network order; LocalInterfaceState compares
  // it directly with the local address.
  std::memcpy(&external.s_addr, reply + 4, 4);
  natT = (reply[2] | (reply[3] << 8)) == port;
  return true;
}

}  // namespace Tools

const InterfaceState& LocalInterfaceState(const in_addr& local) {
  // in_addr has no ordering of its own; ntohl makes the map sort by numeric address.
  struct ByValue {
    bool operator()(const in_addr& a, const in_addr& b) const { return ntohl(a.s_addr) < ntohl(b.s_addr); }
  };
  static std::mutex mutex;
  static std::map<in_addr, InterfaceState, ByValue> cache;  // never shrinks: references stay valid
  // Held through the probe, so a second caller with the same address waits and then finds the
  // finished entry. Callers with other addresses wait as well.
  std::lock_guard<std::mutex> lock(mutex);
  if (auto found = cache.find(local); found != cache.end()) return found->second;
  // The entry exists before the first probe and stays when all three fail, so an unreachable
  // service leaves the default state cached and later calls do not probe again.
  InterfaceState& state = cache[local];
  const std::string localText = AddressToText(local);
  TLOG.Debug("Probing UDP NAT-T compat from local '%s'", localText.c_str());
  // Only an answer with the port unchanged ends the loop early. A lost reply and a changed port
  // both use up one of the three attempts.
  for (int n = 1; n <= 3; ++n) {
    TLOG.Debug("Performing UDP NAT-Traversal probe #%d", n);
    if (!Tools::PollEIPD(local, state.external_address, state.nat_t_possible)) {
      TLOG.Warning("UDP NAT-T probing server is unavailable");
      continue;
    }
    state.is_public = state.external_address.s_addr == local.s_addr;
    if (state.nat_t_possible) {
      if (state.is_public)
        TLOG.Debug("UDP NAT-Traversal: probably we have externally visible ip '%s'", AddressToText(state.external_address).c_str());
      else
        TLOG.Debug("UDP NAT-Traversal from local '%s' is possible, external ip is '%s'", localText.c_str(),
                   AddressToText(state.external_address).c_str());
      break;
    }
    TLOG.Warning("UDP NAT-Traversal from local '%s' is impossible", localText.c_str());
  }
  return state;
}

// ---- STUN ---------------------------------------------------------------------------------

namespace Stun {

namespace {

void PutBE16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t BE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Decodes an address value; c is the 16 bytes from offset 4 (cookie and transaction id),
// applied as a mask when xored. Returns 0 or an errno-style code.
int DecodeAddress(const uint8_t* v, size_t n, const uint8_t* c, bool xored, Json::Value& out) {
  // The family is in the second byte, so two bytes must be there before it is read. The exact
  // length is checked once the family is known, and only then are port and address read.
  if (n < 2) return EMSGSIZE;
  int family = 0;
  size_t length = 0;
  if (v[1] == 1) {
    family = AF_INET;
    length = 8;
  } else if (v[1] == 2) {
    family = AF_INET6;
    length = 20;
  } else {
    return EAFNOSUPPORT;
  }
  if (n != length) return EMSGSIZE;
  uint8_t port[2] = {v[2], v[3]};
  uint8_t addr[16] = {};
  // length - 4 is the address size, 4 or 16 bytes. An IPv4 address is thus masked with the cookie
  // alone, an IPv6 address with the cookie and the transaction id.
  for (size_t i = 0; i < length - 4; ++i) addr[i] = xored ? static_cast<uint8_t>(v[4 + i] ^ c[i]) : v[4 + i];
  if (xored) {
    // The port is masked with the first two cookie bytes. With the standard cookie (0x21, 0x12),
    // port 20000 (0x4E20) arrives as 0x6F32 and is turned back here.
    port[0] ^= c[0];
    port[1] ^= c[1];
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, addr, text, sizeof text) == nullptr) return EINVAL;
  out = Json::Value(Json::objectValue);
  out["family"] = family;
  out["port"] = BE16(port);
  out["addr"] = text;
  return 0;
}

using Decoder = std::function<int(const uint8_t* v, size_t n, const uint8_t* c, Json::Value& out)>;

// The decoders by attribute type; built once, on first use, and only read afterwards.
const std::map<uint16_t, Decoder>& AttributeHandlers() {
  static const std::map<uint16_t, Decoder> handlers = [] {
    auto plain = [](const uint8_t* v, size_t n, const uint8_t* c, Json::Value& out) { return DecodeAddress(v, n, c, false, out); };
    auto xored = [](const uint8_t* v, size_t n, const uint8_t* c, Json::Value& out) { return DecodeAddress(v, n, c, true, out); };
    return std::map<uint16_t, Decoder>{
        {kMappedAddress, plain}, {kResponseOrigin, plain},       {kOtherAddress, plain},
        {kXorMappedAddress, xored}, {kXorMappedAddressOld, xored},
    };
  }();
  return handlers;
}

}  // namespace

std::vector<uint8_t> BuildBindingRequest() {
  TransactionId id;
  Core::RandomBytes(id.data(), id.size());
  return BuildBindingRequest(id);
}

std::vector<uint8_t> BuildBindingRequest(const TransactionId& id) {
  std::vector<uint8_t> v;
  v.reserve(20);
  PutBE16(v, kBindingRequest);
  // The length field does not count the 20-byte header, and no attributes follow, so it is 0.
  PutBE16(v, 0);
  PutBE16(v, static_cast<uint16_t>(kMagicCookie >> 16));
  PutBE16(v, static_cast<uint16_t>(kMagicCookie));
  v.insert(v.end(), id.begin(), id.end());
  return v;
}

Json::Value ParseMessage(const std::vector<uint8_t>& message, const uint32_t* cookie, int& err) {
  err = 0;
  const size_t size = message.size();
  if (size < 20) {
    err = EMSGSIZE;
    return Json::Value();
  }
  const uint8_t* m = message.data();
  const uint16_t type = BE16(m);
  const uint16_t length = BE16(m + 2);
  // The message must fill the buffer exactly; trailing bytes are refused just as a cut message is.
  if (size != static_cast<size_t>(length) + 20) {
    err = EMSGSIZE;
    return Json::Value();
  }
  if (type & 0xC000) {
    err = EBADMSG;
    return Json::Value();
  }
  if (cookie != nullptr && *cookie != BE32(m + 4)) {
    err = EINVAL;
    return Json::Value();
  }
  Json::Value result(Json::objectValue);
  result["msg"] = type;
  // Covers the cookie and the transaction id, bytes 4 to 19, as 32 hex digits. The id is not
  // compared with any request here; a caller matching replies must use the same 16 bytes of its
  // request.
  result["full_trans_id"] = ToHex(m + 4, 16);
  Json::Value attrs(Json::arrayValue);
  const auto& handlers = AttributeHandlers();
  for (size_t offset = 20; offset < size;) {
    if (offset + 4 > size) {
      err = EMSGSIZE;
      return Json::Value();
    }
    const uint16_t attrType = BE16(m + offset);
    const size_t valueLength = BE16(m + offset + 2);
    const uint8_t* value = m + offset + 4;
    // Keeps the decoders and ToHex inside the message, as they trust valueLength.
    if (offset + 4 + valueLength > size) {
      err = EMSGSIZE;
      return Json::Value();
    }
    Json::Value record(Json::objectValue);
    record["type"] = attrType;
    int attrErr = 0;
    Json::Value decoded;
    // A type without a decoder keeps error 0 and gets its raw bytes as hex. A value that fails to
    // decode also gets hex, with its error code, and parsing goes on.
    if (auto h = handlers.find(attrType); h != handlers.end()) attrErr = h->second(value, valueLength, m + 4, decoded);
    record["error"] = attrErr;
    const bool haveDecoded = attrErr == 0 && !decoded.isNull();
    record["value"] = haveDecoded ? decoded : Json::Value(ToHex(value, valueLength));
    attrs.append(record);
    // Values are padded to a multiple of 4 that valueLength does not count: 5 bytes skip 3 more, 8
    // skip none. If the last value's padding is absent, offset passes size and the loop simply
    // ends.
    offset += 4 + valueLength + ((4 - valueLength % 4) % 4);
  }
  result["attrs"] = attrs;
  return result;
}

Json::Value FindAttribute(const Json::Value& message, uint16_t type) {
  if (!message.isObject()) return Json::Value();
  const Json::Value& attrs = message["attrs"];
  if (!attrs.isArray()) return Json::Value();
  for (const auto& a : attrs)
    if (a.isObject() && a["type"].isUInt() && a["type"].asUInt() == type) return a;
  return Json::Value();
}

std::string AddressText(const Json::Value& address) {
  if (!address.isObject() || !address.isMember("family") || !address.isMember("port") || !address.isMember("addr"))
    return {};
  const Json::Value& family = address["family"];
  const Json::Value& port = address["port"];
  const Json::Value& addr = address["addr"];
  if (!family.isInt() || !port.isUInt() || !addr.isString()) return {};
  const std::string portText = std::to_string(port.asUInt());
  if (family.asInt() == AF_INET) return addr.asString() + ":" + portText;
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  return "[" + addr.asString() + "]:" + portText;
}

std::string MappedAddressText(const Json::Value& message) {
  // The xored forms come first because some NATs rewrite addresses they recognise inside a
  // payload, which would spoil the plain form.
  for (uint16_t type : {kXorMappedAddress, kXorMappedAddressOld, kMappedAddress}) {
    const Json::Value record = FindAttribute(message, type);
    // A record with an error holds hex text, not an address object. The next type is then tried,
    // not a second record of the same type.
    if (!record.isObject() || !record["error"].isInt() || record["error"].asInt() != 0) continue;
    std::string text = AddressText(record["value"]);
    if (!text.empty()) return text;
  }
  return {};
}

std::string ToHex(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 15];
  }
  return s;
}

std::vector<uint8_t> FromHex(const std::string& text) {
  // An odd last character is dropped: "0a1" gives the single byte 0x0a.
  std::vector<uint8_t> out(text.size() / 2, 0);
  auto digit = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    // A pair with one bad digit is left 0 as a whole: "124g56" gives 0x12, 0, 0.
    if (hi < 0 || lo < 0) break;
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace Stun

// ---- Compression method names --------------------------------------------------------------

namespace {
const char* const kCompressionNames[] = {"no", "zlib", "lz4"};
}

// Aliases are not resolved here: "bestsize" gives 0 unless it goes through CompressionMethodAlias
// first, which makes it "zlib" and so 1. The index in kCompressionNames is the code, so the order
// of the names must stay.
int CompressionMethodCode(const std::string& name) {
  for (int i = 0; i < 3; ++i)
    if (name == kCompressionNames[i]) return i;
  return 0;
}

std::string CompressionMethodName(int code) { return code >= 0 && code < 3 ? kCompressionNames[code] : "lz4"; }

std::string CompressionMethodAlias(const std::string& name) {
  if (name == "bestsize") return "zlib";
  if (name == "bestspeed") return "lz4";
  return name;
}

}  // namespace tarvik::Net::NATT
