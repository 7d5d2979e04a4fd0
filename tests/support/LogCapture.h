/*
 * Registers itself as a log writer on construction and unregisters on destruction, storing
 * formatted lines in between. VLog appends under the mutex and the search methods work on a copy
 * from Lines, so other threads may go on logging meanwhile.
 */
#pragma once
// Collects every log line of category 0 while alive (level verbose) as
// "<level> <thread> <function> <message>", for assertions on log texts in the network tests.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"

namespace vn::test {

class LogCapture : public tarvik::Core::Logging::Writer {
 public:
  LogCapture() {
    tarvik::Core::Logging::SetLevel(tarvik::Core::Logging::kVerbose, 0);
    tarvik::Core::Logging::AddWriter(this, 0);
  }
  ~LogCapture() override { tarvik::Core::Logging::RemoveWriter(this, 0); }

  void VLog(int level, const std::string& name, const char* format, va_list args) override {
    // Messages longer than 4095 characters are cut, as one byte goes to the terminator.
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, args);
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::string(tarvik::Core::Logging::LevelText(level)) + " <" + tarvik::Core::GetThreadLabel() + "> " + name + " " + buf);
  }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Matches against the whole stored line, so a level, thread label or function name can match
  // too.
  bool Contains(const std::string& text) const {
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Counts lines, not occurrences: a line holding the text twice adds one.
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  std::string All() const {
    std::string s;
    for (const auto& l : Lines()) s += l + "\n";
    return s;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vn::test
