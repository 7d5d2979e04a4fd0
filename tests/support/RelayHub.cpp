/*
 * Runs relay-hub.js under a NodeService with a freshly made certificate, and answers test queries
 * by filtering the service's event list anew on each call. Construction goes certificate, service,
 * relay port, and stops at the first failure, leaving the reason in failure_. Without a service
 * the queries return empty results, Command returns false and WaitFor tests its predicate once.
 * JoinRelay stands apart from the class: given a relay port, it performs the join over plain TCP
 * and then starts TLS on the same socket.
 */
#include "tests/support/RelayHub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "hubmodule/hub/ChannelWire.h"
#include "hubmodule/hub/JsonText.h"
#include "hubmodule/shared/common/Net/SSLSocket.h"
#include "hubmodule/shared/common/SSL/SSL.h"
#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Platform.h"

namespace vn::test {

namespace {
constexpr const char* kModule = "ws";
}  // namespace

std::string RelayHub::Unavailable() { return NodeService::MissingModule(kModule); }

RelayHub::RelayHub(Options options) {
  // On failure service_ stays null, the state the methods below test for before they forward a
  // call.
  if (!MakeServerCertificate(dir_.path(), options.names, failure_)) return;
  const std::string d = dir_.path().string();
  Json::Value tokens(Json::objectValue);
  for (const auto& [k, v] : options.tokens) tokens[k] = v;
  std::vector<std::string> args = {"--cert", d + "/server.pem", "--key", d + "/server.key", "--ping",
                                   std::to_string(options.ping), "--tokens",
                                   kelmark::vn2::hubmodule::json::Write(tokens), "--host", options.host};
  if (!options.pong) args.push_back("--no-pong");
  service_ = std::make_unique<NodeService>("relay-hub.js", args, dir_.path() / "relay-hub.log", kModule);
  failure_ = service_->failure();
  // front() needs at least one "listening" event to be collected by the time the service reports
  // no failure. On failure relay_port_ keeps its 0.
  if (failure_.empty()) relay_port_ = service_->Events("listening").front()["relay"].asInt();
}

RelayHub::~RelayHub() = default;

bool RelayHub::Command(const Json::Value& command) { return service_ && service_->Command(command); }

std::vector<Json::Value> RelayHub::Events() { return service_ ? service_->Events() : std::vector<Json::Value>(); }

std::vector<Json::Value> RelayHub::Events(const std::string& kind) {
  return service_ ? service_->Events(kind) : std::vector<Json::Value>();
}

std::vector<std::string> RelayHub::Received() {
  std::vector<std::string> out;
  for (auto& e : Events("recv")) out.push_back(e["text"].asString());
  return out;
}

std::vector<Json::Value> RelayHub::ReceivedEvents(const std::string& command) {
  std::vector<Json::Value> out;
  for (auto& e : Events("recv")) {
    Json::Value m;
    // A received text that does not parse as JSON is skipped, so plain texts can be mixed with
    // messages.
    if (kelmark::vn2::hubmodule::json::Parse(e["text"].asString(), m) &&
        kelmark::vn2::hubmodule::json::Text(m, "_") == command)
      out.push_back(e);
  }
  return out;
}

std::vector<std::string> RelayHub::Received(const std::string& command) {
  std::vector<std::string> out;
  for (auto& e : ReceivedEvents(command)) out.push_back(e["text"].asString());
  return out;
}

size_t RelayHub::Count(const std::string& kind) { return Events(kind).size(); }

bool RelayHub::WaitFor(const std::function<bool()>& predicate, int ms) {
  // With no service no event can arrive, so the predicate is evaluated once and ms plays no part.
  return service_ ? service_->WaitFor(predicate, ms) : predicate();
}

bool RelayHub::WaitForCount(const std::string& kind, size_t count, int ms) {
  // Counts afresh at each check and accepts more than count, so events that arrive in a burst
  // cannot jump past the condition. A count of 0 holds at once.
  return WaitFor([&] { return Count(kind) >= count; }, ms);
}

void ConfigureHubClient(const RelayHub& hub, const TempDir& home, bool withCa) {
  ::setenv("VN_CONFIG_HOME", home.path().c_str(), 1);
  const bool root = tarvik::Platform::IsRoot();
  tarvik::Config::SetString("server_host", "localhost", root);
  // The hub must be running by now: without a service port() gives 0, and that would be stored.
  tarvik::Config::SetString("hub_port", std::to_string(hub.port()), root);
  tarvik::Config::SetString("tls_ca_file", withCa ? hub.ca_file() : "", root);
}

tarvik::IO::Transport::Ptr JoinRelay(int relay_port, const std::string& own, const std::string& peer,
                                     const std::string& chid, uint16_t* status) {
  namespace wire = kelmark::vn2::hubmodule::wire;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(relay_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Join and reply have the same fixed size, so the read below knows how many bytes to wait for.
  std::array<uint8_t, wire::kJoinSize> join{}, reply{};
  // The relay answers only once the other end has joined too; when that end never comes,
  // the join fails after a while instead of waiting for ever.
  const timeval wait{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const int one = 1;  // as the program's own channel sockets
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The order matters: connect, build the join, send it, read the reply. The first step that fails
  // closes the socket and leaves *status untouched. MSG_NOSIGNAL turns a closed connection into an
  // error instead of a SIGPIPE that would end the test process, and MSG_WAITALL gathers a reply
  // that arrives in pieces, so a short read means the relay closed or the wait ran out.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !wire::RelayJoin(own, peer, chid, join) ||
      ::send(fd, join.data(), join.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(join.size()) ||
      ::recv(fd, reply.data(), reply.size(), MSG_WAITALL) != static_cast<ssize_t>(reply.size())) {
    ::close(fd);
    return nullptr;
  }
  wire::RelayReply r;
  wire::ParseRelayReply(reply.data(), reply.size(), r);
  // Stored before the check, so that the caller also learns the status of a refused join.
  if (status) *status = r.status;
  if (r.status != 0) {
    ::close(fd);
    return nullptr;
  }
  // A zero timeout means no limit. Left at 20 seconds, the join's timeout would also make reads
  // fail on a channel that is merely idle.
  const timeval forever{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
  // Role 0 makes this end the TLS server, any other role the client.
  const bool server = r.role == 0;
  auto t = tarvik::Net::CreateSSLTransport(r.name, fd, tarvik::SSL::CreateContextEC(server ? own : ""), server);
  // Without a transport the descriptor still belongs to this function. On success it lives on with
  // the transport.
  if (!t) ::close(fd);
  return t;
}

}  // namespace vn::test
