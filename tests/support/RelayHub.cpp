#include "tests/support/RelayHub.h"

#include <cstdlib>

#include "hubmodule/hub/JsonText.h"
#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Platform.h"

namespace vn::test {

RelayHub::RelayHub(Options options) {
  if (!MakeServerCertificate(dir_.path(), options.names, failure_)) return;
  const std::string d = dir_.path().string();
  Json::Value tokens(Json::objectValue);
  for (const auto& [k, v] : options.tokens) tokens[k] = v;
  std::vector<std::string> args = {"--cert", d + "/server.pem", "--key", d + "/server.key", "--ping",
                                   std::to_string(options.ping), "--tokens",
                                   kelmark::vn2::hubmodule::json::Write(tokens)};
  if (!options.pong) args.push_back("--no-pong");
  service_ = std::make_unique<NodeService>("relay-hub.js", args, dir_.path() / "relay-hub.log", "ws");
  failure_ = service_->failure();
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
  return service_ ? service_->WaitFor(predicate, ms) : predicate();
}

bool RelayHub::WaitForCount(const std::string& kind, size_t count, int ms) {
  return WaitFor([&] { return Count(kind) >= count; }, ms);
}

void ConfigureHubClient(const RelayHub& hub, const TempDir& home, bool withCa) {
  ::setenv("VN_CONFIG_HOME", home.path().c_str(), 1);
  const bool root = tarvik::Platform::IsRoot();
  tarvik::Config::SetString("server_host", "localhost", root);
  tarvik::Config::SetString("hub_port", std::to_string(hub.port()), root);
  tarvik::Config::SetString("tls_ca_file", withCa ? hub.ca_file() : "", root);
}

}  // namespace vn::test
