#pragma once
// Proxy settings ("proxy_settings", "proxy_auth") and the handshakes that turn a socket
// connected to the proxy into a tunnel to the target: SOCKS4 / SOCKS4a, SOCKS5 (RFC 1928,
// user name and password of RFC 1929) and HTTP CONNECT (Basic credentials).
//
// The proxy password is a secret: it lives in the secret store (platform/secrets), never in
// the clear settings file and never in a log line. A password still found in "proxy_auth"
// (written by an older version or by hand) is moved into the secret store on load.
//
// Every handshake is bounded by one time-out for the whole exchange (a deadline for every
// receive, SO_SNDTIMEO for sends) and reads exactly the proxy's reply, so no byte of the
// tunnel is lost or leaks into it.
// Handshakes run on the connector's worker thread; the object is immutable after Load.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::Net {

class Proxy {
 public:
  static constexpr int kDefaultTimeoutMs = 10000;

  // From the settings and the secret store. `enabled`: "proxy_settings" is a JSON object
  // whose "enabled" is true (true, a non-zero number or "true") and whose "type" is not
  // "none"; credentials likewise from "proxy_auth".
  static Proxy Load();
  // Parses the two setting texts; the password is taken from `passwd` (the secret).
  static Proxy FromTexts(const std::string& settings, const std::string& auth, const std::string& passwd);
  // Stores the credentials: "proxy_auth" gets {"enabled", "user"}, the password goes to the
  // secret store (removed from it when empty).
  static bool SaveAuth(bool enabled, const std::string& user, const std::string& passwd);

  bool Enabled() const { return enabled_; }
  const std::string& Type() const { return type_; }
  const std::string& Host() const { return host_; }
  const std::string& Port() const { return port_; }
  bool Dns() const { return dns_; }
  bool AuthEnabled() const { return authEnabled_; }
  const std::string& User() const { return user_; }
  void SetTimeoutMs(int ms) { timeoutMs_ = ms; }

  // By "type"; false (no log line) for any other type. The socket is blocking and
  // connected to the proxy.
  bool Handshake(int socket, const std::string& host, const std::string& port) const;
  bool InitSOCKS4(int socket, const std::string& host, const std::string& port) const;
  bool InitSOCKS5(int socket, const std::string& host, const std::string& port) const;
  bool InitHTTP(int socket, const std::string& host, const std::string& port) const;

  // ---- Pure request builders and reply parsers (fuzzed) ----
  // SOCKS4 request; `address` holds the target's four IPv4 bytes (ignored with dns).
  // False when user or host is longer than 255 bytes.
  static bool BuildSOCKS4(bool dns, const uint8_t address[4], uint16_t port, const std::string& user,
                          const std::string& host, std::vector<uint8_t>& out);
  // RFC 1929 request; false when user or password is longer than 255 bytes.
  static bool BuildSOCKS5Auth(const std::string& user, const std::string& passwd, std::vector<uint8_t>& out);
  // Connect request: domain form (atyp 3) when dns, else IPv4 (4 bytes) or IPv6 (16 bytes).
  static bool BuildSOCKS5Connect(bool dns, const std::string& host, const std::vector<uint8_t>& address,
                                 uint16_t port, std::vector<uint8_t>& out);
  // Bytes of a SOCKS5 reply after its first 4 (bound address and port) for address type
  // atyp; for a domain (3) `domainLength` is the byte after the header. -1: unknown type.
  static int SOCKS5BoundSize(uint8_t atyp, uint8_t domainLength);
  static const char* SOCKS4Message(uint8_t code);
  static const char* SOCKS5Message(uint8_t rep);
  static std::string BuildHTTPRequest(const std::string& target, const std::string& port, bool auth,
                                      const std::string& user, const std::string& passwd);
  // The status code of an HTTP response head (status line), -1 when it has none.
  static int HTTPStatus(const std::string& head);
  // Largest HTTP response head read before giving up.
  static constexpr size_t kMaxHTTPHead = 16384;

 private:
  bool TargetAddress(const std::string& host, const std::string& port, std::vector<uint8_t>& address) const;

  bool enabled_ = false;
  std::string type_, host_, port_;
  bool dns_ = true;
  bool authEnabled_ = false;
  std::string user_, passwd_;
  int timeoutMs_ = kDefaultTimeoutMs;
};

}  // namespace tarvik::Net
