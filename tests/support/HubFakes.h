#pragma once
// Runs the hub protocol and node directory of the caller's module without a hub, for fuzz
// targets and benchmarks: a settings home of the process's own, sends handed to a callback
// (accepted), pings ignored, address probes answered by a callback and reachability notices
// dropped. Call once, before the protocol is used; any thread. The caller owns the module.
#include <functional>
#include <string>

#include "hubmodule/hub/Module.h"

namespace vn::test {

void UseHubWithoutConnection(kelmark::vn2::hubmodule::HubModule& module,
                             std::function<void(const std::string& text)> on_send,
                             std::function<bool(const std::string& port)> probe_answer);

}  // namespace vn::test
