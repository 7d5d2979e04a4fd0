#pragma once
// The updater: checks the signed feed in the background at launch and again once 24 hours
// have passed since the last check (by its clock, looked at every few minutes), and
// in the foreground when asked (the menu entry, the error page's button). A newer version
// is offered in its dialog (Install / Later / Skip This Version; a skipped version is not
// offered by background checks again). Install downloads the package beside the
// installation with a progress bar and Cancel, checks size and hash, unpacks it into a new
// version folder, switches the current link, then stores the session's link for the new
// process (willRelaunch) and relaunches into it. A copy that is not a per-user
// installation (a system package, a build folder) never replaces itself: Install opens the
// download page. Every refusal is a message in the dialog (foreground) or a log line
// (background); the installed version stays as it was and keeps running. The dialog is a
// child of the main window, raised and activated whenever it shows something new or is
// asked for again.
//
// Threads: the main thread calls everything; network and file work runs on one worker
// thread at a time, whose results come back on the main queue. Ownership: the composition
// root owns the updater; the updater owns its dialog and its worker (joined when it goes).
#include <QObject>
#include <QPointer>

#include <atomic>
#include <chrono>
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
// "update_extra_keys", the installation the executable runs from, the installed version,
// the platform and channel this build takes feeds for.
struct UpdaterEnvironment {
  std::string feedUrl;
  std::vector<std::string> keys;                // raw Ed25519 keys
  std::optional<std::filesystem::path> prefix;  // a per-user installation
  bool systemPackage = false;                   // without prefix: runs from a system package's folders
  std::string installedVersion;
  std::string platform;  // the feed must be signed for these two
  std::string channel;
  std::string downloadPage;
  std::string caFile;  // besides the system's store; "" reads "tls_ca_file"
  static UpdaterEnvironment FromProcess();
};

struct UpdaterHooks {
  // Asked when Install is clicked, before anything is downloaded: false puts the
  // installation off (the offer stays). None: installs without asking.
  std::function<bool()> confirmInstall;
  std::function<void()> willRelaunch;  // stores the link the new process resumes
  // Starts the executable as the next process of this program and quits this one; false
  // when it could not be started.
  std::function<bool(const std::filesystem::path& exe)> relaunch;
  std::function<void(const QUrl&)> openUrl;
  // The window the dialog belongs to (the main window once it is made); none: a window of
  // its own.
  std::function<QWidget*()> dialogParent;
  // The wall clock: the feed's expiry and the 24-hour repeat are measured by it; tests
  // turn it forward. Default: the system's.
  std::function<std::chrono::system_clock::time_point()> now;
};

class Updater final : public QObject {
  Q_OBJECT

 public:
  enum class State { Idle, Checking, Offered, Downloading, Installing, Relaunching };
  static constexpr std::chrono::hours kCheckInterval{24};
  // How often the clock is looked at for the repeat: a timer alone would not count the
  // hours the computer slept.
  static constexpr int kClockTickMs = 5 * 60 * 1000;

  Updater(std::function<UpdaterEnvironment()> environment, UpdaterHooks hooks,
          std::shared_ptr<platform::ui::UserDefaults> defaults, QWidget* dialogParent = nullptr);
  ~Updater() override;

  // A background check now, then again whenever kCheckInterval has passed since the last
  // check, looked at every tickMs.
  void start(int tickMs = kClockTickMs);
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
  void nonePublished(const UpdaterEnvironment& env, bool foreground);
  void install();
  void installed(const std::string& error, bool cancelled);
  void refuse(const std::string& text, bool foreground);
  std::chrono::system_clock::time_point now() const;
  // Made once, placed under the main window once there is one; shown, raised, activated.
  UpdateDialog* present();

  std::function<UpdaterEnvironment()> environment_;
  UpdaterHooks hooks_;
  std::shared_ptr<platform::ui::UserDefaults> defaults_;
  QPointer<QWidget> dialogParent_;
  QPointer<UpdateDialog> dialog_;
  QPointer<QTimer> timer_;
  std::optional<std::chrono::system_clock::time_point> lastCheck_;
  State state_ = State::Idle;
  bool foreground_ = false;
  std::optional<platform::update::FeedEntry> offer_;
  UpdaterEnvironment offerEnv_;
  std::thread worker_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::string lastOutcome_;
};

}  // namespace vn::app
