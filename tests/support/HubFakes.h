#pragma once
// Runs the process-wide hub protocol and node directory without a hub, for fuzz targets and
// benchmarks: a settings home of the process's own, sends handed to a callback (accepted),
// pings ignored, address probes answered by a callback and reachability notices dropped.
// Call once, before the protocol is used; any thread.
#include <functional>
#include <string>

namespace vn::test {

void UseHubWithoutConnection(std::function<void(const std::string& text)> on_send,
                             std::function<bool(const std::string& port)> probe_answer);

}  // namespace vn::test
