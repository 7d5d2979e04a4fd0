#pragma once
// Free functions around BSD sockets shared by the TCP acceptor and connector, the proxy
// handshakes, the external-address probe, the hole puncher and the hub module. Every
// function logs its failures at "ERR" and reports them by its result; none throws.
// Any thread.
#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvik::Net::Tools {

using SOCKET = int;
using AddrInfoPtr = std::shared_ptr<addrinfo>;  // the deleter frees the whole list

// "[h]:p" -> h, p; "h:p" -> h, p (first colon); "p" -> port only, host unchanged. Always true.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port);
// Resolves for a stream socket; family AF_INET6 when host contains ':', else AF_INET.
// Empty pointer (and one "ERR" line) on failure.
AddrInfoPtr GetAddrInfoPtr(const std::string& host, const std::string& port);
// SO_RCVTIMEO then SO_SNDTIMEO; 0 ms removes the time-outs.
bool SetSocketTimeouts(SOCKET s, int ms);
bool SetSocketBlocking(SOCKET s, bool blocking);
// SO_KEEPALIVE, TCP_KEEPIDLE = idle/1000 s, TCP_KEEPCNT = 9, TCP_KEEPINTVL = interval/1000 s.
// Socket 0: false without a log line.
bool SetSocketKeepAlive(int s, long idleMs, long intervalMs);
// Linux has no connection-establishment time-out option for a socket; that time-out is
// enforced by ConnectWithTimeout before the socket is handed over. On a connected socket
// this therefore sets nothing and returns true (false for a socket below 1).
// TCP_USER_TIMEOUT is deliberately not used: it would drop live connections.
bool SetSocketUserTimeout(int s, unsigned ms);
// connect() with a deadline: non-blocking connect, poll, then the socket's blocking mode is
// restored. 0 on success; else the errno value (ETIMEDOUT when the deadline passed).
int ConnectWithTimeout(SOCKET s, const sockaddr* address, socklen_t length, int timeoutMs);
bool SockAddrToString(const sockaddr* address, socklen_t length, std::string& host, std::string& port);
// "0a-1b-2c-3d-4e-5f"; "00-00-00-00-00-00" for count 0.
std::string MacAddressToString(const uint8_t* bytes, size_t count);
// A local liveness listener on 127.0.0.1:port for an external process monitor: each
// connection is held open for 2 s, then closed. Runs until the process ends.
bool LaunchMONITHost(const std::string& port);

}  // namespace tarvik::Net::Tools
