#pragma once
// Waiting in tests without an event loop: a condition polled until it holds, and the
// process's threads by name (from /proc/self/task).
#include <functional>
#include <string>

namespace vn::test {

// Polls every millisecond until the condition holds; false when `ms` ran out first.
bool Eventually(const std::function<bool()>& condition, int ms = 20000);

// How many threads of this process have a name that starts with the prefix.
int ThreadsNamed(const std::string& prefix);

}  // namespace vn::test
