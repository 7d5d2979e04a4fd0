/*
 * Reads and writes typed settings in one of two stores, user or machine, chosen by the anyUser
 * argument of each call. Reads go through CopyValue, which asks the chosen store and then the
 * bundle's defaults, and the typed getters convert the copy they receive. Writes end in Set, which
 * hands a Json value to the same choice of store. Both stores are built together on first use and
 * shared by the whole process afterwards.
 */
#include "hubmodule/shared/common/Config.h"

#include <json/value.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

#include "deps/utf8/Utf8.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "platform/bundle/Bundle.h"
#include "platform/prefs/JsonText.h"
#include "platform/prefs/PrefsStore.h"

namespace tarvik::Config {

namespace {

struct Stores {
  platform::prefs::Store user;
  platform::prefs::Store machine;
  Json::Value defaults;
};

// A damaged or unreadable settings or secrets file, in the process's log (on the standard
// error stream while no log is set up yet: settings are read before the log is).
void ReportSettingsProblem(const std::string& line) {
  if (Core::Logging::IsConfigured())
    TLOG.Error("%s", line.c_str());
  else
    std::fprintf(stderr, "config: %s\n", line.c_str());
}

// The static's initializer runs once even when threads race here, and the object is never deleted,
// so settings stay readable during exit. The problem reporter is installed before the stores are
// constructed, so it is already in place for whatever they report.
Stores& TheStores() {
  static Stores* s = [] {
    platform::prefs::SetProblemReporter(ReportSettingsProblem);
    const auto& info = platform::bundle::Get();
    return new Stores{platform::prefs::Store(platform::prefs::UserFolder(), info.settingsDomain),
                      platform::prefs::Store(platform::prefs::MachineFolder(), info.settingsDomain),
                      info.settingsDefaults};
  }();
  return *s;
}

// The stored value, else the defaults' value.
std::optional<Json::Value> CopyValue(const char* key, bool anyUser) {
  Stores& s = TheStores();
  auto v = (anyUser ? s.machine : s.user).Get(key);
  if (v) return v;
  // The membership test has to come first: operator[] on a non-const Json::Value inserts a null
  // member for an unknown key, which would alter an object that threads share.
  if (s.defaults.isMember(key)) return s.defaults[key];
  return std::nullopt;
}

void Set(const char* key, const Json::Value& value, bool anyUser) {
  Stores& s = TheStores();
  if (!(anyUser ? s.machine : s.user).Set(key, value))
    std::fprintf(stderr, "config: Config::Set(): CFPreferencesSynchronize() failed\n");
}

// Writes out only on success. Numbers that do not fit are refused, while texts are clamped: the
// number 3000000000 gives false, the text "3000000000" gives 2147483647.
bool ToInt(const Json::Value& v, int& out) {
  if (v.isBool()) {
    out = v.asBool() ? 1 : 0;
    return true;
  }
  if (v.isIntegral()) {
    if (!v.isInt()) return false;  // out of range
    out = v.asInt();
    return true;
  }
  if (v.isDouble()) {
    const double d = v.asDouble();
    // A fraction such as 2.5 differs from its truncation and is refused, as is NaN, which compares
    // unequal to itself.
    if (std::trunc(d) != d || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max()) return false;
    out = static_cast<int>(d);
    return true;
  }
  if (v.isString()) {
    // The leading integer, as a preference text conversion gives it; no digits give 0.
    const std::string t = v.asString();
    errno = 0;
    long long n = std::strtoll(t.c_str(), nullptr, 10);
    if (n > std::numeric_limits<int>::max()) n = std::numeric_limits<int>::max();
    if (n < std::numeric_limits<int>::min()) n = std::numeric_limits<int>::min();
    out = static_cast<int>(n);
    return true;
  }
  return false;
}

bool ToDouble(const Json::Value& v, double& out) {
  if (v.isBool()) {
    out = v.asBool() ? 1.0 : 0.0;
    return true;
  }
  if (v.isNumeric()) {
    out = v.asDouble();
    return true;
  }
  if (v.isString()) {
    out = std::strtod(v.asCString(), nullptr);
    return true;
  }
  return false;
}

}  // namespace

bool Has(const char* key, bool anyUser) { return CopyValue(key, anyUser).has_value(); }

// The kind must match what result points to, int or double, since the pointer is cast without a
// check. When this returns false, result is left untouched.
bool GetNumber(const char* key, NumberKind kind, void* result, bool anyUser) {
  if (result == nullptr) {
    std::fprintf(stderr, "Assertion failed: result != NULL\n");
    std::abort();
  }
  auto v = CopyValue(key, anyUser);
  if (!v) return false;
  if (kind == NumberKind::Int) return ToInt(*v, *static_cast<int*>(result));
  return ToDouble(*v, *static_cast<double*>(result));
}

void SetNumber(const char* key, NumberKind kind, const void* value, bool anyUser) {
  if (value == nullptr) {
    std::fprintf(stderr, "Assertion failed: value != NULL\n");
    std::abort();
  }
  if (kind == NumberKind::Int)
    Set(key, Json::Value(*static_cast<const int*>(value)), anyUser);
  else
    Set(key, Json::Value(*static_cast<const double*>(value)), anyUser);
}

int GetInt(const char* key, int def, bool anyUser) {
  int v = 0;
  return GetNumber(key, NumberKind::Int, &v, anyUser) ? v : def;
}

void SetInt(const char* key, int value, bool anyUser) { SetNumber(key, NumberKind::Int, &value, anyUser); }

double GetDouble(const char* key, double def, bool anyUser) {
  double v = 0;
  return GetNumber(key, NumberKind::Double, &v, anyUser) ? v : def;
}

void SetDouble(const char* key, double value, bool anyUser) { SetNumber(key, NumberKind::Double, &value, anyUser); }

// Numbers and booleans are not turned into text: a stored 5 yields the default.
std::string GetString(const char* key, const std::string& def, bool anyUser) {
  auto v = CopyValue(key, anyUser);
  if (!v || !v->isString()) return def;
  return v->asString();
}

std::vector<std::string> GetStringList(const char* key, bool anyUser) {
  std::vector<std::string> out;
  auto v = CopyValue(key, anyUser);
  if (!v) return out;
  auto add = [&out](const std::string& text) {
    std::string item;
    // The added comma ends the last item through the same branch as the others. "a, b,,c" gives a,
    // b and c, since empty items are skipped.
    for (char c : text + ",") {
      if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
        if (!item.empty()) out.push_back(std::move(item));
        item.clear();
      } else {
        item.push_back(c);
      }
    }
  };
  if (v->isString()) add(v->asString());
  if (v->isArray())
    for (const auto& item : *v)
      if (item.isString()) add(item.asString());
  return out;
}

void SetString(const char* key, const std::string& value, bool anyUser) {
  // A key or value that is not UTF-8 makes no preference text: nothing is stored.
  if (key == nullptr || !vn::utf8::IsValid(key) || !vn::utf8::IsValid(value)) return;
  Set(key, Json::Value(value), anyUser);
}

}  // namespace tarvik::Config
