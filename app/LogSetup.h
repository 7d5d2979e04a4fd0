#pragma once
// Configures process logging once at start-up from the settings "gui_log_level",
// "gui_log_stderr" and "gui_log_last": old log files are pruned, then a rotating file
// "veltrane_operator_<start time>.log" in the logs folder receives every line (with "_2",
// "_3", ... after the time when an instance started in the same second has that name).
#include <string>

namespace vn::app {

// Returns the path of the log file opened.
std::string SetupLogging();

}  // namespace vn::app
