#pragma once
// A per-user installation and the steps that change it. The layout under a prefix:
//   <prefix>/<version>/bin/veltrane-operator   one folder per installed version
//   <prefix>/current -> <version>              the version that starts
// An update is checked (size, hash) before anything is unpacked, unpacked into a staging
// folder beside the version folders, renamed to its version folder, and made current by
// replacing the link in one rename; a step that fails removes what it made, so the
// installed version stays as it was. Version folders beyond the current one and the one
// before it are removed afterwards.
//
// Threads: any one thread at a time per prefix; the steps block on the file system (and on
// tar while unpacking). Nothing here touches the network or the user interface.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/update/UpdateFeed.h"

namespace platform::update {

inline constexpr const char* kExecutableName = "veltrane-operator";
inline constexpr const char* kCurrentLink = "current";

// The prefix of a per-user installation that holds the executable at exePath (its real
// path): <prefix>/<version>/bin/veltrane-operator with <prefix>/current a link to a version
// folder. nullopt for any other place (a build folder, a package's system folders).
std::optional<std::filesystem::path> InstallationPrefix(const std::filesystem::path& exePath);

// The version the current link names; nullopt when there is none or it is not a version.
std::optional<Version> CurrentVersion(const std::filesystem::path& prefix);

// The executable of the current version.
std::filesystem::path CurrentExecutable(const std::filesystem::path& prefix);

struct StepResult {
  bool ok = false;
  std::string error;  // a sentence for the user or the log when not ok
};

// Reads the file once: its size must equal entry.size and its SHA-256 entry.sha256.
StepResult CheckPackage(const std::filesystem::path& package, const FeedEntry& entry);

// Bytes free for an unprivileged user on the file system of path; tests replace it.
using FreeSpace = std::function<std::optional<uint64_t>(const std::filesystem::path&)>;
std::optional<uint64_t> FreeSpaceOf(const std::filesystem::path& path);

// Unpacks the checked package (a gzip-compressed tar of one version folder's contents) as
// <prefix>/<entry.version>, switches the current link to it and prunes older versions. The
// package is checked again first. Refused: a version not newer than the current one, too
// little free space (three times the package), a package without the executable.
StepResult InstallPackage(const std::filesystem::path& prefix, const std::filesystem::path& package,
                          const FeedEntry& entry, const FreeSpace& freeSpace = FreeSpaceOf);

// Points <prefix>/current at the version folder in one rename.
StepResult SwitchCurrent(const std::filesystem::path& prefix, const std::string& version);

// Where a package is downloaded to before it is installed: <prefix>/.download-<version>.tar.gz.
inline constexpr const char* kDownloadPrefix = ".download-";
std::filesystem::path DownloadPath(const std::filesystem::path& prefix, const std::string& version);

// Removes version folders other than the current one and the newest one older than it,
// and staging folders and downloads left by an interrupted install.
void PruneVersions(const std::filesystem::path& prefix);

}  // namespace platform::update
