/*
 * Produces what an update test needs: an Ed25519 key pair, a packed version with its matching feed
 * entry, and an installation folder. The installed executable is a shell script that prints its
 * version, so RunCurrent can tell from the output which version is in place. Installations are
 * built on MakeStandInVersion, which can also add a further version folder beside the current one.
 */
#include "tests/support/UpdateFixture.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "hubmodule/shared/common/Core/Tools_core.h"
#include "platform/update/Install.h"
#include "tests/support/TempDir.h"

namespace vn::test {
namespace fs = std::filesystem;

SigningKey MakeSigningKey() {
  SigningKey k;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  // If key generation fails, the key is returned with empty fields. The frees below accept null.
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1) {
    size_t len = 32;
    k.privateKey.resize(32);
    EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(k.privateKey.data()), &len);
    k.publicKey.resize(32);
    // len is the buffer size going in and the bytes written coming out, so it is set again before
    // the second call.
    len = 32;
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(k.publicKey.data()), &len);
    tarvik::Core::Base64Encode(std::vector<uint8_t>(k.publicKey.begin(), k.publicKey.end()), k.publicBase64);
  }
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  return k;
}

std::string Sha256OfFile(const fs::path& file) {
  const std::string bytes = ReadFile(file);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < len; ++i) {
    // Two digits keep a leading zero, 0a rather than a, so the 32 digest bytes always give 64
    // characters. The buffer's third byte holds the terminating zero.
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

platform::update::FeedEntry PackFolder(const fs::path& folder, const fs::path& archive, const std::string& version,
                                       const std::string& url) {
  // Packing "." from inside the folder keeps the folder's own name out of the archive's paths.
  const std::string cmd = "tar -czf '" + archive.string() + "' -C '" + folder.string() + "' .";
  if (std::system(cmd.c_str()) != 0) return {};
  platform::update::FeedEntry e;
  e.version = version;
  // Size and digest are taken from the finished archive, so a test that alters the file afterwards
  // gets an entry that no longer matches.
  e.size = fs::file_size(archive);
  e.sha256 = Sha256OfFile(archive);
  e.url = url;
  e.notes = "Version " + version + "\n- fixes";
  e.platform = kTestPlatform;
  e.channel = kTestChannel;
  // Unix time in seconds, one day ahead.
  e.expires = static_cast<int64_t>(std::time(nullptr)) + 24 * 60 * 60;
  return e;
}

void MakeStandInVersion(const fs::path& versionDir, const std::string& version) {
  fs::create_directories(versionDir / "bin");
  const fs::path exe = versionDir / "bin" / platform::update::kExecutableName;
  WriteFile(exe, "#!/bin/sh\necho version " + version + "\n");
  // Mode 0755: the script must be executable to be started by its path.
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

void MakeStandInInstallation(const fs::path& prefix, const std::string& version) {
  MakeStandInVersion(prefix / version, version);
  std::error_code ec;
  // create_symlink fails when the name exists, so an earlier link goes first. Removing it leaves
  // the version folder it named, and ec keeps an error from throwing.
  fs::remove(prefix / platform::update::kCurrentLink, ec);
  // The target is the bare version name, resolved relative to prefix, so the link still works if
  // the whole prefix is moved.
  fs::create_symlink(version, prefix / platform::update::kCurrentLink);
  // The mark, as scripts/install writes it.
  WriteFile(prefix / platform::update::kMarkName, "# Made by scripts/install\nversion " + version + "\n");
}

std::string RunCurrent(const fs::path& prefix) {
  // Error output is dropped, so an executable that cannot be started gives an empty string.
  const std::string cmd = "'" + platform::update::CurrentExecutable(prefix).string() + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Trailing line ends are gone by now: "version 1.2\n" comes back as "version 1.2".
  return out;
}

}  // namespace vn::test
