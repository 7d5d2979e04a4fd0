#include "platform/prefs/PrefsStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace platform::prefs {
namespace fs = std::filesystem;

namespace {

// Creates the folder and its missing parents; the last element gets mode 0700.
bool EnsurePrivateFolder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return fs::is_directory(folder, ec);
}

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

Json::Value Store::ReadFile() const {
  Json::Value root(Json::objectValue);
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return root;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string errors;
  if (reader->parse(text.data(), text.data() + text.size(), &parsed, &errors) && parsed.isObject())
    root = std::move(parsed);
  return root;
}

void Store::RefreshLocked() {
  Identity now = StatFile();
  if (loaded_ && now == seen_) return;
  cache_ = now.exists ? ReadFile() : Json::Value(Json::objectValue);
  seen_ = now;
  loaded_ = true;
}

std::optional<Json::Value> Store::Get(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  RefreshLocked();
  if (!cache_.isMember(key)) return std::nullopt;
  return cache_[key];
}

bool Store::Set(const std::string& key, const Json::Value& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!EnsurePrivateFolder(folder_)) {
    cache_[key] = value;
    return false;
  }
  FileLock fileLock(lock_);
  if (!fileLock.ok()) {
    cache_[key] = value;
    return false;
  }
  // Merge into what is on disk now: another process may have written other keys.
  Json::Value root = ReadFile();
  root[key] = value;
  cache_ = root;

  Json::StreamWriterBuilder wb;
  wb["indentation"] = "  ";
  const std::string text = Json::writeString(wb, root) + "\n";
  const fs::path temp = file_.string() + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  bool ok = WriteAllFd(fd, text) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(temp.c_str(), file_.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  seen_ = StatFile();
  loaded_ = true;
  return true;
}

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
