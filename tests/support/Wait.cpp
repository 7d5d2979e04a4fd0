/*
 * Sleeps on the calling thread between polls and reads /proc/self afresh on each call, so two
 * results can differ as threads come and go.
 */
#include "tests/support/Wait.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vn::test {

bool Eventually(const std::function<bool()>& condition, int ms, int everyMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
  }
  return true;
}

std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  std::error_code ec;
  // With the error code given, a listing that cannot be opened is an empty range and the result an
  // empty set.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread that ended between the listing and the read has no name left to count.
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

int ThreadsNamed(const std::string& prefix) {
  int n = 0;
  for (const auto& name : ThreadNames())
    if (name.rfind(prefix, 0) == 0) ++n;
  return n;
}

long StatusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  // The colon keeps a key from matching a longer one; "VmRSS:  1234 kB" gives 1234, as stol skips
  // the blanks and stops at the unit.
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

}  // namespace vn::test
