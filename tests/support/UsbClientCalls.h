#pragma once
// A USB notification client that records each call (its time and the device map it was
// given), for tests of the notifier and of the platform's discovery.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/USB/USB.h"

namespace vn::test {

struct UsbClientCalls {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<uint64_t, tarvik::USB::ClientMap>> calls;  // (monotonic ms, map)

  tarvik::USB::Client Client() {
    return [this](const tarvik::USB::ClientMap& map) {
      std::lock_guard<std::mutex> lock(m);
      calls.emplace_back(tarvik::Core::GetMonotonicMs(), map);
      cv.notify_all();
    };
  }
  // Waits until at least n calls came.
  bool WaitFor(size_t n, int ms = 20000) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return calls.size() >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m);
    return calls.size();
  }
  tarvik::USB::ClientMap Map(size_t i) {
    std::lock_guard<std::mutex> lock(m);
    return calls.at(i).second;
  }
};

}  // namespace vn::test
