/*
 * Reads the proxy settings into a Proxy and opens a tunnel through a SOCKS4, SOCKS5 or HTTP
 * CONNECT proxy on a socket that the caller has already connected to it. Load gathers two settings
 * texts and the password from the secret store, and FromTexts turns them into the fields that the
 * handshakes read. Handshake picks the exchange by type; the Build functions make its messages
 * without touching the socket, and the helpers at the top send and receive under one deadline.
 * Nothing past the proxy's answer may be read, since the next byte already belongs to the target.
 * A false result leaves the exchange unfinished, so the socket cannot serve as a tunnel.
 */
#include "hubmodule/shared/common/Net/Proxy.h"

#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Net/Tools.h"
#include "platform/prefs/JsonText.h"
#include "platform/secrets/SecretStore.h"

namespace tarvik::Net {

namespace {

// The one name under which Load and SaveAuth store, read and remove the password; with another
// value, a password saved earlier would no longer be found.
constexpr const char* kSecretKey = "proxy_auth";

// The settings texts come from a file a person may have edited: read without throwing.
bool ParseObject(const std::string& text, Json::Value& out) {
  // An unset setting arrives as empty text and takes the same path as one that does not parse: the
  // callers keep their defaults.
  if (text.empty()) return false;
  return platform::prefs::ParseJsonObject(text, out);
}

// Accepts the forms a hand-edited flag may take: true, a nonzero number such as 1, or exactly the
// string "true". The strings "1" and "True" give false, and so does a missing member, which reads
// as null.
bool IsTrue(const Json::Value& v) {
  if (v.isBool()) return v.asBool();
  if (v.isNumeric()) return v.asDouble() != 0;
  if (v.isString()) return v.asString() == "true";
  return false;
}

// Lets a port be written as 1080 or "1080", both giving "1080". Other kinds of value, null
// included, give an empty string.
std::string Text(const Json::Value& v) {
  if (v.isString()) return v.asString();
  if (v.isIntegral()) return std::to_string(v.asLargestInt());
  return {};
}

// Sends every byte (the socket has a send time-out).
bool SendAll(int s, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a connection closed by the proxy into an error return; without it the
    // send could raise SIGPIPE and end the process.
    const ssize_t r = ::send(s, p, n, MSG_NOSIGNAL);
    // An interrupted send has taken no bytes, so the same range is tried again; this has to be
    // tested before the general failure below.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads errno as the failed send or wait left it, so call it straight after the failure, before
// logging or another system call can change it.
bool TimedOut() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// The handshake's time-out: a send and receive time-out on the socket for its scope, and
// one deadline for the whole exchange, so a proxy that answers piece by piece cannot hold
// the handshake past it.
class ScopedTimeouts {
 public:
  ScopedTimeouts(int s, int ms)
      : s_(s), deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {
    Tools::SetSocketTimeouts(s, ms);
  }
  // Clears the handshake's limit from the socket on every way out, so that it does not apply to
  // the tunnel's later traffic.
  ~ScopedTimeouts() { Tools::SetSocketTimeouts(s_, 0); }

  // Waits until the socket is readable, at most until the deadline; false (errno EAGAIN)
  // once it has passed.
  bool WaitReadable() const {
    for (;;) {
      // Worked out anew in each round, so a poll interrupted by a signal waits only for what is
      // left and does not start the full time again.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{s_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return true;  // the receive reports the error
    }
    errno = EAGAIN;
    return false;
  }

 private:
  int s_;
  std::chrono::steady_clock::time_point deadline_;
};

// Receives exactly n bytes before the handshake's deadline; false when fewer came.
bool RecvExact(int s, void* buffer, size_t n, const ScopedTimeouts& timeouts) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    if (!timeouts.WaitReadable()) return false;
    const ssize_t r = ::recv(s, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means that the proxy closed the connection before all n bytes came.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Text that does not start with a number gives 0.
uint16_t PortNumber(const std::string& port) { return static_cast<uint16_t>(std::atoi(port.c_str())); }

// Used for log texts only; the brackets are put round every host, not just IPv6 literals.
std::string Target(const std::string& host, const std::string& port) { return "[" + host + "]:" + port; }

}  // namespace

Proxy Proxy::FromTexts(const std::string& settings, const std::string& auth, const std::string& passwd) {
  Proxy p;
  Json::Value s;
  if (ParseObject(settings, s)) {
    p.type_ = Text(s["type"]);
    p.host_ = Text(s["host"]);
    p.port_ = Text(s["port"]);
    // Without a "dns" member the proxy resolves the target's name; only an explicit false value
    // makes this computer resolve it.
    p.dns_ = s.isMember("dns") ? IsTrue(s["dns"]) : true;
    // Type "none" overrules the enabled flag, so both must agree before the proxy counts as
    // enabled.
    p.enabled_ = IsTrue(s["enabled"]) && p.type_ != "none";
  }
  Json::Value a;
  if (ParseObject(auth, a)) {
    p.authEnabled_ = IsTrue(a["enabled"]);
    // User and password stay empty while authentication is off, even if texts for them are stored.
    if (p.authEnabled_) {
      p.user_ = Text(a["user"]);
      p.passwd_ = passwd;
    }
  }
  return p;
}

Proxy Proxy::Load() {
  const std::string settings = Settings::Get(Settings::kProxySettings);
  std::string auth = Settings::Get(Settings::kProxyAuth);
  Json::Value a;
  static std::atomic<bool> reported{false};
  // The exchange stands last in the condition, so the flag is used up only by a text that really
  // fails to parse, and the error is logged once per process however often Load runs.
  if (Json::Value s; !settings.empty() && !ParseObject(settings, s) && !reported.exchange(true))
    TLOG.Error("the \"proxy_settings\" text of the settings is not a JSON object: no proxy is used");
  if (ParseObject(auth, a) && a.isMember("passwd")) {
    // A password in the clear settings file: move it into the secret store.
    const std::string passwd = Text(a["passwd"]);
    // The settings text is rewritten only after the store has accepted the password; if the store
    // fails, the clear copy stays and the next Load tries again.
    if (platform::secrets::Set(kSecretKey, passwd)) {
      a.removeMember("passwd");
      Json::StreamWriterBuilder w;
      w["indentation"] = "";
      auth = Json::writeString(w, a);
      Settings::Set(Settings::kProxyAuth, auth);
      TLOG.Info("Moved the proxy password from the settings into the secret store.");
    }
  }
  // Limits the warning to once per process; as above, the flag is set only when the file backend
  // is in use.
  static std::atomic<bool> warned{false};
  if (platform::secrets::ActiveBackend() == platform::secrets::Backend::File && !warned.exchange(true))
    TLOG.Warning("No Secret Service on the session bus; the proxy password is kept in '%s' (mode 0600).",
                 platform::secrets::FilePath().c_str());
  const std::string passwd = platform::secrets::Get(kSecretKey).value_or("");
  return FromTexts(settings, auth, passwd);
}

// Writes the flag and user to the settings and the password to the secret store only. An empty
// password removes the stored one. The result speaks for the secret store alone: the settings text
// has been set by then, even when false is returned.
bool Proxy::SaveAuth(bool enabled, const std::string& user, const std::string& passwd) {
  Json::Value a(Json::objectValue);
  a["enabled"] = enabled;
  a["user"] = user;
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  Settings::Set(Settings::kProxyAuth, Json::writeString(w, a));
  return passwd.empty() ? platform::secrets::Remove(kSecretKey) : platform::secrets::Set(kSecretKey, passwd);
}

// ---- builders and parsers -----------------------------------------------------------------

bool Proxy::BuildSOCKS4(bool dns, const uint8_t address[4], uint16_t port, const std::string& user,
                        const std::string& host, std::vector<uint8_t>& out) {
  if (user.size() > 255 || (dns && host.size() > 255)) return false;
  // Version 4, command 1 (connect), then the port with its high byte first: port 1080 gives 4 and
  // 56, as 4 * 256 + 56 = 1080.
  out = {4, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)};
  if (dns)
    out.insert(out.end(), {0, 0, 0, 1});
  else
    out.insert(out.end(), address, address + 4);
  out.insert(out.end(), user.begin(), user.end());
  // The zero byte ends the user name and must be sent even when the name is empty.
  out.push_back(0);
  if (dns) {
    out.insert(out.end(), host.begin(), host.end());
    out.push_back(0);
  }
  return true;
}

// Each text follows a length of one byte, hence the limit of 255. User "bob" with password "xy"
// gives 1, 3, 'b', 'o', 'b', 2, 'x', 'y'.
bool Proxy::BuildSOCKS5Auth(const std::string& user, const std::string& passwd, std::vector<uint8_t>& out) {
  if (user.size() > 255 || passwd.size() > 255) return false;
  out = {1, static_cast<uint8_t>(user.size())};
  out.insert(out.end(), user.begin(), user.end());
  out.push_back(static_cast<uint8_t>(passwd.size()));
  out.insert(out.end(), passwd.begin(), passwd.end());
  return true;
}

// Writes the address in one of three forms, each marked by a type byte: 3 for a host name with its
// length, 1 for four bytes of IPv4, 4 for sixteen bytes of IPv6. On false, out may already hold
// the first bytes and must not be sent.
bool Proxy::BuildSOCKS5Connect(bool dns, const std::string& host, const std::vector<uint8_t>& address,
                               uint16_t port, std::vector<uint8_t>& out) {
  out = {5, 1, 0};
  if (dns) {
    if (host.empty() || host.size() > 255) return false;
    out.push_back(3);
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  } else if (address.size() == 4 || address.size() == 16) {
    out.push_back(address.size() == 4 ? 1 : 4);
    out.insert(out.end(), address.begin(), address.end());
  } else {
    return false;
  }
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port & 0xFF));
  return true;
}

// Counts the bytes after the type byte: the address plus two for the port. A name also counts its
// own length byte, so a name of 11 characters gives 1 + 11 + 2 = 14. An unknown type gives -1, as
// the end of the reply cannot then be told.
int Proxy::SOCKS5BoundSize(uint8_t atyp, uint8_t domainLength) {
  switch (atyp) {
    case 1: return 4 + 2;
    case 4: return 16 + 2;
    case 3: return 1 + domainLength + 2;
    default: return -1;
  }
}

// Code 90 means granted and is handled by the caller. Callers pass 0 when no full reply came,
// which gives the general text.
const char* Proxy::SOCKS4Message(uint8_t code) {
  switch (code) {
    case 91: return "SOCKS4: request rejected or failed.";
    case 92: return "SOCKS4: request rejected because SOCKS server cannot connect to identd on the client.";
    case 93: return "SOCKS4: request rejected because the client program and identd report different user-ids.";
    default: return "SOCKS4: General Failure or Failed to connect destination server.";
  }
}

const char* Proxy::SOCKS5Message(uint8_t rep) {
  switch (rep) {
    case 1: return "SOCKS5: general SOCKS server failure.";
    case 2: return "SOCKS5: connection not allowed by ruleset.";
    case 3: return "SOCKS5: Network unreachable.";
    case 4: return "SOCKS5: Host unreachable.";
    case 5: return "SOCKS5: Connection refused.";
    case 6: return "SOCKS: TTL expired.";
    case 7: return "SOCKS5: Command not supported.";
    case 8: return "SOCKS5: Address type not supported.";
    case 9: return "SOCKS5: to X'FF' unassigned.";
    default: return "SOCKS5: General Failure or Failed to connect destination server.";
  }
}

// The target goes in as it stands, so an IPv6 address must already have its brackets. The empty
// line added at the end closes the request; without it the proxy would go on waiting for headers.
std::string Proxy::BuildHTTPRequest(const std::string& target, const std::string& port, bool auth,
                                    const std::string& user, const std::string& passwd) {
  std::string req = "CONNECT " + target + ":" + port + " HTTP/1.0\r\n";
  if (auth) {
    const std::string cred = user + ":" + passwd;
    std::string b64;
    Core::Base64Encode(std::vector<uint8_t>(cred.begin(), cred.end()), b64);
    req += "Proxy-Authorization: Basic " + b64 + "\r\n";
  }
  return req + "\r\n";
}

// Takes the three digits after the first space of the first line: in "HTTP/1.0 200 OK" the space
// is at index 8 and the digits at 9 to 11. A line too short, a character that is no digit or a
// longer number such as "2000" gives -1.
int Proxy::HTTPStatus(const std::string& head) {
  const size_t eol = head.find('\n');
  const std::string line = head.substr(0, eol);
  const size_t sp = line.find(' ');
  if (sp == std::string::npos || line.size() < sp + 4) return -1;
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return -1;
    code = code * 10 + (line[i] - '0');
  }
  if (line.size() > sp + 4 && line[sp + 4] != ' ' && line[sp + 4] != '\r') return -1;
  return code;
}

// ---- handshakes ---------------------------------------------------------------------------

bool Proxy::TargetAddress(const std::string& host, const std::string& port, std::vector<uint8_t>& address) const {
  auto ai = Tools::GetAddrInfoPtr(host, port);
  if (!ai) {
    TLOG.Error("Failed to resolve address of remote peer '%s'", Target(host, port).c_str());
    return false;
  }
  if (ai->ai_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    address.assign(b, b + 4);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
    const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    address.assign(b, b + 16);
  }
  return true;
}

// Goes by the type alone and does not look at the enabled flag. The names must match exactly; any
// other type gives false with nothing sent or logged.
bool Proxy::Handshake(int socket, const std::string& host, const std::string& port) const {
  if (type_ == "socks4") return InitSOCKS4(socket, host, port);
  if (type_ == "socks5") return InitSOCKS5(socket, host, port);
  if (type_ == "http") return InitHTTP(socket, host, port);
  return false;
}

bool Proxy::InitSOCKS4(int socket, const std::string& host, const std::string& port) const {
  const std::string target = Target(host, port);
  // Four zero bytes keep the pointer passed to BuildSOCKS4 valid when the proxy resolves the name;
  // the builder then ignores them.
  std::vector<uint8_t> address(4, 0);
  if (!dns_) {
    if (!TargetAddress(host, port, address)) return false;
    if (address.size() != 4) {
      TLOG.Error("SOCKS4: the IPv6 target '%s' cannot be reached through a SOCKS4 proxy.", target.c_str());
      return false;
    }
  }
  std::vector<uint8_t> req;
  if (!BuildSOCKS4(dns_, address.data(), PortNumber(port), authEnabled_ ? user_ : std::string(), host, req)) {
    TLOG.Error("SOCKS4: user name or host name too long.");
    return false;
  }
  // The time starts here, after the local name lookup, so a slow lookup takes nothing from the
  // proxy's time but is not bounded by it either.
  ScopedTimeouts t(socket, timeoutMs_);
  uint8_t reply[8] = {};
  const bool ok = SendAll(socket, req.data(), req.size()) && RecvExact(socket, reply, sizeof reply, t);
  // The second byte of the eight holds the result, 90 for granted; the others are read only to
  // take the whole reply off the socket.
  if (ok && reply[1] == 90) {
    TLOG.Debug("Connected via SOCKS4 proxy to '%s'.", target.c_str());
    return true;
  }
  if (!ok && TimedOut()) TLOG.Error("SOCKS4: no answer from the proxy within %d ms.", timeoutMs_);
  TLOG.Error("%s", SOCKS4Message(ok ? reply[1] : 0));
  return false;
}

bool Proxy::InitSOCKS5(int socket, const std::string& host, const std::string& port) const {
  const std::string target = Target(host, port);
  std::vector<uint8_t> address;
  if (!dns_ && !TargetAddress(host, port, address)) return false;
  std::vector<uint8_t> connect;
  // Both messages are built before the first byte is sent, so a text that does not fit fails here
  // without starting an exchange.
  if (!BuildSOCKS5Connect(dns_, host, address, PortNumber(port), connect)) {
    TLOG.Error("SOCKS5: host name too long.");
    return false;
  }
  std::vector<uint8_t> auth;
  if (!BuildSOCKS5Auth(authEnabled_ ? user_ : std::string(), authEnabled_ ? passwd_ : std::string(), auth)) {
    TLOG.Error("SOCKS5: user name or password too long.");
    return false;
  }
  ScopedTimeouts t(socket, timeoutMs_);
  // Offers a single method: 2 (user name and password) when authentication is on, otherwise 0
  // (none).
  const uint8_t hello[3] = {5, 1, static_cast<uint8_t>(authEnabled_ ? 2 : 0)};
  uint8_t choice[2] = {};
  if (!SendAll(socket, hello, sizeof hello) || !RecvExact(socket, choice, sizeof choice, t) || choice[0] != 5 ||
      (choice[1] != 0 && choice[1] != 2)) {
    if (TimedOut()) TLOG.Error("SOCKS5: no answer from the proxy within %d ms.", timeoutMs_);
    TLOG.Error("SOCKS5: no acceptable authentication method.");
    return false;
  }
  // The proxy's choice decides, not the setting: if it picks 0, the login is skipped.
  if (choice[1] == 2) {
    uint8_t status[2] = {};
    if (!SendAll(socket, auth.data(), auth.size()) || !RecvExact(socket, status, sizeof status, t) || status[1] != 0) {
      TLOG.Error("Unable to authenticate on SOCKS5 proxy server.");
      return false;
    }
  }
  // Four fixed bytes plus room for the length byte of a name. The fifth is read only for address
  // type 3 and stays 0 for the others, where SOCKS5BoundSize ignores it.
  uint8_t head[5] = {};
  if (!SendAll(socket, connect.data(), connect.size()) || !RecvExact(socket, head, 4, t)) {
    if (TimedOut()) TLOG.Error("SOCKS5: no answer from the proxy within %d ms.", timeoutMs_);
    TLOG.Error("%s", SOCKS5Message(0));
    return false;
  }
  if (head[0] != 5 || head[1] != 0) {
    // The second byte is a SOCKS5 reply code only if the first one is 5; otherwise the general
    // text is logged.
    TLOG.Error("%s", SOCKS5Message(head[0] == 5 ? head[1] : 0));
    return false;
  }
  // The bound address is read by its type, so nothing of it stays in the tunnel.
  if (head[3] == 3 && !RecvExact(socket, head + 4, 1, t)) {
    TLOG.Error("%s", SOCKS5Message(0));
    return false;
  }
  int rest = SOCKS5BoundSize(head[3], head[4]);
  if (rest < 0) {
    TLOG.Error("%s", SOCKS5Message(8));
    return false;
  }
  // The length byte counted by SOCKS5BoundSize has already been read into head; waiting for it
  // again would take a byte of the tunnel or run into the deadline.
  if (head[3] == 3) rest -= 1;
  // Large enough for the longest case: a name of 255 bytes and the port, 257 in all.
  uint8_t bound[260];
  if (!RecvExact(socket, bound, static_cast<size_t>(rest), t)) {
    TLOG.Error("%s", SOCKS5Message(0));
    return false;
  }
  TLOG.Debug("Connected via SOCKS5 proxy to '%s'.", target.c_str());
  return true;
}

bool Proxy::InitHTTP(int socket, const std::string& host, const std::string& port) const {
  const std::string target = Target(host, port);
  std::string name = host;
  // With local resolution the proxy is given a numeric address and never sees the host name.
  if (!dns_) {
    std::vector<uint8_t> address;
    if (!TargetAddress(host, port, address)) return false;
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(address.size() == 4 ? AF_INET : AF_INET6, address.data(), text, sizeof text);
    name = address.size() == 4 ? std::string(text) : "[" + std::string(text) + "]";
  } else if (host.find(':') != std::string::npos) {
    name = "[" + host + "]";  // an IPv6 literal needs brackets before the port
  }
  const std::string req = BuildHTTPRequest(name, port, authEnabled_, user_, passwd_);
  ScopedTimeouts t(socket, timeoutMs_);
  std::string head;
  bool ok = SendAll(socket, req.data(), req.size());
  // Read the answer byte by byte up to the blank line: what follows belongs to the tunnel.
  while (ok && head.size() < kMaxHTTPHead) {
    char c;
    if (!RecvExact(socket, &c, 1, t)) {
      ok = false;
      break;
    }
    head += c;
    // A bare "\n\n" is accepted as well as the standard line ends, so a proxy that leaves out the
    // carriage returns does not hold the loop until the deadline.
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    if (head.size() >= 2 && head.compare(head.size() - 2, 2, "\n\n") == 0) break;
  }
  if (!ok && TimedOut()) TLOG.Error("HTTP proxy: no answer within %d ms.", timeoutMs_);
  // The loop also ends when the head reaches kMaxHTTPHead, perhaps in the middle of the headers,
  // so a head of that size counts as a failure whatever its status.
  const bool complete = ok && head.size() < kMaxHTTPHead;
  if (complete && HTTPStatus(head) == 200) {
    TLOG.Debug("Connected via HTTP proxy to '%s'.", target.c_str());
    return true;
  }
  TLOG.Error("Unable to connect via http proxy.");
  return false;
}

}  // namespace tarvik::Net
