/*
 * Answers questions about the host and the product, mostly from platform::sysinfo and
 * platform::bundle, with a fallback where the source has nothing. The product version and the
 * machine id are computed once per process, failures included, while the host name is kept only
 * once it has been found. Starting a program for another user is the one operation that changes
 * credentials, and it does so in the forked child only.
 */
#include "hubmodule/shared/common/Platform.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "hubmodule/shared/common/Core/Logging.h"
#include "platform/bundle/Bundle.h"
#include "platform/sysinfo/SysInfo.h"

namespace tarvik::Platform {
namespace fs = std::filesystem;

bool IsRoot() { return ::geteuid() == 0; }

std::string GetProductVersion() {
  // Initialised once, so a missing key is logged once and "0" then stays the answer. Short version
  // "3.2" with bundle version "118" gives "3.2.118".
  static const std::string version = [] {
    const auto& info = platform::bundle::Get();
    if (info.shortVersion.empty() || info.bundleVersion.empty()) {
      TLOG.Error("Info.plist should contain both 'CFBundleVersion' and 'CFBundleShortVersionString'");
      return std::string("0");
    }
    return info.shortVersion + "." + info.bundleVersion;
  }();
  return version;
}

std::string GetOSName() { return "Linux"; }
std::string GetArch() { return platform::sysinfo::Arch(); }
int GetOSKind() { return 2; }

std::string GetOSVersion() {
  auto rel = platform::sysinfo::ReadOsRelease();
  auto it = rel.find("VERSION_ID");
  return it != rel.end() && !it->second.empty() ? it->second : "10.0";
}

std::string GetOSMarketingName() {
  auto rel = platform::sysinfo::ReadOsRelease();
  auto it = rel.find("PRETTY_NAME");
  return it != rel.end() && !it->second.empty() ? it->second : "unsupported";
}

std::string GetSystemHID() {
  static const std::string hid = [] {
    auto id = platform::sysinfo::ReadMachineIdAsUuid();
    if (!id) {
      TLOG.Error("Unable to read /etc/machine-id");
      return std::string();
    }
    return *id;
  }();
  return hid;
}

std::string GetHostname() {
  // A mutex instead of a once-only static, because a failed lookup must stay uncached and be tried
  // again on the next call.
  static std::mutex m;
  static std::string cached;
  std::lock_guard<std::mutex> lock(m);
  if (!cached.empty()) return cached;
  if (auto name = platform::sysinfo::HostName()) {
    cached = *name;
    return cached;
  }
  TLOG.Error("Unable to get local hostname: %d, %s", errno, std::strerror(errno));
  return "localhost";
}

std::string GetUserAgent() { return "Tarvik/" + GetProductVersion() + " (X11; Linux " + GetArch() + ")"; }

std::string GetConsoleUser() {
  auto user = platform::sysinfo::ConsoleUser();
  return user ? *user : "root";
}

std::string GetSocketOwner(int socket, pid_t& pid) {
  pid = platform::sysinfo::TcpPeerProcess(socket);
  if (pid < 0) TLOG.Error("Unable to find PID");
  return GetConsoleUser();
}

bool LaunchSiblingProcess(pid_t pid, const std::string& executable, const std::vector<std::string>& args) {
  auto owner = platform::sysinfo::ProcessOwner(pid);
  if (!owner) {
    TLOG.Error("Unable to find UID for PID %d", static_cast<int>(pid));
    return false;
  }
  TLOG.Debug("launching as UID %d", static_cast<int>(owner->first));
  // Everything the child needs is prepared before fork: only async-signal-safe calls follow.
  std::vector<std::string> argvText;
  argvText.push_back(executable);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken once argvText is complete: a later push_back could move the strings and
  // leave argv dangling.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  const uid_t uid = owner->first;
  const gid_t gid = owner->second;
  const bool switchUser = uid != ::geteuid();
  pid_t child = ::fork();
  if (child < 0) {
    TLOG.Error("fork failed (%d)", errno);
    return false;
  }
  if (child == 0) {
    // The order matters: once setuid has given up root, the groups can no longer be changed. A
    // failed step ends the child, so the executable does not start under the wrong user.
    if (switchUser && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
    ::execv(executable.c_str(), argv.data());
    ::_exit(1);  // exec failed; the parent has already returned
  }
  // Means only that the fork worked; a failed switch or exec shows as exit code 1 of the child.
  return true;
}

bool IsTCPListenEnabled() { return true; }
bool IsQuicEnabled() { return true; }

std::string GetHomeDir() {
  std::string h = platform::sysinfo::HomeDir();
  return h.empty() ? "/tmp" : h;
}

std::string EnsureDir(const std::string& path) {
  std::error_code ec;
  // The error_code overloads keep a failure from throwing; the path is returned even then.
  if (!fs::exists(path, ec)) fs::create_directories(path, ec);
  return path;
}

std::string GetAppSupportDir(bool system) { return EnsureDir(platform::sysinfo::AppSupportDir(system).string()); }
std::string GetLogsDir(bool system) { return EnsureDir(platform::sysinfo::LogsDir(system).string()); }

}  // namespace tarvik::Platform
