#pragma once
// Every user-visible text, looked up by key in the string tables of the bundle: the
// user's language first, then the development language ("en"), then the key itself.
//
// A table is a UTF-8 file "<lang>.strings" (the default table) or "<lang>.<table>.strings"
// in the strings folder (the program's resource ":/strings" unless a test names another),
// with entries "KEY" = "text"; and /* */ or // comments. The development-language tables
// are cached and the cache dropped 5 s after it was loaded (on an injectable clock).
// Texts are returned as stored: callers fill their "{placeholders}" (VNReplace) and "%d"
// (VNFormatInt); no table text is ever used as a printf format.
//
// Threads: meant for the main thread; the caches take a lock, so any thread is safe.
#include <QMenu>
#include <QString>

#include <chrono>
#include <functional>
#include <string>

class Localizer {
 public:
  Localizer() = delete;

  static std::string localizedStringForKey(const std::string& key, const std::string& table = {});
  static std::string nonLocalizedStringForKey(const std::string& key) { return nonlocalizedStringForKey(key, {}); }
  static std::string nonlocalizedStringForKey(const std::string& key, const std::string& table);
  static QString text(const std::string& key) { return QString::fromStdString(localizedStringForKey(key)); }
  // The text of a key that names the program: every "{appname}" reads kAppName.
  static QString textWithAppName(const std::string& key) { return text(key).replace("{appname}", kAppName); }
  static constexpr const char* kAppName = "Veltrane Operator";

  static std::string okButtonTitle() { return localizedStringForKey("button-ok"); }
  static std::string cancelButtonTitle() { return localizedStringForKey("cancel.button"); }
  static std::string yesButtonTitle() { return localizedStringForKey("button-yes"); }
  static std::string noButtonTitle() { return localizedStringForKey("button_no"); }
  static std::string dontShowAgainButtonTitle() { return localizedStringForKey("button_dont-show"); }

  // Retitles the menu's entries by the keys "<name>_<title>" (submenus recursively, with
  // that key as their name). A title "Apple" is first replaced by the product name.
  static void localizeMenu(QMenu* menu, const std::string& name, const std::string& table = {});
  static void localizeMenuItem(QAction* item, const std::string& name, const std::string& table = {});

  // True when the development-language tables are (now) loaded; false, after logging
  // "Can't locate native localization(en)", when the folder has none.
  static bool nativBundle();
  static void cleanNativBundle();

  // For tests: the strings folder, the user's languages (most preferred first; default
  // from QLocale), the clock of the cache and how often the native tables were loaded.
  static void setStringsFolder(const std::string& folder);
  static void setPreferredLanguages(const std::vector<std::string>& languages);
  static void setClock(std::function<std::chrono::steady_clock::time_point()> clock);
  static int nativeLoadCount();

  static constexpr const char* kDevelopmentLanguage = "en";
  static constexpr std::chrono::seconds kNativeCacheLifetime{5};
};

// Replaces every occurrence of placeholder (such as "{client}") by value.
std::string VNReplace(std::string text, const std::string& placeholder, const std::string& value);
// The table text with every "%d" replaced by the number; any other "%" stays as it is.
std::string VNFormatInt(std::string text, long long number);
