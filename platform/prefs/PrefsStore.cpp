/*
 * Keeps a settings object in memory in step with its JSON file, which other processes may write
 * too. A read compares the file's stat data with what was seen last and parses again only when
 * they differ. A write takes the file lock, rereads the file, changes one key and renames a
 * complete new file into place. Both hold the store's mutex throughout and take it before the file
 * lock; keep that order, or two threads can deadlock.
 */
#include "platform/prefs/PrefsStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/writer.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "platform/prefs/JsonText.h"
#include "platform/prefs/WriteFailures.h"

namespace platform::prefs {
namespace fs = std::filesystem;

// Only the last folder is made with mkdir and mode 0700; create_directories gives missing parents
// the default mode. EEXIST is accepted because another process may create the folder after the
// check, and the final test still rejects a plain file of that name.
bool EnsurePrivateFolder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return fs::is_directory(folder, ec);
}

// Tries the stamped name, then the same name with "-1" up to "-99", so two damaged files within
// one second both survive. link fails with EEXIST on a taken name where rename would replace it;
// any other error ends the search.
fs::path KeepAside(const fs::path& file) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = file.string() + ".damaged-" + stamp;
  for (int n = 0; n < 100; ++n) {
    const fs::path target = n == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    // Never replace an earlier copy: link the file to its new name, then drop the old one.
    if (::link(file.c_str(), target.c_str()) == 0) {
      ::unlink(file.c_str());
      ::chmod(target.c_str(), 0600);
      return target;
    }
    if (errno != EEXIST) break;
  }
  return {};
}

namespace {

// write may take only part of the text: if 4096 of 10000 bytes go out, the next round starts at
// offset 4096 with 5904 left. An interrupted call is repeated.
bool WriteAllFd(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Holds an exclusive flock for the life of the object. The lock has a file of its own because each
// save renames a new file over the settings, and a lock on the old one would no longer keep others
// out.
class FileLock {
 public:
  explicit FileLock(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

Store::Store(fs::path folder, std::string domain)
    : folder_(std::move(folder)),
      file_(folder_ / (domain + ".json")),
      lock_(folder_ / (domain + ".lock")) {}

// A missing file gives the default Identity, so missing compares equal to missing and causes no
// reread. Device and inode are included because a rename brings in another inode even when the
// size stays the same.
Store::Identity Store::StatFile() const {
  struct stat st {};
  Identity id;
  if (::stat(file_.c_str(), &st) != 0) return id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = static_cast<unsigned long long>(st.st_size);
  id.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return id;
}

Store::FileState Store::ReadFile(Json::Value& out, std::string* reason) const {
  out = Json::Value(Json::objectValue);
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // Only ENOENT means that there are no settings yet. Other errors, including a symbolic link
  // refused by O_NOFOLLOW, must not look like an empty store, or Set would write over the file.
  if (fd < 0) return errno == ENOENT ? FileState::Missing : FileState::Unreadable;
  std::string text;
  char buf[8192];
  bool failed = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (failed) return FileState::Unreadable;
  return ParseJsonObject(text, out, reason) ? FileState::Read : FileState::Damaged;
}

// Never returns Damaged: a file moved aside becomes Missing, so the caller may start afresh, and
// one that could not be moved becomes Unreadable, so Set leaves it alone.
Store::FileState Store::ReadFileLocked(Json::Value& out) {
  std::string reason;
  const FileState state = ReadFile(out, &reason);
  if (state == FileState::Damaged) {
    const fs::path kept = KeepAside(file_);
    if (kept.empty())
      ReportProblem("'" + file_.string() + "' is damaged (" + reason + ") and could not be moved aside: " +
                    "its settings are not used");
    else
      ReportProblem("'" + file_.string() + "' is damaged (" + reason + "): kept as '" + kept.string() +
                    "'; starting from the defaults");
    return kept.empty() ? FileState::Unreadable : FileState::Missing;
  }
  if (state == FileState::Unreadable) ReportProblem("'" + file_.string() + "' cannot be read: its settings are not used");
  return state;
}

void Store::RefreshLocked() {
  // Taken before the read: if the file is replaced in between, the older identity is kept, differs
  // at the next call and causes a reread.
  Identity now = StatFile();
  if (loaded_ && now == seen_) return;
  Json::Value root;
  FileState state = now.exists ? ReadFile(root) : FileState::Missing;
  if (state == FileState::Damaged || state == FileState::Unreadable) {
    // Decided again under the file lock: another process may be replacing the file now.
    FileLock fileLock(lock_);
    state = ReadFileLocked(root);
    // The file may have been moved aside or replaced since the first stat, so its identity is
    // taken again.
    now = StatFile();
  }
  cache_ = std::move(root);
  seen_ = now;
  loaded_ = true;
}

std::optional<Json::Value> Store::Get(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  RefreshLocked();
  // Tested first because operator[] on a non-const Json::Value would add a null member for an
  // unknown key.
  if (!cache_.isMember(key)) return std::nullopt;
  return cache_[key];
}

bool Store::Set(const std::string& key, const Json::Value& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A folder that takes no write (a full disk): the value lives in this process only, the
  // file keeps the earlier settings, and the program is told.
  auto failed = [&](int error) {
    cache_[key] = value;
    ReportWriteFailure(folder_, WriteKind::Settings, error);
    return false;
  };
  if (!EnsurePrivateFolder(folder_)) return failed(errno);
  FileLock fileLock(lock_);
  if (!fileLock.ok()) return failed(errno);
  // Merge into what is on disk now: another process may have written other keys. A file
  // that could not be read is left as it is rather than replaced by this key alone.
  Json::Value root;
  if (ReadFileLocked(root) == FileState::Unreadable) {
    cache_[key] = value;
    return false;
  }
  root[key] = value;
  cache_ = root;

  Json::StreamWriterBuilder wb;
  wb["indentation"] = "  ";
  const std::string text = Json::writeString(wb, root) + "\n";
  const fs::path temp = file_.string() + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed(errno);
  ::fchmod(fd, 0600);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  bool ok = WriteAllFd(fd, text) && ::fsync(fd) == 0;
  // Saved now because close and unlink may change errno; the first error is the one reported.
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) ok = false, error = errno;
  if (ok && ::rename(temp.c_str(), file_.c_str()) != 0) ok = false, error = errno;
  if (!ok) {
    ::unlink(temp.c_str());
    return failed(error);
  }
  ReportWriteSuccess(folder_);
  // Still under the file lock, so the identity belongs to the file just written and the next Get
  // need not parse it again.
  seen_ = StatFile();
  loaded_ = true;
  return true;
}

// A variable set to empty text counts as unset. VN_CONFIG_HOME is used as it stands, without "VN2"
// added; the home folder comes from HOME, then the password database, then /tmp.
fs::path UserFolder() {
  if (const char* v = std::getenv("VN_CONFIG_HOME"); v && *v) return fs::path(v);
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return fs::path(x) / "VN2";
  const char* home = std::getenv("HOME");
  std::string h = home && *home ? home : "";
  if (h.empty()) {
    if (passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) h = pw->pw_dir;
  }
  if (h.empty()) h = "/tmp";
  return fs::path(h) / ".config" / "VN2";
}

fs::path MachineFolder() {
  if (const char* v = std::getenv("VN_CONFIG_HOME"); v && *v) return fs::path(v) / "system";
  return fs::path("/etc/VN2");
}

}  // namespace platform::prefs
