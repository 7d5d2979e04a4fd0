#include "platform/ui/UserDefaults.h"

#include <QSettings>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "platform/prefs/PrefsStore.h"
#include "platform/prefs/WriteFailures.h"

namespace platform::ui {
namespace {

class UserDefaultsImpl final : public UserDefaults {
 public:
  explicit UserDefaultsImpl(const std::string& path)
      : path_(path), settings_(QString::fromStdString(path), QSettings::IniFormat) {}

  void registerDefaults(const QVariantMap& defaults) override {
    std::lock_guard lock(mutex_);
    for (auto it = defaults.begin(); it != defaults.end(); ++it) defaults_[it.key()] = it.value();
  }

  QVariant object(const QString& key) override {
    std::lock_guard lock(mutex_);
    settings_.sync();  // another instance may have written the file
    if (settings_.contains(key)) return settings_.value(key);
    return defaults_.value(key);
  }

  bool boolForKey(const QString& key) override {
    QVariant v = object(key);
    // INI files keep every value as text: "true"/"false" as QVariant::toBool reads them,
    // and numbers, where any non-zero value means yes.
    if (v.typeId() == QMetaType::QString) {
      const QString s = v.toString().trimmed().toLower();
      if (s == "true" || s == "yes") return true;
      bool ok = false;
      qint64 n = s.toLongLong(&ok);
      return ok && n != 0;
    }
    return v.isValid() && v.toBool();
  }

  qint64 integerForKey(const QString& key) override {
    bool ok = false;
    qint64 n = object(key).toLongLong(&ok);
    return ok ? n : 0;
  }

  QString stringForKey(const QString& key) override {
    QVariant v = object(key);
    return v.canConvert<QString>() ? v.toString() : QString();
  }

  bool hasStoredValue(const QString& key) override {
    std::lock_guard lock(mutex_);
    settings_.sync();
    return settings_.contains(key);
  }

  void setObject(const QString& key, const QVariant& value) override {
    std::lock_guard lock(mutex_);
    PrepareFile();
    settings_.setValue(key, value);
    Write();
  }

  void removeObject(const QString& key) override {
    std::lock_guard lock(mutex_);
    PrepareFile();
    settings_.remove(key);
    Write();
  }

 private:
  // The folder private to the user and the file made 0600 before QSettings first writes
  // it, so its contents are never readable by others, not even for a moment.
  void PrepareFile() {
    namespace fs = std::filesystem;
    fs::path file(path_);
    if (file.has_parent_path()) platform::prefs::EnsurePrivateFolder(file.parent_path());
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  }

  // QSettings writes a new file and renames it over the old one, so a write that fails (a
  // full disk) leaves the earlier file as it was; the folder is reported.
  void Write() {
    settings_.sync();
    const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
    if (settings_.status() == QSettings::NoError) {
      ::chmod(path_.c_str(), 0600);
      platform::prefs::ReportWriteSuccess(folder);
    } else {
      platform::prefs::ReportWriteFailure(folder, platform::prefs::WriteKind::Settings, 0);
    }
  }

  std::mutex mutex_;
  std::string path_;
  QSettings settings_;
  QVariantMap defaults_;
};

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::Create(const std::string& path) {
  return std::make_shared<UserDefaultsImpl>(path);
}

std::string UserDefaults::DefaultPath() { return (platform::prefs::UserFolder() / "user-defaults.ini").string(); }

std::shared_ptr<UserDefaults> UserDefaults::Shared() {
  static std::shared_ptr<UserDefaults> shared = Create(DefaultPath());
  return shared;
}

}  // namespace platform::ui
