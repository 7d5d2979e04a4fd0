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
// modes of the archive's, no absolute names (tar refuses ".." members itself).
bool Untar(const fs::path& archive, const fs::path& dir, std::string& error) {
  const std::string a = archive.string(), d = dir.string();
  std::vector<std::string> args = {"tar", "-x", "-z", "--no-same-owner", "--no-same-permissions",
                                   "--no-overwrite-dir", "-f", a, "-C", d};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid, "tar", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = "tar could not be started: " + tarvik::Core::GetErrorText(rc);
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  error = "the package could not be unpacked (the disk may be full)";
  return false;
}

bool IsExecutableFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec)) && ::access(p.c_str(), X_OK) == 0;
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
  return prefix;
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
  const fs::path finalDir = prefix / entry.version;
  const fs::path staging = prefix / (kStagingPrefix + entry.version);
  fs::remove_all(staging, ec);
  if (!fs::create_directory(staging, ec) || ec)
    return Fail("the version folder cannot be written: " + (ec ? ec.message() : std::string("already there")));
  auto abandon = [&](std::string text) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return Fail(std::move(text));
  };
  ::chmod(staging.c_str(), 0755);
  std::string error;
  if (!Untar(package, staging, error)) return abandon(error);
  if (!IsExecutableFile(staging / "bin" / kExecutableName)) return abandon("the package holds no program");
  // A folder of this version left by an earlier attempt that never became current goes.
  fs::remove_all(finalDir, ec);
  if (::rename(staging.c_str(), finalDir.c_str()) != 0)
    return abandon("the version folder cannot be written: " + tarvik::Core::GetErrorText(errno));
  if (auto r = SwitchCurrent(prefix, entry.version); !r.ok) {
    fs::remove_all(finalDir, ec);
    return r;
  }
  PruneVersions(prefix);
  return Ok();
}

void PruneVersions(const fs::path& prefix) {
  const auto current = CurrentVersion(prefix);
  std::vector<Version> older;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(prefix, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(kStagingPrefix, 0) == 0 || name.rfind(kDownloadPrefix, 0) == 0) {
      fs::remove_all(e.path(), ec);
      continue;
    }
    const auto v = Version::Parse(name);
    if (!v || !e.is_directory(ec) || e.is_symlink(ec)) continue;
    if (current && *v == *current) continue;
    older.push_back(*v);
  }
  // Keep the newest version below the current one (the one to go back to); the rest go.
  std::sort(older.begin(), older.end());
  const Version* keep = nullptr;
  for (const auto& v : older)
    if (!current || v < *current) keep = &v;
  for (const auto& v : older)
    if (&v != keep) fs::remove_all(prefix / v.text(), ec);
}

}  // namespace platform::update
