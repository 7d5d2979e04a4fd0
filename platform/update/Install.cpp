#include "platform/update/Install.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "hubmodule/shared/common/Core/Tools_core.h"

extern char** environ;

namespace platform::update {
namespace fs = std::filesystem;
namespace {

constexpr const char* kStagingPrefix = ".staging-";

StepResult Ok() { return {true, {}}; }
StepResult Fail(std::string text) { return {false, std::move(text)}; }

std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Runs tar to unpack the archive into dir (which exists and is empty): no owners or
// modes of the archive's, no absolute names (tar refuses ".." members itself). On failure
// the error names tar's own first complaint (a full disk, a broken archive, ...).
bool Untar(const fs::path& archive, const fs::path& dir, std::string& error) {
  const std::string a = archive.string(), d = dir.string();
  std::vector<std::string> args = {"tar", "-x", "-z", "--no-same-owner", "--no-same-permissions",
                                   "--no-overwrite-dir", "-f", a, "-C", d};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    error = "the package could not be unpacked: " + tarvik::Core::GetErrorText(errno);
    return false;
  }
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  const int rc = posix_spawnp(&pid, "tar", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(errPipe[1]);
  // tar's complaints, bounded: the first lines say what went wrong.
  std::string said;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(errPipe[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0 && said.size() < 4096) said.append(buf, static_cast<size_t>(n));
  ::close(errPipe[0]);
  if (rc != 0) {
    error = "tar could not be started: " + tarvik::Core::GetErrorText(rc);
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  // The first line that says anything (gzip starts its complaint with a line break).
  const size_t from = said.find_first_not_of("\n");
  std::string cause = from == std::string::npos ? std::string() : said.substr(from, said.find('\n', from) - from);
  if (cause.rfind("tar: ", 0) == 0) cause.erase(0, 5);
  for (char& c : cause)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  if (cause.size() > 300) cause.resize(300);
  if (cause.empty()) cause = WIFEXITED(status) ? "tar ended with status " + std::to_string(WEXITSTATUS(status))
                                               : std::string("tar was killed");
  error = "the package could not be unpacked: " + cause;
  return false;
}

// fsync of one file or folder, not following a link.
bool Sync(const fs::path& p, bool folder) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Holds an unpacked version folder to what a version may hold: regular files (mode 0755
// when the package made them executable, else 0644), folders (0755) and links whose
// target stays inside the folder; anything else (devices, pipes, sockets, a link out) is
// refused. Then every file and folder is flushed to disk, so that the version the current
// link is about to name is whole after a crash.
bool HoldTree(const fs::path& root, std::string& error) {
  std::error_code ec;
  std::vector<fs::path> folders{root};
  const fs::path base = root.lexically_normal();
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path p = it->path();
    const std::string name = p.lexically_relative(root).string();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      error = "the unpacked package cannot be read: " + tarvik::Core::GetErrorText(errno);
      return false;
    }
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      const bool folder = S_ISDIR(st.st_mode);
      if (folder) folders.push_back(p);
      const mode_t mode = folder || (st.st_mode & 0111) ? 0755 : 0644;
      if (::chmod(p.c_str(), mode) != 0 || (!folder && !Sync(p, false))) {
        error = "the version folder cannot be written: " + tarvik::Core::GetErrorText(errno);
        return false;
      }
    } else if (S_ISLNK(st.st_mode)) {
      const fs::path target = fs::read_symlink(p, ec);
      const fs::path resolved = (p.parent_path() / target).lexically_normal();
      const fs::path inside = resolved.lexically_relative(base);
      if (ec || target.empty() || target.is_absolute() || inside.empty() || *inside.begin() == "..") {
        error = "the package holds a link that leaves its folder (" + name + ")";
        return false;
      }
    } else {
      error = "the package holds " + name + ", which is neither a file, a folder nor a link";
      return false;
    }
  }
  if (ec) {
    error = "the unpacked package cannot be read: " + ec.message();
    return false;
  }
  for (auto f = folders.rbegin(); f != folders.rend(); ++f)
    if (!Sync(*f, true)) {
      error = "the version folder cannot be written: " + tarvik::Core::GetErrorText(errno);
      return false;
    }
  return true;
}

// A name an interrupted install leaves beside the versions: ".staging-V",
// ".staging-replaced-V" (scripts/install) or ".download-V.tar.gz", V a version.
bool IsLeftover(const std::string& name) {
  constexpr std::string_view tarGz = ".tar.gz";
  for (std::string_view head : {".staging-replaced-", kStagingPrefix, kDownloadPrefix}) {
    if (name.rfind(head, 0) != 0) continue;
    std::string_view rest = std::string_view(name).substr(head.size());
    if (head == kDownloadPrefix) {
      if (rest.size() <= tarGz.size() || rest.substr(rest.size() - tarGz.size()) != tarGz) return false;
      rest.remove_suffix(tarGz.size());
    }
    return Version::Parse(rest).has_value();
  }
  return false;
}

// By the name as written, as the folder is named: "1.0" and "1.0.0" are the same version but
// not the same folder, and a folder the mark does not name is never ours to remove.
bool Names(const std::vector<Version>& versions, const Version& v) {
  return std::any_of(versions.begin(), versions.end(), [&](const Version& m) { return m.text() == v.text(); });
}

// The program: a regular file, executable, in a real bin folder (no link on the way).
bool IsExecutableFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p.parent_path(), ec)) && fs::is_regular_file(fs::symlink_status(p, ec)) &&
         ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<fs::path> InstallationPrefix(const fs::path& exePath) {
  const fs::path bin = exePath.parent_path();
  if (exePath.filename() != kExecutableName || bin.filename() != "bin") return std::nullopt;
  const fs::path versionDir = bin.parent_path();
  if (!Version::Parse(versionDir.filename().string())) return std::nullopt;
  const fs::path prefix = versionDir.parent_path();
  std::error_code ec;
  if (!fs::is_symlink(prefix / kCurrentLink, ec)) return std::nullopt;
  const auto marked = MarkedVersions(prefix);
  if (!marked || !Names(*marked, *Version::Parse(versionDir.filename().string()))) return std::nullopt;
  return prefix;
}

std::optional<std::vector<Version>> MarkedVersions(const fs::path& prefix) {
  std::error_code ec;
  const fs::path mark = prefix / kMarkName;
  if (!fs::is_regular_file(fs::symlink_status(mark, ec))) return std::nullopt;
  std::ifstream in(mark);
  if (!in) return std::nullopt;
  std::vector<Version> out;
  std::string line;
  // A mark is a few lines; one that grew past any real use is read no further.
  for (int lines = 0; lines < 10000 && std::getline(in, line); ++lines) {
    constexpr std::string_view head = "version ";
    if (line.rfind(head, 0) != 0) continue;
    if (auto v = Version::Parse(std::string_view(line).substr(head.size())); v && !Names(out, *v)) out.push_back(*v);
  }
  return out;
}

StepResult WriteMark(const fs::path& prefix, const std::vector<Version>& versions) {
  std::string text =
      "# Made by scripts/install of Veltrane Operator. Uninstall and updates remove only\n"
      "# the versions named below, their leftovers and the current link.\n";
  for (const auto& v : versions) text += "version " + v.text() + "\n";
  const fs::path mark = prefix / kMarkName;
  const fs::path tmp = prefix / (std::string(kMarkName) + "-new");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const int err = errno;
  if (fd >= 0) ::close(fd);
  ok = ok && ::rename(tmp.c_str(), mark.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return Fail("the installation's mark cannot be written: " + tarvik::Core::GetErrorText(err ? err : errno));
  }
  return Ok();
}

std::optional<Version> CurrentVersion(const fs::path& prefix) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(prefix / kCurrentLink, ec);
  if (ec) return std::nullopt;
  return Version::Parse(target.filename().string());
}

fs::path DownloadPath(const fs::path& prefix, const std::string& version) {
  return prefix / (kDownloadPrefix + version + ".tar.gz");
}

fs::path CurrentExecutable(const fs::path& prefix) { return prefix / kCurrentLink / "bin" / kExecutableName; }

StepResult CheckPackage(const fs::path& package, const FeedEntry& entry) {
  std::ifstream in(package, std::ios::binary);
  if (!in) return Fail("the downloaded package cannot be read");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return Fail("SHA-256 is not available");
  }
  std::vector<char> buf(1 << 16);
  uint64_t total = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<size_t>(in.gcount());
    total += n;
    if (total > entry.size) break;  // longer than stated: no need to read the rest
    EVP_DigestUpdate(ctx, buf.data(), n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  if (total != entry.size)
    return Fail("the downloaded package has the wrong size (" + std::to_string(total) + " bytes, " +
                std::to_string(entry.size) + " expected)");
  if (Hex(md, len) != entry.sha256) return Fail("the downloaded package does not match its signed hash");
  return Ok();
}

std::optional<uint64_t> FreeSpaceOf(const fs::path& path) {
  struct statvfs s{};
  if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
  return static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
}

StepResult SwitchCurrent(const fs::path& prefix, const std::string& version) {
  const fs::path tmp = prefix / (std::string(".") + kCurrentLink + "-new");
  std::error_code ec;
  fs::remove(tmp, ec);
  fs::create_symlink(version, tmp, ec);
  if (ec) return Fail("the current version cannot be switched: " + ec.message());
  // rename(2) replaces the old link in one step: a start at any moment finds one version.
  if (::rename(tmp.c_str(), (prefix / kCurrentLink).c_str()) != 0) {
    const int err = errno;
    fs::remove(tmp, ec);
    return Fail("the current version cannot be switched: " + tarvik::Core::GetErrorText(err));
  }
  return Ok();
}

StepResult InstallPackage(const fs::path& prefix, const fs::path& package, const FeedEntry& entry,
                          const FreeSpace& freeSpace) {
  const auto offered = Version::Parse(entry.version);
  if (!offered) return Fail("the offered version is not valid");
  const auto current = CurrentVersion(prefix);
  if (current && !(*current < *offered))
    return Fail("version " + entry.version + " is not newer than the installed " + current->text());
  if (auto r = CheckPackage(package, entry); !r.ok) return r;
  // The unpacked program is larger than its package; three times leaves room for it.
  const auto free = freeSpace ? freeSpace(prefix) : std::nullopt;
  if (free && *free / 3 < entry.size) return Fail("not enough free disk space to install the update");

  std::error_code ec;
  const auto marked = MarkedVersions(prefix);
  if (!marked) return Fail("the installation folder carries no mark of scripts/install; nothing was changed");
  const fs::path finalDir = prefix / entry.version;
  const bool named = Names(*marked, *offered);
  if (!named && (fs::exists(fs::symlink_status(finalDir, ec))))
    return Fail("the folder " + finalDir.string() + " was not installed by this program; nothing was changed");
  // The mark names the version before anything of it is made, so that whatever an
  // interrupted step leaves is known as ours.
  std::vector<Version> withOffered = *marked;
  if (!named) {
    withOffered.push_back(*offered);
    if (auto r = WriteMark(prefix, withOffered); !r.ok) return r;
  }
  const fs::path staging = prefix / (kStagingPrefix + entry.version);
  auto abandon = [&](std::string text) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    if (!named) WriteMark(prefix, *marked);
    return Fail(std::move(text));
  };
  fs::remove_all(staging, ec);
  if (!fs::create_directory(staging, ec) || ec)
    return abandon("the version folder cannot be written: " + (ec ? ec.message() : std::string("already there")));
  ::chmod(staging.c_str(), 0755);
  std::string error;
  if (!Untar(package, staging, error)) return abandon(error);
  if (!HoldTree(staging, error)) return abandon(error);
  if (!IsExecutableFile(staging / "bin" / kExecutableName)) return abandon("the package holds no program");
  // A folder of this version left by an earlier attempt that never became current goes.
  if (named) fs::remove_all(finalDir, ec);
  if (::rename(staging.c_str(), finalDir.c_str()) != 0)
    return abandon("the version folder cannot be written: " + tarvik::Core::GetErrorText(errno));
  Sync(prefix, true);
  if (auto r = SwitchCurrent(prefix, entry.version); !r.ok) {
    fs::remove_all(finalDir, ec);
    if (!named) WriteMark(prefix, *marked);
    return r;
  }
  Sync(prefix, true);
  PruneVersions(prefix);
  return Ok();
}

void PruneVersions(const fs::path& prefix) {
  const auto marked = MarkedVersions(prefix);
  if (!marked) return;
  const auto current = CurrentVersion(prefix);
  std::vector<Version> older;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(prefix, ec)) {
    const std::string name = e.path().filename().string();
    if (IsLeftover(name)) {
      fs::remove_all(e.path(), ec);
      continue;
    }
    const auto v = Version::Parse(name);
    if (!v || !Names(*marked, *v) || e.is_symlink(ec) || !e.is_directory(ec)) continue;
    if (current && *v == *current) continue;
    older.push_back(*v);
  }
  // Keep the newest version below the current one (the one to go back to); the rest go,
  // folder first, then its name on the mark.
  std::sort(older.begin(), older.end());
  const Version* keep = nullptr;
  for (const auto& v : older)
    if (!current || v < *current) keep = &v;
  std::vector<Version> remaining = *marked;
  bool removed = false;
  for (const auto& v : older) {
    if (&v == keep) continue;
    fs::remove_all(prefix / v.text(), ec);
    if (ec) continue;
    std::erase_if(remaining, [&](const Version& m) { return m.text() == v.text(); });
    removed = true;
  }
  if (removed) WriteMark(prefix, remaining);
}

}  // namespace platform::update
