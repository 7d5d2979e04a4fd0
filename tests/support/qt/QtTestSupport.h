#pragma once
// Helpers of the tests that run widgets: spinning the event loop until a condition holds.
#include <functional>

namespace vn::test {

// Processes events until pred() is true or timeoutMs passed; returns pred().
bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 10000);

// Processes events for the given time.
void SpinFor(int ms);

}  // namespace vn::test
