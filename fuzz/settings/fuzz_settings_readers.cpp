// The readers of the settings files, over whatever a file holds: the machine-wide and the
// user's preference domain (typed JSON, read through the settings store with its typed
// conversions) and the user's defaults (an INI file). The first byte picks the file, the
// rest is its content. Whatever the content, the reads return and nothing throws; a file
// that cannot be parsed is kept aside and the store goes on from the defaults.
#include <stdlib.h>
#include <unistd.h>

#include <QString>
#include <QVariant>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "hubmodule/shared/common/Config.h"
#include "platform/bundle/Bundle.h"
#include "platform/prefs/PrefsStore.h"
#include "platform/ui/UserDefaults.h"

namespace fs = std::filesystem;

namespace {

// A folder of this run for both scopes: the user's is the folder itself, the machine's its
// "system" subfolder (VN_CONFIG_HOME moves both).
// It goes when the process exits.
char gHome[] = "/tmp/fuzz-settings-XXXXXX";

const fs::path& Home() {
  static const fs::path home = [] {
    if (!::mkdtemp(gHome)) __builtin_trap();
    ::setenv("VN_CONFIG_HOME", gHome, 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(gHome, ec);
    });
    return fs::path(gHome);
  }();
  return home;
}

// Replaces the file by a new one (a new inode, so the store sees the change at once).
void Put(const fs::path& file, const uint8_t* data, size_t size) {
  fs::create_directories(file.parent_path());
  const fs::path next = file.string() + ".next";
  std::ofstream(next, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  fs::rename(next, file);
}

// Empties a folder (damaged files kept aside included), keeping the folder.
void Clear(const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) fs::remove_all(e.path(), ec);
}

// Keys the program reads, beside ones it does not know.
constexpr const char* kKeys[] = {"ProxyEnabled", "ProxyHost", "ProxyPort", "LogMask", "allowed_servers", "k", ""};

void ReadDomain(bool machine) {
  for (const char* key : kKeys) {
    (void)tarvik::Config::Has(key, machine);
    (void)tarvik::Config::GetInt(key, 7, machine);
    (void)tarvik::Config::GetDouble(key, 0.5, machine);
    (void)tarvik::Config::GetString(key, "d", machine);
    (void)tarvik::Config::GetStringList(key, machine);
  }
}

void ReadUserDefaults(const fs::path& file) {
  auto defaults = platform::ui::UserDefaults::Create(file.string());
  defaults->registerDefaults({{"TosAccepted", false}, {"DisplayArrangeMode", 1}});
  for (const char* key : {"TosAccepted", "DisplayArrangeMode", "General/k", "k"}) {
    const QString k = QString::fromUtf8(key);
    (void)defaults->object(k);
    (void)defaults->boolForKey(k);
    (void)defaults->integerForKey(k);
    (void)defaults->stringForKey(k);
    (void)defaults->hasStoredValue(k);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const fs::path& home = Home();
  const std::string domain = platform::bundle::Get().settingsDomain + ".json";
  switch (data[0] % 3) {
    case 0:
      Put(home / domain, data + 1, size - 1);
      ReadDomain(false);
      break;
    case 1:
      Put(home / "system" / domain, data + 1, size - 1);
      ReadDomain(true);
      break;
    default:
      Put(home / "defaults.ini", data + 1, size - 1);
      ReadUserDefaults(home / "defaults.ini");
      break;
  }
  Clear(home / "system");
  Clear(home);
  return 0;
}
