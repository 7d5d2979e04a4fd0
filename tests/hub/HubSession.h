#pragma once
// A logged-in hub client against the stand-in relay hub, with the network-environment
// services replaced by test-driven fakes, the channel broker's records set by the test and
// every connection event recorded in order. Each test runs in a process of its own (ctest),
// since the hub client is process-wide and join ends its working life.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/Hub.h"
#include "hubmodule/hub/JsonText.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/hub/Protocol.h"
#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Platform.h"
#include "tests/support/FakeHubServices.h"
#include "tests/support/RelayHub.h"

namespace vn::test {

class HubSession : public ::testing::Test {
 protected:
  using Records = kelmark::vn2::hubmodule::Connections::Records;

  // Starts the stand-in (node 101 for "tok-1", the given directory pushed at login) and the
  // hub client; false when the stand-in cannot run here.
  bool Start(Records records = {}, const std::string& nodes = "{}") {
    RelayHub::Options options;
    options.tokens = {{"tok-1", "101"}};
    hub = std::make_unique<RelayHub>(options);
    if (!hub->failure().empty()) return false;
    ConfigureHubClient(*hub, home);
    module = std::make_unique<kelmark::vn2::hubmodule::HubModule>(services, host);
    kelmark::vn2::hubmodule::Connections::instance().set_records(std::move(records));
    Json::Value config;
    kelmark::vn2::hubmodule::json::Parse(R"({"cmd":"config","nodes":)" + nodes + "}", config);
    if (!hub->Command(config)) return false;
    auto& protocol = kelmark::vn2::hubmodule::Protocol::instance();
    sub = protocol.subscribe_connection_events(
        [this](const std::string& status, const std::string& gid, const std::string& uid, const std::string& nid) {
          std::lock_guard<std::mutex> lock(m);
          events.push_back(status + "|" + gid + "|" + uid + "|" + nid);
        });
    kelmark::vn2::hubmodule::Hub::instance().start();
    started = true;
    return true;
  }
  // Logs in and waits for the full node information.
  bool Login() {
    return kelmark::vn2::hubmodule::Hub::instance().login("tok-1", false) &&
           hub->WaitFor([&] { return FullForms().size() >= 1; });
  }
  // The full forms of "node_info" received, and the differences.
  std::vector<std::string> FullForms() { return NodeInfo(false); }
  std::vector<std::string> Diffs() { return NodeInfo(true); }
  std::vector<std::string> NodeInfo(bool diff) {
    std::vector<std::string> out;
    for (auto& t : hub->Received("node_info"))
      if (t.find(diff ? "\"diff\":true" : "\"diff\":false") != std::string::npos) out.push_back(t);
    return out;
  }
  bool WaitDiffs(size_t n) {
    return hub->WaitFor([&] { return Diffs().size() >= n; });
  }
  // Ends the hub client's working life and the stand-in.
  void Stop() {
    if (started) kelmark::vn2::hubmodule::Hub::instance().join();
    started = false;
    hub.reset();
  }
  void TearDown() override {
    Stop();
    module.reset();
  }

  bool Command(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(kelmark::vn2::hubmodule::json::Parse(text, v)) << text;
    return hub->Command(v);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m);
    return events;
  }
  bool WaitEvents(size_t n) {
    return hub->WaitFor([&] { return Events().size() >= n; });
  }
  static std::string Tid(const std::string& text) {
    Json::Value v;
    kelmark::vn2::hubmodule::json::Parse(text, v);
    return kelmark::vn2::hubmodule::json::Text(v, "_t");
  }
  static void SetSetting(const char* key, const std::string& value) {
    tarvik::Config::SetString(key, value, tarvik::Platform::IsRoot());
  }

  TempDir home;
  std::unique_ptr<RelayHub> hub;
  std::shared_ptr<FakeHubServices> services = std::make_shared<FakeHubServices>();
  // This computer's host server for the module, set before Start by the tests that host
  // (none: the module hosts nobody).
  kelmark::vn2::hubmodule::Connections::HostServer host;
  // The test's own module, made by Start with the fake services and that host; the
  // accessors serve it.
  std::unique_ptr<kelmark::vn2::hubmodule::HubModule> module;
  std::mutex m;
  std::vector<std::string> events;
  int sub = -1;
  bool started = false;

};

#define START_HUB(...) VN_START_STAND_IN(RelayHub::Unavailable(), Start(__VA_ARGS__), hub->failure())

}  // namespace vn::test
