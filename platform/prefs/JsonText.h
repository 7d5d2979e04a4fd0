#pragma once
// Reading JSON texts that came from a file or a person: never throws, whatever the text.
//
// jsoncpp throws on some valid-looking input (nesting past its stack limit, among others);
// these wrappers catch that and report the text as malformed instead. Any thread.
#include <json/value.h>

#include <string>

namespace platform::prefs {

// Parses text as a JSON object into out. False, with a short reason in *error when given,
// when the text is not a JSON object or cannot be parsed; out is then an empty object.
bool ParseJsonObject(const std::string& text, Json::Value& out, std::string* error = nullptr) noexcept;

// Where problems with settings files are reported (one line each, naming the file): the
// standard error stream until a process installs its logger. Any thread.
using ProblemReporter = void (*)(const std::string& line);
void SetProblemReporter(ProblemReporter reporter);
void ReportProblem(const std::string& line);

}  // namespace platform::prefs
