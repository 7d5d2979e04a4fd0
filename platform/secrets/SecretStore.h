#pragma once
// Small secrets by key (the proxy password "proxy_auth"), kept out of the clear settings
// file: in the Secret Service through libsecret when one answers on the session bus, else
// in a file of mode 0600 beside the settings (<settings folder>/secrets.json, written
// atomically). The backend is chosen once per process; VN_SECRETS_BACKEND=file forces the
// file. Thread-safe. Nothing here logs a value.
#include <filesystem>
#include <optional>
#include <string>

namespace platform::secrets {

enum class Backend { SecretService, File };

// The backend in use (decided on first use).
Backend ActiveBackend();
// The file of the File backend.
std::filesystem::path FilePath();

std::optional<std::string> Get(const std::string& key);
bool Set(const std::string& key, const std::string& value);
bool Remove(const std::string& key);

}  // namespace platform::secrets
