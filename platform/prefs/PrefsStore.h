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
  // stays in this process's cache only).
  bool Set(const std::string& key, const Json::Value& value);

  const std::filesystem::path& FilePath() const { return file_; }

 private:
  struct Identity {
    bool exists = false;
    unsigned long long dev = 0, ino = 0, size = 0;
    long long mtimeNs = 0;
    bool operator==(const Identity&) const = default;
  };
  Identity StatFile() const;
  Json::Value ReadFile() const;
  void RefreshLocked();

  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::filesystem::path lock_;
  std::mutex mutex_;
  Json::Value cache_{Json::objectValue};
  Identity seen_;
  bool loaded_ = false;
};

// The folder of the current user's scope: $VN_CONFIG_HOME when set (tests and second
// instances use it), else $XDG_CONFIG_HOME/VN2, else ~/.config/VN2.
std::filesystem::path UserFolder();
// The machine-wide folder: $VN_CONFIG_HOME/system when VN_CONFIG_HOME is set, else /etc/VN2.
std::filesystem::path MachineFolder();

}  // namespace platform::prefs
