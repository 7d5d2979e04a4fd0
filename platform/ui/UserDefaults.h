#pragma once
// The user's defaults: small UI preferences ("TosAccepted", "DisplayArrangeMode", ...) kept
// in an INI file of the settings folder (platform::prefs::UserFolder(), so VN_CONFIG_HOME
// moves it), mode 0600. Registered defaults answer for keys that were never stored; they
// are not written to the file.
//
// Threads: any thread (QSettings is reentrant and every call takes the object's mutex).
// Ownership: shared; Shared() is the process-wide object, made on first use.
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <string>

namespace platform::ui {

class UserDefaults {
 public:
  // The defaults kept in the file at path (created with mode 0600 on the first write).
  static std::shared_ptr<UserDefaults> Create(const std::string& path);
  // The process-wide defaults in "<settings folder>/user-defaults.ini".
  static std::shared_ptr<UserDefaults> Shared();
  static std::string DefaultPath();

  virtual ~UserDefaults() = default;

  // Values that answer for keys without a stored value; later registrations win.
  virtual void registerDefaults(const QVariantMap& defaults) = 0;
  // The stored value, else the registered default, else an invalid QVariant.
  virtual QVariant object(const QString& key) = 0;
  // Typed reads of object(): a missing or unreadable value gives false, 0 or "".
  virtual bool boolForKey(const QString& key) = 0;
  virtual qint64 integerForKey(const QString& key) = 0;
  virtual QString stringForKey(const QString& key) = 0;
  // True when the file holds a value (registered defaults do not count).
  virtual bool hasStoredValue(const QString& key) = 0;

  // Stores the value and writes the file at once.
  virtual void setObject(const QString& key, const QVariant& value) = 0;
  virtual void removeObject(const QString& key) = 0;
};

}  // namespace platform::ui
