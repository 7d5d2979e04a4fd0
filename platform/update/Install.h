#pragma once
// A per-user installation and the steps that change it. The layout under a prefix:
//   <prefix>/<version>/bin/veltrane-operator   one folder per installed version
//   <prefix>/current -> <version>              the version that starts
//   <prefix>/.veltrane-operator-installation   the mark: scripts/install made the prefix;
//                                              its "version V" lines name every version
//                                              installed in it
// Only a marked prefix is an installation, and only what its mark names (with the
// leftovers of an interrupted step, named after a version) is ever replaced or removed:
// anything else in the prefix is the user's.
// An update is checked (size, hash) before anything is unpacked, unpacked into a staging
// folder beside the version folders, held to files, folders and links inside it with fixed
// modes, flushed to disk, renamed to its version folder, and made current by replacing the
// link in one rename; a step that fails removes what it made, so the installed version
// stays as it was. Marked version folders beyond the current one and the one before it are
// removed afterwards.
//
// Threads: any one thread at a time per prefix; the steps block on the file system (and on
// tar while unpacking). Nothing here touches the network or the user interface.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/update/UpdateFeed.h"

namespace platform::update {

inline constexpr const char* kExecutableName = "veltrane-operator";
inline constexpr const char* kCurrentLink = "current";
inline constexpr const char* kMarkName = ".veltrane-operator-installation";

// The prefix of a per-user installation that holds the executable at exePath (its real
// path): <prefix>/<version>/bin/veltrane-operator with <prefix>/current a link to a version
// folder and the prefix's mark naming that version. nullopt for any other place (a build
// folder, a package's system folders, a folder scripts/install did not make).
std::optional<std::filesystem::path> InstallationPrefix(const std::filesystem::path& exePath);

// The version the current link names; nullopt when there is none or it is not a version.
std::optional<Version> CurrentVersion(const std::filesystem::path& prefix);

// The executable of the current version.
std::filesystem::path CurrentExecutable(const std::filesystem::path& prefix);

struct StepResult {
  bool ok = false;
  std::string error;  // a sentence for the user or the log when not ok
};

// The versions the prefix's mark names, in its order; nullopt when the prefix carries no
// mark (a regular file as the mark, or a link, counts as none).
std::optional<std::vector<Version>> MarkedVersions(const std::filesystem::path& prefix);
// Writes the mark anew naming these versions (temporary file, fsync, rename).
StepResult WriteMark(const std::filesystem::path& prefix, const std::vector<Version>& versions);

// Reads the file once: its size must equal entry.size and its SHA-256 entry.sha256.
StepResult CheckPackage(const std::filesystem::path& package, const FeedEntry& entry);

// Bytes free for an unprivileged user on the file system of path; tests replace it.
using FreeSpace = std::function<std::optional<uint64_t>(const std::filesystem::path&)>;
std::optional<uint64_t> FreeSpaceOf(const std::filesystem::path& path);

// Unpacks the checked package (a gzip-compressed tar of one version folder's contents) as
// <prefix>/<entry.version>, switches the current link to it and prunes older versions. The
// package is checked again first. Refused: a prefix without the mark, a version not newer
// than the current one, a folder of that version the mark does not name, too little free
// space (three times the package), a package without the executable or with anything but
// regular files, folders and links that stay inside it.
StepResult InstallPackage(const std::filesystem::path& prefix, const std::filesystem::path& package,
                          const FeedEntry& entry, const FreeSpace& freeSpace = FreeSpaceOf);

// Points <prefix>/current at the version folder in one rename.
StepResult SwitchCurrent(const std::filesystem::path& prefix, const std::string& version);

// Where a package is downloaded to before it is installed: <prefix>/.download-<version>.tar.gz.
inline constexpr const char* kDownloadPrefix = ".download-";
std::filesystem::path DownloadPath(const std::filesystem::path& prefix, const std::string& version);

// Removes marked version folders other than the current one and the newest one older than
// it (and takes them off the mark), and staging folders and downloads an interrupted
// install left under a version's name. A prefix without the mark is left alone.
void PruneVersions(const std::filesystem::path& prefix);

}  // namespace platform::update
