#include "rdc/protocol/ClipboardRecords.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"

namespace SL::Clipboard_Lite {

namespace {

enum class Mode { Closed, Reading, Writing };

// Splits a relative path into its elements; false when it breaks the confinement rules.
bool SplitRelative(const std::string& relative, std::vector<std::string>& elements) {
  elements.clear();
  if (relative.empty()) return true;  // the base folder itself
  if (relative.front() == '/') return false;
  if (relative.find('\0') != std::string::npos) return false;
  std::string_view rest(relative);
  if (rest.back() == '/') rest.remove_suffix(1);  // "dir/" names the folder "dir"
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view element = rest.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    elements.emplace_back(element);
    start = end + 1;
  }
  // Lexical check that the result stays under the base folder (holds by construction; kept
  // as the final word should the rules above ever be relaxed).
  std::filesystem::path normal = std::filesystem::path(relative).lexically_normal();
  if (normal.is_absolute() || normal.has_root_name() || (!normal.empty() && *normal.begin() == "..")) return false;
  return true;
}

bool WriteAllFd(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Creates the missing folders of a path, each private to the user (received files).
void MakeFolders(const std::string& path) {
  std::filesystem::path partial;
  for (const auto& element : std::filesystem::path(path)) {
    partial /= element;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

struct File::Impl {
  std::string base;
  std::string relative;
  std::vector<std::string> elements;
  bool valid = false;
  int fd = -1;
  Mode mode = Mode::Closed;
  bool failed = false;

  std::string FullPath() const {
    if (!valid) return {};
    std::filesystem::path p(base);
    for (const auto& e : elements) p /= e;
    return p.string();
  }

  // Only a regular file is read. The open does not wait: a file swapped for a FIFO since it
  // was offered would hold the reader (and the file lock it reads under) until a writer came.
  bool OpenForReading() {
    if (!valid) return Fail();
    int f = ::open(FullPath().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (f < 0) return Fail();
    struct stat st {};
    if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(f);
      return Fail();
    }
    if (const int flags = ::fcntl(f, F_GETFL); flags >= 0) ::fcntl(f, F_SETFL, flags & ~O_NONBLOCK);
    Opened(f, Mode::Reading);
    return true;
  }

  // Creates the missing folders below the base one element at a time, never following a
  // link below the base, then creates or empties the file itself.
  bool OpenForWriting() {
    if (!valid || elements.empty()) return Fail();
    MakeFolders(base);  // failures show up at the open below
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return Fail();
    for (size_t i = 0; i + 1 < elements.size(); ++i) {
      if (::mkdirat(dir, elements[i].c_str(), 0700) != 0 && errno != EEXIST) {
        // Failure ignored here: the open below reports it.
      }
      int next = ::openat(dir, elements[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(dir);
      if (next < 0) {
        TLOG.Warning("cannot open folder '%s' below '%s': %s", elements[i].c_str(), base.c_str(),
                     tarvik::Core::GetErrorText(errno).c_str());
        return Fail();
      }
      dir = next;
    }
    int f = ::openat(dir, elements.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    int err = errno;
    ::close(dir);
    if (f < 0) {
      TLOG.Warning("cannot create '%s': %s", FullPath().c_str(), tarvik::Core::GetErrorText(err).c_str());
      return Fail();
    }
    Opened(f, Mode::Writing);
    return true;
  }

  void Opened(int f, Mode m) {
    fd = f;
    mode = m;
    failed = false;
  }
  bool Fail() {
    failed = true;
    return false;
  }

  void Close() {
    if (fd < 0) return;
    if (::close(fd) != 0) failed = true;
    fd = -1;
    mode = Mode::Closed;
  }
};

File::File(const std::string& base, const std::string& relative, bool openForWriting) : impl_(std::make_unique<Impl>()) {
  impl_->base = base;
  impl_->relative = relative;
  impl_->valid = !base.empty() && SplitRelative(relative, impl_->elements);
  if (!impl_->valid) TLOG.Warning("refused relative path '%s' below '%s'", relative.c_str(), base.c_str());
  if (openForWriting) impl_->OpenForWriting();
}

File::~File() { impl_->Close(); }

bool File::IsSafeRelativePath(const std::string& relative) {
  std::vector<std::string> elements;
  return SplitRelative(relative, elements);
}

const std::string& File::GetBase() const { return impl_->base; }
const std::string& File::GetRelative() const { return impl_->relative; }
std::string File::GetFullPath() const { return impl_->FullPath(); }
bool File::IsValid() const { return impl_->valid; }
bool File::IsOpen() const { return impl_->fd >= 0; }
bool File::IsFailed() const { return impl_->failed; }

bool File::Seek(uint64_t offset) {
  if (impl_->mode == Mode::Closed && !impl_->OpenForReading()) return false;
  if (impl_->mode != Mode::Reading || impl_->failed) return false;
  if (offset > static_cast<uint64_t>(INT64_MAX) || ::lseek(impl_->fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    return impl_->Fail();
  return true;
}

size_t File::Read(void* buffer, size_t length) {
  if (impl_->mode == Mode::Closed && !impl_->OpenForReading()) return 0;
  if (impl_->mode != Mode::Reading || impl_->failed) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  size_t total = 0;
  while (total < length) {
    ssize_t n = ::read(impl_->fd, out + total, length - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      impl_->Fail();
      return 0;
    }
    if (n == 0) break;  // end of file: not a failure
    total += static_cast<size_t>(n);
  }
  return total;
}

bool File::Write(const void* buffer, size_t length) {
  if (impl_->mode == Mode::Closed && !impl_->OpenForWriting()) return false;
  if (impl_->mode != Mode::Writing || impl_->failed) return false;
  if (!WriteAllFd(impl_->fd, static_cast<const uint8_t*>(buffer), length)) return impl_->Fail();
  return true;
}

void File::Close() { impl_->Close(); }

namespace {

std::string TemporaryFolder() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
    if (const char* value = std::getenv(name); value && *value) return value;
  return "/tmp";
}

// A folder of this user that nobody else can enter: made when missing, refused when it is a
// link, not a folder or someone else's.
bool PrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    TLOG.Error("'%s' is not a private folder of this user; received files are not kept there", path.c_str());
    return false;
  }
  return (st.st_mode & 0077) == 0 || ::chmod(path.c_str(), 0700) == 0;
}

}  // namespace

std::string ReceivedFilesRoot() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::string app = std::string(runtime) + "/VN2";
    if (PrivateFolder(app) && PrivateFolder(app + "/rdc")) return app + "/rdc";
  }
  const std::string root = TemporaryFolder() + "/rdc-" + std::to_string(::geteuid());
  return PrivateFolder(root) ? root : std::string();
}

}  // namespace SL::Clipboard_Lite
