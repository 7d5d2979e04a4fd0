/*
 * Stores, finds and removes secrets by key through one of two backends, chosen at first use and
 * kept for the life of the process. With the Secret Service, each operation is one blocking
 * libsecret call. With the file, each operation reads the whole JSON object under a mutex, and a
 * change writes the whole object back through a temporary file. A file that could not be read or
 * set aside stops the change, so its content is not replaced.
 */
#include "platform/secrets/SecretStore.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <json/json.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/prefs/JsonText.h"
#include "platform/prefs/PrefsStore.h"

namespace platform::secrets {

namespace {

constexpr const char* kServiceName = "org.freedesktop.secrets";

// Items are matched by the single attribute "key", so the lookup, store and clear calls must all
// pass that name. The null entry ends the list.
const SecretSchema* Schema() {
  static const SecretSchema schema = {"com.veltrane.operator.Secret",
                                      SECRET_SCHEMA_NONE,
                                      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// True when a Secret Service owns (or can be started for) its name on the session bus.
bool SecretServiceAnswers() {
  const char* forced = std::getenv("VN_SECRETS_BACKEND");
  if (forced && std::string(forced) == "file") return false;
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A bus counts as present when its address is set or its usual socket exists, for example
  // /run/user/1000/bus when XDG_RUNTIME_DIR is /run/user/1000.
  const bool haveBus = (addr && *addr) || (runtime && ::access((std::string(runtime) + "/bus").c_str(), F_OK) == 0);
  if (!haveBus) return false;  // never let GLib try to autolaunch a bus
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  bool found = false;
  // Each of the two queries waits at most 1000 ms, which bounds the delay that a silent bus can
  // add to the first use of a secret.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", kServiceName), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  if (r) {
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    found = owned;
    g_variant_unref(r);
  }
  // GLib expects an empty error at the start of a call, so it is cleared before the second query
  // uses it again.
  g_clear_error(&error);
  if (!found) {
    // A service that is not running yet still counts if the bus can start it by name, which
    // happens when it is first called.
    r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                    1000, nullptr, &error);
    if (r) {
      GVariantIter* it = nullptr;
      const gchar* name = nullptr;
      g_variant_get(r, "(as)", &it);
      // "&s" lends a pointer into the reply, so name is not freed here and is valid only while r
      // lives.
      while (g_variant_iter_loop(it, "&s", &name))
        if (std::string(name) == kServiceName) found = true;
      g_variant_iter_free(it);
      g_variant_unref(r);
    }
    g_clear_error(&error);
  }
  g_object_unref(bus);
  return found;
}

// Held across a whole read, change and write. Otherwise two threads could read the same object and
// the later write would lose the earlier one's key.
std::mutex g_fileMutex;

// The stored secrets; false when a file exists that cannot be read (it must not be written
// over). A damaged file is kept aside and counts as empty.
bool ReadAll(Json::Value& root) {
  root = Json::Value(Json::objectValue);
  const auto path = FilePath();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // No file yet is a normal start: root stays empty, and true lets Set create the file.
    if (!std::filesystem::exists(path, ec)) return true;
    platform::prefs::ReportProblem("'" + path.string() + "' cannot be read: its secrets are not used");
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string reason;
  if (platform::prefs::ParseJsonObject(text.str(), root, &reason)) return true;
  const auto kept = platform::prefs::KeepAside(path);
  if (kept.empty()) {
    platform::prefs::ReportProblem("'" + path.string() + "' is damaged (" + reason +
                                   ") and could not be moved aside: its secrets are not used");
    return false;
  }
  platform::prefs::ReportProblem("'" + path.string() + "' is damaged (" + reason + "): kept as '" + kept.string() +
                                 "'; starting without secrets");
  return true;
}

// Writes beside the real file and renames last, so a failure at any earlier step leaves the
// previous secrets in place.
bool WriteAll(const Json::Value& root) {
  const auto path = FilePath();
  if (!platform::prefs::EnsurePrivateFolder(path.parent_path())) return false;
  const std::string tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  Json::StreamWriterBuilder w;
  w["indentation"] = "  ";
  const std::string text = Json::writeString(w, root) + "\n";
  // A short write counts as a failure, so an incomplete text is never renamed into place.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // close stands first in the condition so that the descriptor is released even when the write has
  // failed.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

Backend ActiveBackend() {
  // A static local is initialised once, and other threads wait for it. A service that appears
  // later is ignored until the next start, so secrets do not switch place halfway.
  static const Backend backend = SecretServiceAnswers() ? Backend::SecretService : Backend::File;
  return backend;
}

std::filesystem::path FilePath() { return platform::prefs::UserFolder() / "secrets.json"; }

// Gives nothing both for an unknown key and for a backend error; callers cannot tell the two
// apart.
std::optional<std::string> Get(const std::string& key) {
  if (ActiveBackend() == Backend::SecretService) {
    GError* error = nullptr;
    gchar* v = secret_password_lookup_sync(Schema(), nullptr, &error, "key", key.c_str(), nullptr);
    g_clear_error(&error);
    if (!v) return std::nullopt;
    std::string s(v);
    secret_password_free(v);
    return s;
  }
  std::lock_guard<std::mutex> lock(g_fileMutex);
  Json::Value root;
  // The result can be ignored here: when reading fails, root is an empty object and the key is
  // simply not found.
  ReadAll(root);
  // The type is checked too, so a number or object entered by hand counts as absent.
  if (!root.isMember(key) || !root[key].isString()) return std::nullopt;
  return root[key].asString();
}

bool Set(const std::string& key, const std::string& value) {
  if (ActiveBackend() == Backend::SecretService) {
    GError* error = nullptr;
    const std::string label = "Veltrane Operator: " + key;
    const gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                   nullptr, &error, "key", key.c_str(), nullptr);
    g_clear_error(&error);
    return ok;
  }
  std::lock_guard<std::mutex> lock(g_fileMutex);
  Json::Value root;
  // Going on with an empty root would replace the unread secrets with this one alone.
  if (!ReadAll(root)) return false;
  root[key] = value;
  return WriteAll(root);
}

bool Remove(const std::string& key) {
  if (ActiveBackend() == Backend::SecretService) {
    GError* error = nullptr;
    secret_password_clear_sync(Schema(), nullptr, &error, "key", key.c_str(), nullptr);
    // Judged by the error and not by the returned flag, which is also false when nothing matched.
    // Removing an absent key thus succeeds, as it does with the file.
    const bool ok = error == nullptr;
    g_clear_error(&error);
    return ok;
  }
  std::lock_guard<std::mutex> lock(g_fileMutex);
  Json::Value root;
  if (!ReadAll(root)) return false;
  if (!root.isMember(key)) return true;
  root.removeMember(key);
  return WriteAll(root);
}

}  // namespace platform::secrets
