/*
 * Points a hub module's protocol and node directory at callbacks by replacing their hooks, after
 * giving the process a settings folder in the temp directory.
 */
#include "tests/support/HubFakes.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "hubmodule/hub/Nodes.h"
#include "hubmodule/hub/Protocol.h"

namespace vn::test {

void UseHubWithoutConnection(kelmark::vn2::hubmodule::HubModule& module,
                             std::function<void(const std::string& text)> on_send,
                             std::function<bool(const std::string& port)> probe_answer) {
  using namespace kelmark::vn2::hubmodule;
  // The process id keeps parallel runs apart: process 4321 gets vn-hub-fakes-4321.
  const auto home = std::filesystem::temp_directory_path() / ("vn-hub-fakes-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("VN_CONFIG_HOME", home.c_str(), 1);

  Protocol::Hooks hooks;
  // Reports success even with no callback, so a send counts as accepted.
  hooks.send = [on_send](const std::string& text) {
    if (on_send) on_send(text);
    return true;
  };
  hooks.schedule_ping = [](int) {};
  module.protocol().set_hooks(hooks);

  Nodes::Hooks probes;
  // With no callback, probes answer false.
  probes.probe_tcp = [probe_answer](const std::string&, const std::string& port, const std::string&) {
    return probe_answer && probe_answer(port);
  };
  probes.probe_quic = probes.probe_tcp;
  probes.reach = [](const std::string&, int, bool) {};
  module.nodes().set_hooks(probes);
}

}  // namespace vn::test
