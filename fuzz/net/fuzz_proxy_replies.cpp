// Proxy handshakes against arbitrary proxy replies: the first byte chooses SOCKS4, SOCKS5
// (with or without credentials) or HTTP CONNECT; the rest is what the proxy answers. Also
// feeds the bytes to the pure reply parsers and the node-id parser of certificate names.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Net/Proxy.h"
#include "hubmodule/shared/common/SSL/SSL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)tarvik::Net::Proxy::HTTPStatus(rest);
  (void)tarvik::SSL::ParseNodeId(rest);
  if (size >= 3) (void)tarvik::Net::Proxy::SOCKS5BoundSize(data[1], data[2]);

  static const char* kTypes[] = {"socks4", "socks5", "socks5", "http"};
  const int kind = data[0] % 4;
  const std::string settings = std::string(R"({"enabled":true,"host":"127.0.0.1","port":1,"dns":true,"type":")") +
                               kTypes[kind] + "\"}";
  const std::string auth = kind == 2 || kind == 3 ? R"({"enabled":true,"user":"u"})" : "";
  tarvik::Net::Proxy proxy = tarvik::Net::Proxy::FromTexts(settings, auth, "p");
  proxy.SetTimeoutMs(50);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // The whole answer is waiting before the handshake starts; then the proxy end closes.
  if (!rest.empty() && ::send(fds[1], rest.data(), rest.size(), MSG_NOSIGNAL) < 0) {
  }
  ::shutdown(fds[1], SHUT_WR);
  (void)proxy.Handshake(fds[0], "target.example", "443");
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
