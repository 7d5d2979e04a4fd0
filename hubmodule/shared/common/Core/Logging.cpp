/*
 * Carries a log message from a call site to the registered writers and, for file writers, onto
 * disk. A Logger takes its level from the shared registry when built, and its VLog passes each
 * message to the writers of its category. FileWriter formats the line in a local buffer first and
 * takes its own lock only for the write, so slow formatting does not hold up other threads.
 * RotatingFileWriter adds a size check after each write and renames files under the exclusive
 * lock. The remaining functions create writers and prune old log files.
 */
#include "hubmodule/shared/common/Core/Logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Core/WorkLoop.h"
#include "platform/prefs/WriteFailures.h"

namespace tarvik::Core::Logging {
namespace fs = std::filesystem;

namespace {

// One lock guards both maps, which are keyed by category. Writers sit in a set, so adding the same
// one twice to a category has no further effect and one removal takes it out.
struct Registry {
  std::shared_mutex lock;
  std::map<int, int> levels;
  std::map<int, std::set<Writer*>> writers;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // never destroyed: loggers may run during exit
  return *r;
}

// Removes `prefix` from the front of s when at least two characters remain after it.
void StripPrefix(std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (s.size() >= n + 2 && s.compare(0, n, prefix) == 0) s.erase(0, n);
}

}  // namespace

const char* LevelText(int level) {
  switch (level) {
    case kError: return "ERR";
    case kWarning: return "WAR";
    case kInfo: return "INF";
    case kDebug: return "DBG";
    case kVerbose: return "VRB";
    default: return "???";
  }
}

// For example, "static void tarvik::Core::X::Run(int)" loses "static ", then "void ", then
// everything from the parenthesis on, and finally "tarvik::", leaving "Core::X::Run".
std::string TrimSignature(const char* signature) {
  if (!signature || !*signature) return {};
  std::string s = signature;
  // Log lines spell an anonymous namespace as GCC does, whichever compiler built the program
  // (clang's spelling holds a blank and a parenthesis, which the steps below would cut at).
  static constexpr std::string_view kClangAnonymous = "(anonymous namespace)";
  // Searching again from the same position ends, because the replacement does not contain the text
  // being searched for.
  for (size_t at = s.find(kClangAnonymous); at != std::string::npos; at = s.find(kClangAnonymous, at))
    s.replace(at, kClangAnonymous.size(), "{anonymous}");
  const size_t blank = s.find(' ');
  const size_t paren = s.find('(');
  // A parenthesis before the first blank marks a signature without a return type, such as the
  // constructor "tarvik::X::X(int a)", where the first blank belongs to the parameters.
  const bool noReturnType = blank != std::string::npos && paren != std::string::npos && paren < blank;
  if (!noReturnType) {
    StripPrefix(s, "static ");
    StripPrefix(s, "virtual ");
    StripPrefix(s, "const ");
    // Drop the return type: everything up to the first blank outside the parameter list.
    size_t b = s.find(' ');
    size_t p = s.find('(');
    if (b != std::string::npos && (p == std::string::npos || b < p)) s.erase(0, b + 1);
    // A pointer or reference mark can stick to the name: "char *tarvik::F()" is "*tarvik::F()"
    // once the return type is cut.
    if (s.size() >= 3 && s[0] == '*') s.erase(0, 1);
    if (s.size() >= 3 && s[0] == '&') s.erase(0, 1);
  }
  if (paren != std::string::npos) {
    // Searched anew, because the cuts above may have moved the parenthesis since paren was taken.
    size_t p = s.find('(');
    if (p != std::string::npos) s.resize(std::min<size_t>(p, 127));
  }
  StripPrefix(s, "class ");
  StripPrefix(s, "struct ");
  StripPrefix(s, "tarvik::");
  return s;
}

// A category without a set level leaves level_ at 0, below kError, so Error through Verbose all
// stay silent. A later SetLevel reaches only Loggers built after it.
Logger::Logger(const char* signature, int category)
    : name_(TrimSignature(signature)), category_(category), level_(0) {
  Registry& r = TheRegistry();
  std::shared_lock<std::shared_mutex> lock(r.lock);
  auto it = r.levels.find(category);
  if (it != r.levels.end()) level_ = it->second;
}

void Logger::Printf(int level, const char* format, ...) {
  va_list a;
  va_start(a, format);
  VLog(level, format, a);
  va_end(a);
}

void Logger::VPrintf(int level, const char* format, va_list args) { VLog(level, format, args); }

// The shared lock is held while the writers run, which keeps them registered during the call. A
// writer must therefore not add or remove writers or set levels from its own VLog: it would wait
// for a lock its own thread holds.
void Logger::VLog(int level, const char* format, va_list args) {
  const std::string nameAndTags = tags_.empty() ? name_ : name_ + tags_;
  Registry& r = TheRegistry();
  std::shared_lock<std::shared_mutex> lock(r.lock);
  auto it = r.writers.find(category_);
  if (it == r.writers.end()) return;
  for (Writer* w : it->second) {
    // Formatting uses up a va_list, so each writer needs a fresh copy.
    va_list copy;
    va_copy(copy, args);
    w->VLog(level, nameAndTags, format, copy);
    va_end(copy);
  }
}

// With the defaults, suppose the twentieth message passes at 1000 ms, setting next_ to 11000. Five
// more at 2000 are held back, and one at 11000 passes with held = 5. The burst is granted once per
// object, as passed_ is never reset, and held is written only when the result is true.
bool LogThrottle::Pass(uint64_t& held) {
  std::lock_guard<std::mutex> g(lock_);
  const uint64_t now = GetMonotonicMs();
  if (passed_ < burst_ || now >= next_) {
    if (passed_ < burst_) ++passed_;
    next_ = now + intervalMs_;
    held = held_;
    held_ = 0;
    return true;
  }
  ++held_;
  return false;
}

void SetLevel(int level, int category) {
  Registry& r = TheRegistry();
  std::unique_lock<std::shared_mutex> lock(r.lock);
  r.levels[category] = level;
}

void AddWriter(Writer* writer, int category) {
  Registry& r = TheRegistry();
  std::unique_lock<std::shared_mutex> lock(r.lock);
  r.writers[category].insert(writer);
}

// The exclusive lock waits for running Logger calls to finish, so after the return no Logger is
// still inside this writer for this category. A writer registered for several categories must be
// removed from each before it is destroyed.
void RemoveWriter(Writer* writer, int category) {
  Registry& r = TheRegistry();
  std::unique_lock<std::shared_mutex> lock(r.lock);
  auto it = r.writers.find(category);
  if (it != r.writers.end()) it->second.erase(writer);
}

// Stays true once anything was configured: RemoveWriter leaves the category's entry behind, even
// with an empty set.
bool IsConfigured() {
  Registry& r = TheRegistry();
  std::shared_lock<std::shared_mutex> lock(r.lock);
  return !r.levels.empty() || !r.writers.empty();
}

// ---- FileWriter ----

FileWriter::FileWriter(const std::string& path) { Open(path); }

FileWriter::~FileWriter() {
  std::unique_lock<std::shared_mutex> lock(lock_);
  CloseLocked();
}

// The caller holds lock_ exclusively, except where no other thread can reach the object. A stream
// given through SetFile is let go without being closed, and file_ becomes null, as
// OpenFileAndGetItsSize demands.
void FileWriter::CloseLocked() {
  if (file_ && ownsFile_) std::fclose(file_);
  file_ = nullptr;
  ownsFile_ = false;
}

void FileWriter::Open(const std::string& path) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  CloseLocked();
  OpenFileAndGetItsSize(path);
}

// Needs the exclusive lock and a closed file. On failure file_ stays null, and WriteLine then
// drops lines instead of failing.
void FileWriter::OpenFileAndGetItsSize(const std::string& path) {
  if (file_ != nullptr) {
    std::fprintf(stderr, "Assertion failed: m_fd == NULL\n");
    std::abort();
  }
  size_ = 0;
  fileFolder_ = fs::path(path).parent_path();
  // Log lines carry chat text and ids: the file is for its owner only.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    platform::prefs::ReportWriteFailure(fileFolder_, platform::prefs::WriteKind::Log, errno);
    return;
  }
  file_ = ::fdopen(fd, "a+");
  if (!file_) {
    ::close(fd);
    return;
  }
  ownsFile_ = true;
  std::setvbuf(file_, nullptr, _IONBF, 0);  // each line is written (and counted) at once
  struct stat st {};
  // Appending keeps earlier content, so counting starts from the file's present size and old lines
  // count toward the rotation limit.
  if (::fstat(fd, &st) == 0) size_ = st.st_size;
}

void FileWriter::SetFile(FILE* file) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  CloseLocked();
  file_ = file;
  ownsFile_ = false;
  size_ = 0;
}

std::string LogTimestamp() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  tm lt{};
  ::localtime_r(&tv.tv_sec, &lt);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d.%02d%02d%02d.%03ld", lt.tm_year + 1900, lt.tm_mon + 1,
                lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, static_cast<long>(tv.tv_usec / 1000));
  return stamp;
}

int FileWriter::FormatLine(char* buf, int level, const std::string& name, const char* format, va_list args) {
  const std::string stamp = LogTimestamp();
  const std::string thread = GetThreadLabel();
  const unsigned char seq = WorkLoop::CurrentSequence();
  // Sequence 0 is shown as "--". The widths are minimums: a longer thread label or name is not cut
  // but shifts the message to the right.
  int head = seq != 0 ? std::snprintf(buf, kLineBuffer, "%s %s %38s %.2hhX %-50s ", stamp.c_str(), LevelText(level),
                                      thread.c_str(), seq, name.c_str())
                      : std::snprintf(buf, kLineBuffer, "%s %s %38s -- %-50s ", stamp.c_str(), LevelText(level),
                                      thread.c_str(), name.c_str());
  if (head <= 0) return 0;
  // snprintf returns the length it wanted, which may exceed the buffer. Capped at 16382, the head
  // leaves room 0 for the message, and indexes 16382 and 16383 stay free for the newline and the
  // terminator.
  if (head > kMaxLine) head = kMaxLine;
  const int room = kMaxLine - head;  // characters the message may take
  char message[kLineBuffer];
  int n = std::vsnprintf(message, static_cast<size_t>(room) + 1, format, args);
  if (n < 0) n = 0;
  // vsnprintf likewise reports the uncut length; without this cap the escaping would read beyond
  // the text that was stored.
  if (n > room) n = room;
  const int length = head + EscapeControls(message, n, buf + head, room);
  buf[length] = '\n';
  buf[length + 1] = '\0';
  return length + 1;
}

int FileWriter::EscapeControls(const char* text, int length, char* out, int room) {
  // A message may carry what a peer sent (file and certificate names): one call must stay
  // one line, so control characters are written as escapes and never cut in half.
  static const char kHex[] = "0123456789abcdef";
  int used = 0;
  for (int i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    char escape[4];
    int size = 0;
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
    if (c >= 0x20 && c != 0x7F) {
      escape[size++] = static_cast<char>(c);
    } else {
      escape[size++] = '\\';
      switch (c) {
        case '\n': escape[size++] = 'n'; break;
        case '\r': escape[size++] = 'r'; break;
        case '\t': escape[size++] = 't'; break;
        default:
          escape[size++] = 'x';
          // The high half comes first: byte 0x1b gives '1' and then 'b', written as "\x1b".
          escape[size++] = kHex[c >> 4];
          escape[size++] = kHex[c & 0xF];
      }
    }
    // With 3 bytes left, a four-byte escape does not fit, and the copy ends there rather than
    // leaving part of one.
    if (used + size > room) break;
    std::memcpy(out + used, escape, static_cast<size_t>(size));
    used += size;
  }
  return used;
}

int64_t FileWriter::WriteLine(const char* line, int length) {
  // Shared is enough for writing: the C stream locks itself for each call, and the line goes out
  // in a single fwrite. The lock is there to keep Open, SetFile and Rotate from replacing the
  // stream meanwhile.
  std::shared_lock<std::shared_mutex> lock(lock_);
  if (!file_) return size_.load();
  // Only what reached the file counts: on a full disk a line that was not written must not
  // move the writer toward a rotation that would push the history away. Files of our own
  // are unbuffered, so fwrite reports what the system took.
  errno = 0;
  const size_t written = std::fwrite(line, 1, static_cast<size_t>(length), file_);
  const bool flushed = std::fflush(file_) == 0;
  if (written == static_cast<size_t>(length) && flushed) {
    if (ownsFile_) platform::prefs::ReportWriteSuccess(fileFolder_);
    // fetch_add returns the old value, so length is added again to give the size after this line.
    return size_.fetch_add(length) + length;
  }
  // Saved at once, since the calls below may change errno.
  const int error = errno;
  std::clearerr(file_);
  if (ownsFile_) {
    // Told once (the program's notice), not per line: the handler only posts.
    platform::prefs::ReportWriteFailure(fileFolder_, platform::prefs::WriteKind::Log, error);
    struct stat st {};
    // Part of the line may have reached the file, so the size is taken from the file itself.
    if (::fstat(::fileno(file_), &st) == 0) size_ = st.st_size;
  }
  return size_.load();
}

void FileWriter::VLog(int level, const std::string& name, const char* format, va_list args) {
  char buf[kLineBuffer];
  const int length = FormatLine(buf, level, name, format, args);
  if (length > 0) WriteLine(buf, length);
}

// ---- RotatingFileWriter ----

RotatingFileWriter::RotatingFileWriter(const std::string& folder, const std::string& prefix, const std::string& ext,
                                       int32_t maxBytes, int32_t files)
    : folder_(folder), prefix_(prefix), ext_(ext), maxBytes_(maxBytes), files_(files) {
  Open(FilePath(0));
  // The limits differ by one byte: with maxBytes 1000, a file of exactly 1000 is rotated when
  // opened but left in place after a write.
  if (size_.load() >= maxBytes_) Rotate(true);
}

RotatingFileWriter::RotatingFileWriter(const std::string& path, int32_t maxBytes, int32_t files)
    : maxBytes_(maxBytes), files_(files) {
  fs::path p(path);
  // The three parts put the path together again in FilePath(0): "/tmp/a.b.log" splits into "/tmp",
  // "a.b" and ".log", and its first rotated file is "/tmp/a.b.1.log".
  folder_ = p.parent_path().string();
  prefix_ = p.stem().string();
  ext_ = p.extension().string();
  Open(FilePath(0));
  if (size_.load() >= maxBytes_) Rotate(true);
}

std::string RotatingFileWriter::FilePath(int index) const {
  const std::string name = index == 0 ? prefix_ + ext_ : prefix_ + "." + std::to_string(index) + ext_;
  return (fs::path(folder_) / name).string();
}

void RotatingFileWriter::VLog(int level, const std::string& name, const char* format, va_list args) {
  char buf[kLineBuffer];
  const int length = FormatLine(buf, level, name, format, args);
  if (length <= 0) return;
  // WriteLine has released its shared lock by now. Rotate needs the lock exclusively and would
  // deadlock if called while this thread still held it.
  if (WriteLine(buf, length) > maxBytes_) Rotate(false);
}

void RotatingFileWriter::Rotate(bool atOpen) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  // Several writers may have crossed the limit together; the first one rotates, the
  // others find the new file within its limit and leave it alone.
  const int64_t size = size_.load();
  if (file_ && (atOpen ? size < maxBytes_ : size <= maxBytes_)) return;
  CloseLocked();
  std::error_code ec;
  // Runs from the oldest number down, so each target is vacated before a file moves into it. With
  // files_ = 2, number 2 is deleted, 1 becomes 2, and the current file becomes 1. Errors go to ec,
  // so a failed step does not throw into the logging call.
  for (int n = files_; n >= 1; --n) {
    const std::string to = FilePath(n), from = FilePath(n - 1);
    if (fs::exists(to, ec)) fs::remove(to, ec);
    if (fs::exists(from, ec)) fs::rename(from, to, ec);
  }
  // The current file is still here when files_ is 0 or its rename failed. It is emptied, or the
  // reopened file would be past the limit again at the next line.
  if (fs::exists(FilePath(0), ec)) {
    int fd = ::open(FilePath(0).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  OpenFileAndGetItsSize(FilePath(0));
}

FileWriter* StderrWriter() {
  static FileWriter* w = [] {
    auto* f = new FileWriter;  // never destroyed: it may be registered until exit
    f->SetFile(stderr);
    return f;
  }();
  return w;
}

std::unique_ptr<RotatingFileWriter> CreateRotatingFileWriter(const std::string& folder, const std::string& prefix,
                                                             const std::string& ext, int32_t maxBytes, int32_t files) {
  return std::make_unique<RotatingFileWriter>(folder, prefix, ext, maxBytes, files);
}

std::unique_ptr<RotatingFileWriter> CreateFreshRotatingFileWriter(const std::string& folder, const std::string& prefix,
                                                                  const std::string& ext, int32_t maxBytes,
                                                                  int32_t files) {
  // "_": after "." in byte order, so a later instance's files sort after the earlier one's
  // (rotated ones included) and before the next second's.
  constexpr int kTries = 1000;
  for (int n = 1; n <= kTries; ++n) {
    const std::string name = n == 1 ? prefix : prefix + "_" + std::to_string(n);
    const std::string path = (fs::path(folder) / (name + ext)).string();
    // O_EXCL makes the test for a free name and its creation one step, so two processes cannot
    // both claim it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return std::make_unique<RotatingFileWriter>(folder, name, ext, maxBytes, files);
    }
    // Only a taken name is worth another number; other errors, such as a missing folder, end the
    // search.
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

namespace {
// Reads b.size() characters of a from at on, so the caller must make sure they exist. The casts
// matter because tolower is undefined for negative char values.
bool SameLetters(const std::string& a, size_t at, const std::string& b) {
  return std::equal(b.begin(), b.end(), a.begin() + static_cast<std::ptrdiff_t>(at), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}
}  // namespace

int DeleteOldLogFiles(const std::string& folder, const std::string& prefix, const std::string& ext, int keep) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code form, a folder that cannot be read gives an empty loop and a result of 0.
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    std::error_code fec;
    if (!e.is_regular_file(fec)) continue;
    const std::string name = e.path().filename().string();
    // Keeps both comparisons inside the name and stops prefix and ext from sharing characters;
    // without it, name.size() - ext.size() could wrap around.
    if (name.size() < prefix.size() + ext.size()) continue;
    if (SameLetters(name, 0, prefix) && SameLetters(name, name.size() - ext.size(), ext)) names.push_back(name);
  }
  // std::string compares its characters as unsigned: byte order.
  std::sort(names.begin(), names.end());
  const size_t keepCount = static_cast<size_t>(std::max(keep, 0));
  int deleted = 0;
  // Adding on the left avoids an unsigned subtraction that would wrap when keep exceeds the count.
  // Five names with keep 3 delete indexes 0 and 1; with keep 7 none are deleted.
  for (size_t i = 0; i + keepCount < names.size(); ++i) {
    std::error_code rec;
    if (fs::remove(fs::path(folder) / names[i], rec)) ++deleted;
  }
  return deleted;
}

}  // namespace tarvik::Core::Logging
