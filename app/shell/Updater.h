#pragma once
// The updater: checks the signed feed in the background at launch and every 24 hours, and
// in the foreground when asked (the menu entry, the error page's button). A newer version
// is offered in its dialog (Install / Later / Skip This Version; a skipped version is not
// offered by background checks again). Install downloads the package beside the
// installation with a progress bar and Cancel, checks size and hash, unpacks it into a new
// version folder, switches the current link, then stores the session's link for the new
// process (willRelaunch) and relaunches into it. A copy that is not a per-user
// installation (a system package, a build folder) never replaces itself: Install opens the
// download page. Every refusal is a message in the dialog (foreground) or a log line
// (background); the installed version stays as it was and keeps running.
//
// Threads: the main thread calls everything; network and file work runs on one worker
// thread at a time, whose results come back on the main queue. Ownership: the composition
// root owns the updater; the updater owns its dialog and its worker (joined when it goes).
#include <QObject>
#include <QPointer>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/update/UpdateFeed.h"

class QTimer;
class QUrl;
class QWidget;
class UpdateDialog;
namespace platform::ui {
class UserDefaults;
}

namespace vn::app {

// What the updater works with. FromProcess reads it from this process: the setting
// "update_feed_url" ("" turns checks off), the bundle's key plus the keys of the setting
// "update_extra_keys", the installation the executable runs from, the installed version.
struct UpdaterEnvironment {
  std::string feedUrl;
  std::vector<std::string> keys;                // raw Ed25519 keys
  std::optional<std::filesystem::path> prefix;  // a per-user installation
  std::string installedVersion;
  std::string downloadPage;
  std::string caFile;  // besides the system's store; "" reads "tls_ca_file"
  static UpdaterEnvironment FromProcess();
};

struct UpdaterHooks {
  std::function<void()> willRelaunch;  // stores the link the new process resumes
  // Starts the executable as the next process of this program and quits this one; false
  // when it could not be started.
  std::function<bool(const std::filesystem::path& exe)> relaunch;
  std::function<void(const QUrl&)> openUrl;
};

class Updater final : public QObject {
  Q_OBJECT

 public:
  enum class State { Idle, Checking, Offered, Downloading, Installing, Relaunching };
  static constexpr int kCheckIntervalMs = 24 * 60 * 60 * 1000;

  Updater(std::function<UpdaterEnvironment()> environment, UpdaterHooks hooks,
          std::shared_ptr<platform::ui::UserDefaults> defaults, QWidget* dialogParent = nullptr);
  ~Updater() override;

  // A background check now, then every intervalMs.
  void start(int intervalMs = kCheckIntervalMs);
  // Foreground: the dialog shows the outcome (an offer, up to date, or why not); a check
  // or an installation under way is shown instead of starting another.
  void checkForUpdates(bool foreground);

  State state() const { return state_; }
  UpdateDialog* dialog();
  // The last outcome in words (also logged); tests read it.
  const std::string& lastOutcome() const { return lastOutcome_; }

  // Starts exe detached as the program's next process; it waits for this one to end (see
  // WaitForPreviousProcess). The default relaunch hook.
  static bool SpawnNext(const std::filesystem::path& exe);
  // In a relaunched process: waits (bounded) until the process it replaces has ended.
  static void WaitForPreviousProcess();

 signals:
  void stateChanged();

 private:
  void setState(State s);
  void run(std::function<void()> work);
  void feedRead(const UpdaterEnvironment& env, const platform::update::FeedResult& feed, const std::string& error,
                bool foreground);
  void install();
  void installed(const std::string& error, bool cancelled);
  void refuse(const std::string& text, bool foreground);

  std::function<UpdaterEnvironment()> environment_;
  UpdaterHooks hooks_;
  std::shared_ptr<platform::ui::UserDefaults> defaults_;
  QPointer<QWidget> dialogParent_;
  QPointer<UpdateDialog> dialog_;
  QPointer<QTimer> timer_;
  State state_ = State::Idle;
  bool foreground_ = false;
  std::optional<platform::update::FeedEntry> offer_;
  UpdaterEnvironment offerEnv_;
  std::thread worker_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::string lastOutcome_;
};

}  // namespace vn::app
