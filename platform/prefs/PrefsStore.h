#pragma once
// A preference domain kept as one typed JSON object in a file: <folder>/<domain>.json.
//
// Values keep their JSON type (int, double, bool, text), so readers can convert them the
// way the settings store asks. The folder is created with mode 0700 and the file is
// written with mode 0600: atomically (temporary file, fsync, rename) and under an
// exclusive lock on <folder>/<domain>.lock, merging the change into what is on disk so
// that two processes writing different keys lose nothing. A read re-reads the file when
// it changed on disk since the last read, so values written by other processes are seen.
//
// A file that cannot be parsed (a hand edit gone wrong) is never overwritten: it is renamed
// beside itself as <domain>.json.damaged-<YYYYMMDD-HHMMSS> (mode 0600), the move is
// reported through ReportProblem, and the store starts from the defaults. A file that
// exists but cannot be read counts as empty and is not written over.
//
// Thread-safe: any thread may read or write; one mutex guards the cached copy.
#include <json/value.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace platform::prefs {

class Store {
 public:
  Store(std::filesystem::path folder, std::string domain);

  // The stored value of the key, or nothing.
  std::optional<Json::Value> Get(const std::string& key);
  // Stores the value; false when the folder or file cannot be written (the value then
  // stays in this process's cache only, the file keeps the earlier settings, and the folder
  // is reported through ReportWriteFailure).
  bool Set(const std::string& key, const Json::Value& value);

  const std::filesystem::path& FilePath() const { return file_; }

 private:
  struct Identity {
    bool exists = false;
    unsigned long long dev = 0, ino = 0, size = 0;
    long long mtimeNs = 0;
    bool operator==(const Identity&) const = default;
  };
  enum class FileState { Missing, Read, Damaged, Unreadable };
  Identity StatFile() const;
  FileState ReadFile(Json::Value& out, std::string* reason = nullptr) const;
  // The file's content, keeping a damaged file aside first (call with the file lock held).
  FileState ReadFileLocked(Json::Value& out);
  void RefreshLocked();

  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::filesystem::path lock_;
  std::mutex mutex_;
  Json::Value cache_{Json::objectValue};
  Identity seen_;
  bool loaded_ = false;
};

// Creates the folder and its missing parents; a folder made here gets mode 0700, one that
// already existed keeps its mode (it may be shared on purpose). False when it is not a folder.
bool EnsurePrivateFolder(const std::filesystem::path& folder);

// Renames a damaged file beside itself with a time stamp (mode 0600) and returns the new
// path; empty when it could not be moved.
std::filesystem::path KeepAside(const std::filesystem::path& file);

// The folder of the current user's scope: $VN_CONFIG_HOME when set (tests and second
// instances use it), else $XDG_CONFIG_HOME/VN2, else ~/.config/VN2.
std::filesystem::path UserFolder();
// The machine-wide folder: $VN_CONFIG_HOME/system when VN_CONFIG_HOME is set, else /etc/VN2.
std::filesystem::path MachineFolder();

}  // namespace platform::prefs
