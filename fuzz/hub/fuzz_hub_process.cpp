// Feeds bytes from the hub to the protocol's processing, as the connection hands over each
// received text: replies to a waiting "hello" (every "$T" in the input becomes its
// transaction id), to a waiting channel-group request ("$R") and to a group's end ("$G"),
// node directory updates and channel commands. Sends and probes are fakes.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "hubmodule/hub/JsonText.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/hub/Protocol.h"
#include "tests/support/HubFakes.h"

using namespace kelmark::vn2::hubmodule;

namespace {
// Retries and follow-ups of requests send from the "connector" work loop too.
std::mutex g_mutex;
std::string g_last_sent;

std::string LastId() {
  Json::Value sent;
  std::lock_guard<std::mutex> lock(g_mutex);
  json::Parse(g_last_sent, sent);
  return json::Text(sent, "_t");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The target's module, ended at exit.
  static kelmark::vn2::hubmodule::HubModule module;
  static const bool ready = (vn::test::UseHubWithoutConnection(
                                 module,
                                 [](const std::string& text) {
                                   std::lock_guard<std::mutex> lock(g_mutex);
                                   g_last_sent = text;
                                 },
                                 [](const std::string& port) { return port == "5000"; }),
                             true);
  (void)ready;
  auto& protocol = Protocol::instance();
  protocol.drop_pending();
  protocol.cancel_all();
  Nodes::instance().reset();
  Nodes::instance().set_own_node_id("1");
  Json::Value online;
  online["st"] = "onl";
  Nodes::instance().update("2", online);
  protocol.hello("token", false);
  const std::string hello = LastId();
  protocol.run_request("r", "3", "2");
  const std::string request = LastId();
  protocol.disconnect("g1", true);
  const std::string end = LastId();

  std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& [mark, id] : {std::pair{"$T", hello}, std::pair{"$R", request}, std::pair{"$G", end}})
    for (size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += id.size()) text.replace(at, 2, id);
  protocol.process(text);
  Nodes::instance().wait_idle();
  return 0;
}
