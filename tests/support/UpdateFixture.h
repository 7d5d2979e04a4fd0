#pragma once
// What tests of the updater need: a signing key made for the run, update packages built
// from a folder, signed feeds, and a per-user installation of a stand-in program.
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/update/UpdateFeed.h"

namespace vn::test {

struct SigningKey {
  std::string privateKey;  // raw 32 bytes
  std::string publicKey;   // raw 32 bytes
  std::string publicBase64;
};
SigningKey MakeSigningKey();

// SHA-256 of a file's bytes, lower-case hex.
std::string Sha256OfFile(const std::filesystem::path& file);

// The platform and channel the feeds of tests are signed for.
inline constexpr const char* kTestPlatform = "linux-test";
inline constexpr const char* kTestChannel = "stable";

// A gzip-compressed tar of the folder's contents at archive; the entry's size and hash
// describe it, url and version as given, for the test platform and channel, expiring in a
// day.
platform::update::FeedEntry PackFolder(const std::filesystem::path& folder, const std::filesystem::path& archive,
                                       const std::string& version, const std::string& url);

// A version folder whose program is a shell script printing "version <version>".
void MakeStandInVersion(const std::filesystem::path& versionDir, const std::string& version);

// <prefix>/<version> with the stand-in program, <prefix>/current pointing at it and the
// prefix's mark naming it.
void MakeStandInInstallation(const std::filesystem::path& prefix, const std::string& version);

// What the current program of a prefix prints ("" when it does not run).
std::string RunCurrent(const std::filesystem::path& prefix);

}  // namespace vn::test
