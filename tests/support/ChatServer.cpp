/*
 * Drives a chat server script through a NodeService. Start builds the command line, the reply,
 * push and raw helpers build JSON commands that go out through Command, and the queries filter the
 * events the service has collected. After Kill, or when no certificate could be made, service_ is
 * empty: commands then return false and queries return empty lists.
 */
#include "tests/support/ChatServer.h"

#include <signal.h>

namespace vn::test {

namespace {
constexpr const char* kModule = "socket.io";
}  // namespace

std::string ChatServer::Unavailable() { return NodeService::MissingModule(kModule); }

ChatServer::ChatServer(Options options) : options_(std::move(options)) {
  certs_ = options_.cert_dir.empty() ? dir_.path() : options_.cert_dir;
  // A failed certificate returns before Start, which leaves service_ empty and port_ at 0.
  if (options_.cert_dir.empty() && !MakeServerCertificate(certs_, {"DNS:localhost", "IP:127.0.0.1"}, failure_)) return;
  // The first Start passes port 0. The port read back here is the one url() reports and Restart
  // passes again.
  if (Start()) port_ = service_->port();
}

ChatServer::~ChatServer() = default;

bool ChatServer::Start() {
  const std::string c = certs_.string();
  std::vector<std::string> args = {"--cert", c + "/server.pem", "--key", c + "/server.key", "--port",
                                   std::to_string(port_), "--path", options_.path, "--ping-interval",
                                   std::to_string(options_.ping_interval), "--ping-timeout",
                                   std::to_string(options_.ping_timeout)};
  service_ = std::make_unique<NodeService>(options_.script, args, dir_.path() / (options_.script + ".log"), kModule);
  failure_ = service_->failure();
  return failure_.empty();
}

std::string ChatServer::url() const { return "https://localhost:" + std::to_string(port_) + options_.path; }

bool ChatServer::Command(const Json::Value& command) { return service_ && service_->Command(command); }

bool ChatServer::Reply(const std::string& event, const Json::Value& members) {
  Json::Value c;
  c["cmd"] = "reply";
  c["to"] = event;
  c["json"] = members;
  return Command(c);
}

bool ChatServer::Push(const std::string& event, const Json::Value& payload) {
  Json::Value c;
  c["cmd"] = "push";
  c["event"] = event;
  c["json"] = payload;
  return Command(c);
}

bool ChatServer::Raw(const std::string& text) {
  Json::Value c;
  c["cmd"] = "raw";
  c["text"] = text;
  return Command(c);
}

std::vector<Json::Value> ChatServer::Events(const std::string& kind) {
  return service_ ? service_->Events(kind) : std::vector<Json::Value>();
}

std::vector<Json::Value> ChatServer::Received(const std::string& name) {
  std::vector<Json::Value> out;
  for (auto& e : Events("recv"))
    if (e["name"].asString() == name) out.push_back(e["data"]);
  return out;
}

std::vector<std::string> ChatServer::RawTexts() {
  std::vector<std::string> out;
  for (auto& e : Events("raw")) out.push_back(e["text"].asString());
  return out;
}

size_t ChatServer::Count(const std::string& kind) { return Events(kind).size(); }

bool ChatServer::WaitFor(const std::function<bool()>& predicate, int ms) {
  // Without a service the predicate is evaluated once and ms is ignored.
  return service_ ? service_->WaitFor(predicate, ms) : predicate();
}

bool ChatServer::WaitForCount(const std::string& kind, size_t count, int ms) {
  // At least count, not exactly: events that arrive between two looks must not make the wait miss
  // its goal.
  return WaitFor([&] { return Count(kind) >= count; }, ms);
}

bool ChatServer::WaitForReceived(const std::string& name, size_t count, int ms) {
  return WaitFor([&] { return Received(name).size() >= count; }, ms);
}

void ChatServer::Pause() {
  if (service_) service_->Signal(SIGSTOP);
}

void ChatServer::Resume() {
  if (service_) service_->Signal(SIGCONT);
}

void ChatServer::Kill() { service_.reset(); }

bool ChatServer::Restart() {
  // The old service is released before the new one is made, because both use the same port_.
  service_.reset();
  return Start();
}

}  // namespace vn::test
