// Feeds bytes from the hub to the protocol's processing, as the connection hands over each
// received text: replies to a waiting "hello" (every "$T" in the input becomes its
// transaction id), node directory updates and channel commands. Sends and probes are fakes.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "hubmodule/hub/JsonText.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/hub/Protocol.h"

using namespace kelmark::vn2::hubmodule;

namespace {
std::string g_last_sent;

void Init() {
  const auto home = std::filesystem::temp_directory_path() / ("vn-fuzz-hub-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("VN_CONFIG_HOME", home.c_str(), 1);
  Protocol::Impl::Hooks hooks;
  hooks.send = [](const std::string& text) {
    g_last_sent = text;
    return true;
  };
  hooks.schedule_ping = [](int) {};
  Protocol::instance().impl().set_hooks(hooks);
  Nodes::Impl::Hooks probes;
  probes.probe_tcp = [](const std::string&, const std::string& port, const std::string&) { return port == "5000"; };
  probes.probe_quic = [](const std::string&, const std::string&, const std::string&) { return true; };
  probes.reach = [](const std::string&, int, bool) {};
  Nodes::instance().impl().set_hooks(probes);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (Init(), true);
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
