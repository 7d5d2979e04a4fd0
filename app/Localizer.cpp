/*
 * Looks up user-visible texts in string tables read from files and puts them into menus.
 * localizedStringForKey asks the first user language that has a table file, then hands over to
 * nonlocalizedStringForKey for the development language, which returns the key itself when that
 * fails too. Both fill caches in one shared State, under one mutex that is not recursive. Tables
 * for user languages stay until setStringsFolder, while the development ones are also dropped by
 * age, checked on use.
 */
#include "app/Localizer.h"

#include <QFile>
#include <QLocale>

#include <map>
#include <mutex>
#include <optional>

#include "hubmodule/shared/common/Core/Logging.h"
#include "platform/bundle/Bundle.h"

namespace {

using Table = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;
constexpr const char* kNotFound = "__NOT_FOUND__";

// Reads one "\"KEY\" = \"text\";" table. Malformed entries end the reading of the file:
// what came before them is kept.
Table ParseStrings(const std::string& data) {
  Table table;
  size_t i = 0, n = data.size();
  auto skipSpace = [&] {
    while (i < n) {
      if (isspace(static_cast<unsigned char>(data[i]))) {
        ++i;
      } else if (data.compare(i, 2, "//") == 0) {
        while (i < n && data[i] != '\n') ++i;
      } else if (data.compare(i, 2, "/*") == 0) {
        size_t end = data.find("*/", i + 2);
        i = end == std::string::npos ? n : end + 2;
      } else {
        break;
      }
    }
  };
  auto quoted = [&](std::string& out) {
    if (i >= n || data[i] != '"') return false;
    ++i;
    out.clear();
    while (i < n && data[i] != '"') {
      char c = data[i++];
      if (c == '\\' && i < n) {
        char e = data[i++];
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          default: out += e; break;  // \" \\ and anything else as itself
        }
      } else {
        out += c;
      }
    }
    if (i >= n) return false;
    ++i;
    return true;
  };
  // A UTF-8 byte order mark is no white space: left in place, it would make the first quoted()
  // fail and the table come out empty.
  if (data.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
  for (;;) {
    skipSpace();
    if (i >= n) break;
    std::string key, value;
    if (!quoted(key)) break;
    skipSpace();
    if (i >= n || data[i] != '=') break;
    ++i;
    skipSpace();
    if (!quoted(value)) break;
    skipSpace();
    if (i >= n || data[i] != ';') break;
    ++i;
    // Reached only after the ';', so a half-read entry is never stored. A repeated key keeps its
    // last text.
    table[key] = value;
  }
  return table;
}

struct State {
  std::mutex mutex;
  std::string folder = ":/strings";
  // nullopt means asking QLocale; an empty list is a choice of its own and leads straight to the
  // development language.
  std::optional<std::vector<std::string>> languages;
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  // Tables of the main bundle by (language, table name); nullopt when there is no file.
  std::map<std::pair<std::string, std::string>, std::optional<Table>> tables;
  // The development-language tables while cached.
  bool nativeLoaded = false;
  Clock::time_point nativeLoadedAt;
  std::map<std::string, std::optional<Table>> nativeTables;
  int nativeLoads = 0;
};

State& S() {
  static State state;
  return state;
}

std::string FileName(const std::string& folder, const std::string& lang, const std::string& table) {
  return folder + "/" + lang + (table.empty() ? std::string() : "." + table) + ".strings";
}

// nullopt (no file) and an empty table differ for localizedStringForKey: the first moves on to the
// next language, the second ends the search among the user's languages.
std::optional<Table> LoadTable(const std::string& folder, const std::string& lang, const std::string& table) {
  QFile file(QString::fromStdString(FileName(folder, lang, table)));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray data = file.readAll();
  return ParseStrings(data.toStdString());
}

std::vector<std::string> UserLanguages(State& s) {
  if (s.languages) return *s.languages;
  std::vector<std::string> out;
  for (const QString& l : QLocale().uiLanguages()) {
    QString name = l;
    name.replace('-', '_');
    out.push_back(name.toStdString());
    // "de-DE" yields "de_DE" and then "de", so a regional table comes before the general one.
    if (int cut = name.indexOf('_'); cut > 0) out.push_back(name.left(cut).toStdString());
  }
  return out;
}

// The native tables are present (loading them when not cached); called with the lock.
bool NativeLocked(State& s) {
  if (s.nativeLoaded && s.clock() - s.nativeLoadedAt >= Localizer::kNativeCacheLifetime) {
    s.nativeLoaded = false;  // the timed drop
    s.nativeTables.clear();
  }
  if (!s.nativeLoaded) {
    // Only the default table's file is checked here; each table is read at its first lookup. A
    // failure is not remembered, so the next call checks and logs again.
    if (!QFile::exists(QString::fromStdString(FileName(s.folder, Localizer::kDevelopmentLanguage, {})))) {
      TLOG.Error("Can't locate native localization(%s)", Localizer::kDevelopmentLanguage);
      return false;
    }
    s.nativeLoaded = true;
    s.nativeLoadedAt = s.clock();
    ++s.nativeLoads;
  }
  return true;
}

}  // namespace

std::string Localizer::localizedStringForKey(const std::string& key, const std::string& table) {
  State& s = S();
  {
    std::lock_guard lock(s.mutex);
    for (const std::string& lang : UserLanguages(s)) {
      auto it = s.tables.find({lang, table});
      if (it == s.tables.end()) it = s.tables.emplace(std::make_pair(lang, table), LoadTable(s.folder, lang, table)).first;
      if (!it->second) continue;  // no table for this language: try the next
      // The first language that has a table answers, as a bundle would.
      auto e = it->second->find(key);
      std::string answer = e == it->second->end() ? kNotFound : e->second;
      if (answer != kNotFound) return answer;
      // A key missing from this table goes to the development language, not to the user's next
      // one.
      break;
    }
  }
  // The lock is released by now: the call takes the same mutex and would deadlock under it.
  return nonlocalizedStringForKey(key, table);
}

std::string Localizer::nonlocalizedStringForKey(const std::string& key, const std::string& table) {
  State& s = S();
  std::lock_guard lock(s.mutex);
  if (!NativeLocked(s)) return key;
  auto it = s.nativeTables.find(table);
  if (it == s.nativeTables.end()) it = s.nativeTables.emplace(table, LoadTable(s.folder, kDevelopmentLanguage, table)).first;
  if (!it->second) return key;
  auto e = it->second->find(key);
  return e == it->second->end() ? key : e->second;
}

bool Localizer::nativBundle() {
  State& s = S();
  std::lock_guard lock(s.mutex);
  return NativeLocked(s);
}

void Localizer::cleanNativBundle() {
  State& s = S();
  std::lock_guard lock(s.mutex);
  s.nativeLoaded = false;
  s.nativeTables.clear();
}

void Localizer::localizeMenuItem(QAction* item, const std::string& name, const std::string& table) {
  if (!item) return;
  QMenu* sub = item->menu();
  std::string title = (sub ? sub->title() : item->text()).toStdString();
  if (title.empty()) return;
  if (title == "Apple") title = platform::bundle::Get().bundleName;
  // Keys come from the untranslated title: under the name "main", "File" gives "main_File" and its
  // entry "Open" gives "main_File_Open". The menu must therefore still have its original titles;
  // without a matching text the entry shows the key.
  std::string key = name + "_" + title;
  QString text = QString::fromStdString(localizedStringForKey(key, table));
  item->setText(text);
  if (sub) {
    sub->setTitle(text);
    localizeMenu(sub, key, table);
  }
}

void Localizer::localizeMenu(QMenu* menu, const std::string& name, const std::string& table) {
  if (!menu) return;
  for (QAction* a : menu->actions()) localizeMenuItem(a, name, table);
}

void Localizer::setStringsFolder(const std::string& folder) {
  State& s = S();
  std::lock_guard lock(s.mutex);
  s.folder = folder;
  // The cache keys do not include the folder, so tables of the old one would go on answering.
  s.tables.clear();
  s.nativeLoaded = false;
  s.nativeTables.clear();
}

void Localizer::setPreferredLanguages(const std::vector<std::string>& languages) {
  State& s = S();
  std::lock_guard lock(s.mutex);
  s.languages = languages;
}

// The clock is called with the mutex held, so it must not call back into Localizer. An empty
// function restores the steady clock.
void Localizer::setClock(std::function<Clock::time_point()> clock) {
  State& s = S();
  std::lock_guard lock(s.mutex);
  s.clock = clock ? std::move(clock) : [] { return Clock::now(); };
}

int Localizer::nativeLoadCount() {
  State& s = S();
  std::lock_guard lock(s.mutex);
  return s.nativeLoads;
}

std::string VNReplace(std::string text, const std::string& placeholder, const std::string& value) {
  if (placeholder.empty()) return text;
  // The search goes on behind the inserted value, so a value that contains the placeholder is not
  // expanded again: replacing "x" by "xx" in "x" gives "xx" and ends.
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
  return text;
}

std::string VNFormatInt(std::string text, long long number) {
  return VNReplace(std::move(text), "%d", std::to_string(number));
}
