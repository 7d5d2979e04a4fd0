#pragma once
// Folders that stopped taking writes (a full disk, a read-only mount). The settings store,
// the user defaults and the log writer report every failed and every successful write of
// theirs here; the handler the program installs hears of a folder once, at its first
// failure, and again only after a write there succeeded in between. So a full disk is told
// once, not at every change or log line.
//
// Threads: any thread reports. The handler runs on the reporting thread with no lock of
// this module held; it must not block and must not log (the log writer reports from inside
// a log call): the program's handler posts to its main thread.
#include <filesystem>
#include <functional>
#include <string>

namespace platform::prefs {

enum class WriteKind { Settings, Log };

// The folder, what was being written there and the errno of the failure (0 when unknown).
using WriteFailureHandler = std::function<void(const std::string& folder, WriteKind kind, int error)>;
// Installs the handler (empty: none). Failures reported while there is none are not
// remembered: the next one is told.
void SetWriteFailureHandler(WriteFailureHandler handler);

void ReportWriteFailure(const std::filesystem::path& folder, WriteKind kind, int error);
// Cheap when no folder is failing (one atomic load): the log writer calls it per line.
void ReportWriteSuccess(const std::filesystem::path& folder);

}  // namespace platform::prefs
