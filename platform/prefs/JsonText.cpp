/*
 * Parses JSON objects without letting an exception out, and passes one-line problem reports to a
 * function that can be swapped while the program runs.
 */
#include "platform/prefs/JsonText.h"

#include <json/reader.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>

namespace platform::prefs {

bool ParseJsonObject(const std::string& text, Json::Value& out, std::string* error) noexcept {
  std::string reason;
  try {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    if (reader->parse(text.data(), text.data() + text.size(), &parsed, &reason)) {
      if (parsed.isObject()) {
        out = std::move(parsed);
        return true;
      }
      reason = "not a JSON object";
    }
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unreadable";
  }
  // Resetting out and copying the reason may allocate and so throw; leaving a noexcept function
  // that way would end the process, so it is caught here.
  try {
    out = Json::Value(Json::objectValue);
    if (error) {
      // jsoncpp's reasons may span lines: keep the first.
      *error = reason.substr(0, reason.find('\n'));
    }
  } catch (...) {
  }
  return false;
}

namespace {

void ToStderr(const std::string& line) { std::fprintf(stderr, "settings: %s\n", line.c_str()); }

std::atomic<ProblemReporter> g_reporter{ToStderr};

}  // namespace

// Null puts the standard error stream back, so the stored pointer is never null and ReportProblem
// can call it unchecked.
void SetProblemReporter(ProblemReporter reporter) { g_reporter.store(reporter ? reporter : ToStderr); }

void ReportProblem(const std::string& line) { g_reporter.load()(line); }

}  // namespace platform::prefs
