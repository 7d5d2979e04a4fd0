#pragma once
// Levelled logging for the whole process.
//
// Code logs through a short-lived Logger built at the call site from the function's
// signature and a category (everything uses category 0):
//     TLOG.Info("connected to %s", host.c_str());
// The Logger caches its category's level when built; a message whose level does not pass
// is not formatted at all. Messages that pass go to every Writer registered for the
// category, under the registry's shared lock. Writers are not owned by the registry:
// whoever adds one keeps it alive until it is removed.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace tarvik::Core::Logging {

enum Level { kError = 1, kWarning = 2, kInfo = 3, kDebug = 4, kVerbose = 5 };

// The local time as log lines show it: "YYYYMMDD.hhmmss.mmm".
std::string LogTimestamp();

// "ERR", "WAR", "INF", "DBG", "VRB"; "???" for any other level.
const char* LevelText(int level);

// The function name shown in log lines, trimmed from a compiler signature:
// "void tarvik::Core::WorkLoop::Worker()" gives "Core::WorkLoop::Worker".
std::string TrimSignature(const char* signature);

class Writer {
 public:
  virtual ~Writer() = default;
  // Called on the logging thread, under the registry's shared lock.
  virtual void VLog(int level, const std::string& name, const char* format, va_list args) = 0;
};

class Logger {
 public:
  Logger(const char* signature, int category);
  ~Logger() = default;

  void Error(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (level_ >= kError) { va_list a; va_start(a, format); VLog(kError, format, a); va_end(a); }
  }
  void Warning(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (level_ >= kWarning) { va_list a; va_start(a, format); VLog(kWarning, format, a); va_end(a); }
  }
  void Info(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (level_ >= kInfo) { va_list a; va_start(a, format); VLog(kInfo, format, a); va_end(a); }
  }
  void Debug(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (level_ >= kDebug) { va_list a; va_start(a, format); VLog(kDebug, format, a); va_end(a); }
  }
  void Verbose(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (level_ >= kVerbose) { va_list a; va_start(a, format); VLog(kVerbose, format, a); va_end(a); }
  }
  // Logs at the given level without testing it.
  void Printf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void VPrintf(int level, const char* format, va_list args);

  // Appends "#" + tag + ";" to the name column.
  void AddTag(const std::string& tag) { tags_ += "#" + tag + ";"; }

  const std::string& GetName() const { return name_; }

 private:
  void VLog(int level, const char* format, va_list args);

  std::string name_;
  std::string tags_;
  int category_;
  int level_;
};

// Keeps a message that a peer can repeat at will from flooding the log: the first `burst`
// pass, then at most one per `intervalMs`, which tells how many were left out meanwhile.
// Thread-safe; meant as a static beside the message it guards:
//     static LogThrottle throttle;
//     if (uint64_t held; throttle.Pass(held)) TLOG.Warning("... (%llu more)", held);
class LogThrottle {
 public:
  explicit LogThrottle(uint32_t burst = 20, uint64_t intervalMs = 10000) : burst_(burst), intervalMs_(intervalMs) {}
  // True when the message may be logged now; held receives the number left out since the
  // last one that passed.
  bool Pass(uint64_t& held);

 private:
  std::mutex lock_;
  const uint32_t burst_;
  const uint64_t intervalMs_;
  uint32_t passed_ = 0;
  uint64_t next_ = 0;
  uint64_t held_ = 0;
};

// Configuration; each takes the registry's exclusive lock.
void SetLevel(int level, int category);
void AddWriter(Writer* writer, int category);
void RemoveWriter(Writer* writer, int category);
bool IsConfigured();

// Writes lines to a C stream: "<time> <level> <thread:38> <seq|--> <name:-50> <message>\n".
class FileWriter : public Writer {
 public:
  FileWriter() = default;
  explicit FileWriter(const std::string& path);
  ~FileWriter() override;

  void VLog(int level, const std::string& name, const char* format, va_list args) override;

  // Closes the current file and opens the path (created with mode 0600) for appending.
  void Open(const std::string& path);
  // Closes the current file and writes to the given stream from now on (size 0).
  void SetFile(FILE* file);
  int64_t Size() const { return size_.load(); }

 protected:
  // Formats one line into buf (at least kLineBuffer bytes); returns its length with "\n", or 0.
  // The message's control characters are written as escapes ("\\n", "\\x1b"), so one call
  // gives one line whatever the message holds.
  static int FormatLine(char* buf, int level, const std::string& name, const char* format, va_list args);
  // Copies text into out (at most room bytes) with control characters escaped; an escape is
  // never cut. Returns the bytes written.
  static int EscapeControls(const char* text, int length, char* out, int room);
  // Writes a formatted line under the shared lock; returns the size after the write, which
  // counts only bytes the file took.
  int64_t WriteLine(const char* line, int length);
  void OpenFileAndGetItsSize(const std::string& path);
  void CloseLocked();

  mutable std::shared_mutex lock_;
  FILE* file_ = nullptr;
  bool ownsFile_ = false;
  // The folder of the file opened by path: a file that takes no line (a full disk) is
  // reported there (platform/prefs/WriteFailures.h), once until it takes one again.
  std::filesystem::path fileFolder_;
  std::atomic<int64_t> size_{0};

 public:
  static constexpr int kLineBuffer = 16384;
  static constexpr int kMaxLine = 16382;  // a line without its "\n"
};

// A file in a folder, rotated when a write takes it past maxBytes: the current file
// becomes <prefix>.1<ext>, older ones move up one number, <prefix>.<files><ext> is deleted.
class RotatingFileWriter : public FileWriter {
 public:
  RotatingFileWriter(const std::string& folder, const std::string& prefix, const std::string& ext,
                     int32_t maxBytes, int32_t files);
  RotatingFileWriter(const std::string& path, int32_t maxBytes, int32_t files);

  void VLog(int level, const std::string& name, const char* format, va_list args) override;
  std::string FilePath(int index) const;

 private:
  // Rotates when the file is still past its limit: at least maxBytes when opened, more than
  // maxBytes after a write.
  void Rotate(bool atOpen);

  std::string folder_, prefix_, ext_;
  int32_t maxBytes_;
  int32_t files_;
};

// The process-wide writer on the standard error stream.
FileWriter* StderrWriter();

std::unique_ptr<RotatingFileWriter> CreateRotatingFileWriter(const std::string& folder, const std::string& prefix,
                                                             const std::string& ext, int32_t maxBytes, int32_t files);

// A rotating writer on a file no other writer had: <prefix><ext> when that name is free,
// else the first free one of <prefix>_2<ext>, <prefix>_3<ext>, ... The name is claimed by
// creating the file exclusively, so processes that name their logs after the same second
// each get a file of their own. Null when no file could be created.
std::unique_ptr<RotatingFileWriter> CreateFreshRotatingFileWriter(const std::string& folder, const std::string& prefix,
                                                                  const std::string& ext, int32_t maxBytes,
                                                                  int32_t files);

// The log set: the regular files of the folder whose names begin with prefix and end with
// ext, both compared without regard to case, ordered by name (byte order: for names made of
// a prefix and a start time, oldest first). Deletes from the front of that order until
// `keep` remain (none when keep <= 0); a file that cannot be deleted is skipped. Returns
// the number deleted.
int DeleteOldLogFiles(const std::string& folder, const std::string& prefix, const std::string& ext, int keep);

}  // namespace tarvik::Core::Logging

// A Logger for the calling function, category 0.
#define TLOG ::tarvik::Core::Logging::Logger(__PRETTY_FUNCTION__, 0)
