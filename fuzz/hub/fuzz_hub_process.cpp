// Feeds bytes from the hub to the protocol's processing, as the connection hands over each
// received text: replies to a waiting "hello" (every "$T" in the input becomes its
// transaction id), node directory updates and channel commands. Sends and probes are fakes.
#include <cstdint>
#include <string>

#include "hubmodule/hub/JsonText.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/hub/Protocol.h"
#include "tests/support/HubFakes.h"

using namespace kelmark::vn2::hubmodule;

namespace {
std::string g_last_sent;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (vn::test::UseHubWithoutConnection([](const std::string& text) { g_last_sent = text; },
                                                              [](const std::string& port) { return port == "5000"; }),
                             true);
  (void)ready;
  auto& protocol = Protocol::instance().impl();
  protocol.drop_pending();
  Nodes::instance().reset();
  Nodes::instance().set_own_node_id("1");
  protocol.hello("token", false);
  Json::Value hello;
  json::Parse(g_last_sent, hello);
  const std::string id = json::Text(hello, "_t");

  std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; (at = text.find("$T", at)) != std::string::npos; at += id.size()) text.replace(at, 2, id);
  protocol.process(text);
  Nodes::instance().impl().wait_idle();
  return 0;
}
