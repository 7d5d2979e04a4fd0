#pragma once
// Waiting in tests without an event loop: a condition polled until it holds, the
// process's threads by name (from /proc/self/task) and its memory figures.
#include <functional>
#include <set>
#include <string>

namespace vn::test {

// Polls every `everyMs` milliseconds until the condition holds; false when `ms` ran out
// first (the condition is checked once more at the end). A condition that costs something
// (a file read, a screen grab, a child process) is better polled less often.
bool Eventually(const std::function<bool()>& condition, int ms = 20000, int everyMs = 1);

// The names of this process's threads, one entry per thread.
std::multiset<std::string> ThreadNames();

// How many threads of this process have a name that starts with the prefix.
int ThreadsNamed(const std::string& prefix);

// A value of /proc/self/status in KiB ("VmRSS": the resident memory now, "VmHWM": its
// peak); -1 when unknown.
long StatusKiB(const std::string& key);

}  // namespace vn::test
