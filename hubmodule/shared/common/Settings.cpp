/*
 * Resolves typed keys against the settings store. A key's scope is turned into the store's
 * any-user flag, so a plain read and a write of one key meet in the same place, while text and
 * integer reads first fetch the bundled default and pass it along as the fallback. A list read
 * passes no fallback from here.
 */
#include "hubmodule/shared/common/Settings.h"

#include <json/value.h>

#include <cstdlib>

#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Platform.h"
#include "platform/bundle/Bundle.h"

namespace tarvik::Settings {

namespace {

// The pointer leads into bundle data that is kept until the process ends, so it stays valid; null
// means the defaults hold no such key.
const Json::Value* DefaultValue(const char* name) {
  const Json::Value& defaults = platform::bundle::Get().settingsDefaults;
  if (!defaults.isObject() || !defaults.isMember(name)) return nullptr;
  return &defaults[name];
}

}  // namespace

bool AnyUser(Scope scope) { return scope == Scope::Process && Platform::IsRoot(); }

std::string Default(const TextKey& key) {
  const Json::Value* v = DefaultValue(key.name);
  return v && v->isString() ? v->asString() : std::string();
}

// A text default is read as decimal up to the first other character: "80x" gives 80, "x" gives 0.
int Default(const IntKey& key) {
  const Json::Value* v = DefaultValue(key.name);
  if (!v) return 0;
  if (v->isBool()) return v->asBool() ? 1 : 0;
  if (v->isInt()) return v->asInt();
  if (v->isString()) return static_cast<int>(std::strtol(v->asCString(), nullptr, 10));
  return 0;
}

std::string GetIn(const TextKey& key, bool anyUser) { return Config::GetString(key.name, Default(key), anyUser); }
int GetIn(const IntKey& key, bool anyUser) { return Config::GetInt(key.name, Default(key), anyUser); }

std::string Get(const TextKey& key) { return GetIn(key, AnyUser(key.scope)); }
int Get(const IntKey& key) { return GetIn(key, AnyUser(key.scope)); }
std::vector<std::string> Get(const ListKey& key) { return Config::GetStringList(key.name, AnyUser(key.scope)); }

bool HasIn(const TextKey& key, bool anyUser) { return Config::Has(key.name, anyUser); }
bool Has(const TextKey& key) { return HasIn(key, AnyUser(key.scope)); }

void Set(const TextKey& key, const std::string& value) { Config::SetString(key.name, value, AnyUser(key.scope)); }
void Set(const IntKey& key, int value) { Config::SetInt(key.name, value, AnyUser(key.scope)); }

}  // namespace tarvik::Settings
