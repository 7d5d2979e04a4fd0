/*
 * Checks a feed for a newer version, offers it in a dialog, then downloads, installs and starts
 * it. The main thread owns the state, the offer and the dialog; fetching, downloading and
 * installing run on one worker thread, which hands its result back through the main queue. A check
 * goes from Idle through Checking back to Idle, and on to Offered when there is something to
 * offer. An accepted offer passes through Downloading, Installing and Relaunching, or falls back
 * to Offered or Idle on a cancel or an error. At process level, the old process passes its id to
 * the new one, which waits for it to end.
 */
#include "app/shell/Updater.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "app/Localizer.h"
#include "app/views/UpdateDialog.h"
#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "platform/bundle/Bundle.h"
#include "platform/ui/MainQueue.h"
#include "platform/ui/ThreadCheck.h"
#include "platform/ui/UserDefaults.h"
#include "platform/update/Download.h"
#include "platform/update/Install.h"

extern char** environ;

namespace vn::app {
namespace up = platform::update;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSkippedKey = "SkippedUpdateVersion";
// Names the process a relaunched one waits for.
constexpr const char* kPreviousPidEnv = "VN_RELAUNCH_AFTER_PID";
// Names a file that receives the relaunched process's id.
constexpr const char* kRelaunchPidFileEnv = "VN_RELAUNCH_PID_FILE";

// Takes the text by value because QString::replace changes it in place; a text without the
// placeholder comes back as it was.
QString Reason(QString text, const std::string& reason) {
  return text.replace("{reason}", QString::fromStdString(reason));
}

QString Filled(const char* key, const std::string& installed) {
  QString t = Localizer::text(key);
  t.replace("{appname}", QString::fromStdString(platform::bundle::Get().bundleName));
  t.replace("{installed}", QString::fromStdString(installed));
  return t;
}

// The prefix is tested first: a copy with an installation prefix can replace itself, whatever
// systemPackage says.
UpdateDialog::Copy OfferKind(const UpdaterEnvironment& env) {
  if (env.prefix) return UpdateDialog::Copy::Installed;
  return env.systemPackage ? UpdateDialog::Copy::SystemPackage : UpdateDialog::Copy::NotInstalled;
}

// The state of a process from /proc; a zombie counts as ended.
bool ProcessRuns(pid_t pid) {
  // No such process means no file: the string stays empty, the search below finds nothing and the
  // process counts as ended.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state letter follows the command name, which stands in parentheses and may itself hold
  // spaces and parentheses, hence the search from the end: "42 (a) b) S 1" gives S, where a search
  // from the front would give b.
  const size_t close = stat.rfind(") ");
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char s = stat[close + 2];
  return s != 'Z' && s != 'X' && s != 'x';
}

}  // namespace

UpdaterEnvironment UpdaterEnvironment::FromProcess() {
  UpdaterEnvironment env;
  env.feedUrl = tarvik::Settings::Get(tarvik::Settings::kUpdateFeedUrl);
  const auto& info = platform::bundle::Get();
  // A key that does not decode is left out, here and for the extra keys, so one bad entry does not
  // stop the others from being used.
  if (auto key = up::DecodePublicKey(info.updatePublicKey)) env.keys.push_back(*key);
  for (const auto& text : tarvik::Settings::Get(tarvik::Settings::kUpdateExtraKeys))
    if (auto key = up::DecodePublicKey(text)) env.keys.push_back(*key);
  // If the link cannot be read, ec stays set and the copy gets neither a prefix nor the system
  // package mark; OfferKind then answers NotInstalled.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) env.prefix = up::InstallationPrefix(exe);
  // The .deb installs under /usr; a copy anywhere else without a prefix is a build folder's.
  env.systemPackage = !env.prefix && !ec && exe.string().rfind("/usr/", 0) == 0;
  env.installedVersion = info.version;
  env.platform = info.updatePlatform;
  env.channel = info.updateChannel;
  // The version found under the prefix goes before the running program's own: the two can differ
  // when an update was installed but could not be started.
  if (env.prefix)
    if (auto current = up::CurrentVersion(*env.prefix)) env.installedVersion = current->text();
  env.downloadPage = tarvik::Settings::Get(tarvik::Settings::kQcWebHost) + "/download/";
  return env;
}

Updater::Updater(std::function<UpdaterEnvironment()> environment, UpdaterHooks hooks,
                 std::shared_ptr<platform::ui::UserDefaults> defaults, QWidget* dialogParent)
    : environment_(std::move(environment)),
      hooks_(std::move(hooks)),
      defaults_(std::move(defaults)),
      dialogParent_(dialogParent) {}

// The order matters: the flag asks a download to stop, and the join keeps the members alive until
// the worker is done with them. An install is not given the flag, so the join waits for it to
// finish. Results still in the main queue find their QPointer null and do nothing.
Updater::~Updater() {
  if (cancel_) *cancel_ = true;
  if (worker_.joinable()) worker_.join();
  delete dialog_.data();
}

// The hook replaces the clock for both the check interval and the time handed to the feed reader.
std::chrono::system_clock::time_point Updater::now() const {
  return hooks_.now ? hooks_.now() : std::chrono::system_clock::now();
}

UpdateDialog* Updater::present() {
  UpdateDialog* d = dialog();
  d->show();
  d->raise();
  d->activateWindow();
  return d;
}

// Made on first use, and again if the earlier dialog went with its parent.
UpdateDialog* Updater::dialog() {
  VN_CHECK_MAIN_THREAD();
  QWidget* parent = hooks_.dialogParent ? hooks_.dialogParent() : dialogParent_.data();
  // Made before the main window was: it moves under it, as a dialog of its own still.
  if (dialog_ && parent && dialog_->parentWidget() != parent) {
    // setParent hides the widget, and without the flags would turn it into a child inside the
    // parent, so both the flags and the visibility are carried over.
    const bool shown = dialog_->isVisible();
    dialog_->setParent(parent, dialog_->windowFlags());
    if (shown) dialog_->show();
  }
  if (!dialog_) {
    dialog_ = new UpdateDialog(parent);
    connect(dialog_, &UpdateDialog::installClicked, this, [this] { install(); });
    connect(dialog_, &UpdateDialog::laterClicked, this, [this] {
      dialog_->hide();
      if (state_ == State::Offered) setState(State::Idle);
    });
    // Stores the version so that background checks pass over it; a foreground check still offers
    // it. hide() does not emit rejected, so the state is reset here.
    connect(dialog_, &UpdateDialog::skipClicked, this, [this] {
      if (offer_) defaults_->setObject(kSkippedKey, QString::fromStdString(offer_->version));
      dialog_->hide();
      if (state_ == State::Offered) setState(State::Idle);
    });
    // Cancel just sets the flag: the state changes once the worker's result reaches installed().
    connect(dialog_, &UpdateDialog::cancelClicked, this, [this] {
      if (cancel_ && state_ == State::Downloading) *cancel_ = true;
    });
    // Closing the window (or Escape): Later for an offer, Cancel for a download.
    connect(dialog_, &QDialog::rejected, this, [this] {
      if (state_ == State::Offered) setState(State::Idle);
      if (cancel_ && state_ == State::Downloading) *cancel_ = true;
    });
  }
  return dialog_;
}

// The state is stored before the signal, so a directly connected slot already reads the new one.
void Updater::setState(State s) {
  state_ = s;
  emit stateChanged();
}

// Calling it again restarts the one timer with the new tick and checks at once; the connection is
// made once, so ticks are not doubled.
void Updater::start(int tickMs) {
  VN_CHECK_MAIN_THREAD();
  if (!timer_) {
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, [this] {
      // A clock set back counts as a day gone too: the check is not put off for ever.
      const auto t = now();
      if (!lastCheck_ || t - *lastCheck_ >= kCheckInterval || t < *lastCheck_) checkForUpdates(false);
    });
  }
  timer_->start(tickMs);
  checkForUpdates(false);
}

// Main thread only. The join has to come first: assigning to a joinable std::thread ends the
// program, and the old worker may still hold a raw pointer to the old flag. The new flag keeps an
// earlier cancel from stopping this run.
void Updater::run(std::function<void()> work) {
  if (worker_.joinable()) worker_.join();  // the previous one has handed in its result
  cancel_ = std::make_shared<std::atomic<bool>>(false);
  worker_ = std::thread(std::move(work));
}

void Updater::checkForUpdates(bool foreground) {
  VN_CHECK_MAIN_THREAD();
  if (state_ != State::Idle) {
    // Under way: a foreground request shows it (or its result, once there).
    if (foreground) {
      // Turns a running background check into a foreground one: foreground_ is read when the
      // result arrives, so that result is then shown. While Checking there is nothing to present
      // yet.
      foreground_ = true;
      if (state_ != State::Checking) present();
    }
    return;
  }
  // Set before the outcome is known, so a failed check waits the full interval too. A call that
  // returned above because the updater was busy leaves it alone, and the next tick may try again.
  lastCheck_ = now();
  UpdaterEnvironment env = environment_();
  if (env.feedUrl.empty()) {
    refuse("no update feed is set (\"update_feed_url\")", foreground);
    return;
  }
  foreground_ = foreground;
  setState(State::Checking);
  TLOG.Info("update check (%s): %s", foreground ? "foreground" : "background", env.feedUrl.c_str());
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  // The worker gets copies of the environment and the time; the one member it reads is cancel_,
  // which run() set before starting the thread.
  run([this, env, seconds] {
    up::FetchOptions o;
    o.caFile = env.caFile;
    o.cancel = cancel_.get();
    o.totalTimeoutMs = up::kFeedTimeoutMs;
    const auto fetched = up::FetchBytes(env.feedUrl, up::kMaxFeedBytes, o);
    up::FeedResult feed;
    if (fetched.ok) feed = up::ReadFeed(fetched.body, env.keys, {env.platform, env.channel, seconds});
    const std::string error = fetched.ok ? std::string() : fetched.error;
    // No feed at its address: nothing has been published yet, which is no fault.
    const bool unpublished = !fetched.ok && fetched.httpStatus == 404;
    platform::ui::MainQueue::Post([alive = QPointer<Updater>(this), this, env, feed, error, unpublished] {
      if (!alive) return;
      if (unpublished) return nonePublished(env, foreground_);
      feedRead(env, feed, error, foreground_);
    });
  });
}

// A background failure is logged and kept as the last outcome, without a dialog.
void Updater::refuse(const std::string& text, bool foreground) {
  lastOutcome_ = text;
  TLOG.Warning("update: %s", text.c_str());
  if (foreground) dialog()->showMessage(Reason(Localizer::text("IDS_UPDATE_CHECK_FAILED"), text));
}

void Updater::nonePublished(const UpdaterEnvironment& env, bool foreground) {
  setState(State::Idle);
  lastOutcome_ = "no update is published (" + env.feedUrl + " does not exist yet)";
  TLOG.Info("update: %s", lastOutcome_.c_str());
  if (foreground) dialog()->showMessage(Filled("IDS_UPDATE_NONE_PUBLISHED", env.installedVersion));
}

// Goes to Idle first, so each early return below leaves the updater ready for the next check.
void Updater::feedRead(const UpdaterEnvironment& env, const up::FeedResult& feed, const std::string& error,
                       bool foreground) {
  setState(State::Idle);
  if (!error.empty()) return refuse(error, foreground);
  if (!feed.entry) return refuse(up::FeedErrorText(feed), foreground);
  const auto offered = up::Version::Parse(feed.entry->version);
  const auto installed = up::Version::Parse(env.installedVersion);
  // Equal versions count as up to date. An installed version that does not parse skips this test,
  // so the feed's version is offered.
  if (installed && !(*installed < *offered)) {
    lastOutcome_ = "up to date: " + env.installedVersion + " installed, the feed offers " + feed.entry->version;
    TLOG.Info("update: %s", lastOutcome_.c_str());
    if (foreground) dialog()->showMessage(Filled("IDS_UPDATE_UP_TO_DATE", env.installedVersion));
    return;
  }
  // Compares the exact text, so a later version is offered again even though this one was skipped.
  if (!foreground && defaults_->stringForKey(kSkippedKey).toStdString() == feed.entry->version) {
    lastOutcome_ = "version " + feed.entry->version + " is skipped";
    TLOG.Info("update: %s", lastOutcome_.c_str());
    return;
  }
  // The environment is kept with the offer: install() then works with the prefix and download page
  // this offer was judged by, not with newly read ones.
  offer_ = feed.entry;
  offerEnv_ = env;
  lastOutcome_ = "version " + feed.entry->version + " offered";
  TLOG.Info("update: %s (installed %s)%s", lastOutcome_.c_str(), env.installedVersion.c_str(),
            env.prefix ? "" : "; this copy does not replace itself, Install opens the download page");
  setState(State::Offered);
  dialog()->showOffer(QString::fromStdString(offer_->version), QString::fromStdString(env.installedVersion),
                      QString::fromStdString(offer_->notes), OfferKind(env));
}

void Updater::install() {
  VN_CHECK_MAIN_THREAD();
  // Drops a repeated click: after the first one the state is no longer Offered.
  if (state_ != State::Offered || !offer_) return;
  if (!offerEnv_.prefix) {
    // A package's copy: the package manager installs the new version.
    dialog()->hide();
    setState(State::Idle);
    if (hooks_.openUrl) hooks_.openUrl(QUrl(QString::fromStdString(offerEnv_.downloadPage)));
    return;
  }
  // The relaunch that follows interrupts a session: the operator may put it off.
  if (hooks_.confirmInstall && !hooks_.confirmInstall()) {
    lastOutcome_ = "installing version " + offer_->version + " was put off";
    TLOG.Info("update: %s", lastOutcome_.c_str());
    return;
  }
  setState(State::Downloading);
  const QString version = QString::fromStdString(offer_->version);
  dialog()->showProgress(version, 0, offer_->size, false);
  TLOG.Info("update: downloading %s (%llu bytes)", offer_->version.c_str(),
            static_cast<unsigned long long>(offer_->size));
  // Copies for the worker, so that it does not read offer_ and offerEnv_, which belong to the main
  // thread.
  const up::FeedEntry entry = *offer_;
  const UpdaterEnvironment env = offerEnv_;
  run([this, entry, env, version] {
    const fs::path package = up::DownloadPath(*env.prefix, entry.version);
    // The last per mille value posted; -1 lets the first report through.
    auto shown = std::make_shared<std::atomic<int>>(-1);
    up::FetchOptions o;
    o.caFile = env.caFile;
    o.cancel = cancel_.get();
    o.progress = [this, shown, version, total = entry.size](uint64_t done, uint64_t) {
      // Posts to the main queue when the per mille value changes, not for each block received.
      // With a total of 2000, 501 bytes give 250, 502 give 251, and 503 give 251 again and are
      // dropped.
      const int perMille = static_cast<int>(std::min(done, total) * 1000 / total);
      if (shown->exchange(perMille) == perMille) return;
      platform::ui::MainQueue::Post([alive = QPointer<Updater>(this), this, version, done, total] {
        if (!alive) return;
        // A report can arrive after the state has moved on or the window was closed; it must not
        // bring the progress page back.
        if (state_ == State::Downloading && dialog()->isVisible()) dialog()->showProgress(version, done, total, false);
      });
    };
    const auto fetched = up::DownloadToFile(entry.url, package, entry.size, o);
    if (!fetched.ok) {
      platform::ui::MainQueue::Post([alive = QPointer<Updater>(this), this, r = fetched] {
        if (alive) installed(r.error, r.cancelled);
      });
      return;
    }
    // The main thread decides whether the package is installed: a Cancel clicked while the
    // download's last bytes were written and synced still counts.
    platform::ui::MainQueue::Post([alive = QPointer<Updater>(this), this, version, entry, env, package] {
      if (!alive) return;
      if (cancel_ && cancel_->load()) {
        // The download itself succeeded, so the finished package is removed here before the cancel
        // is reported.
        std::error_code ec;
        fs::remove(package, ec);
        return installed(std::string(), true);
      }
      // From here on a Cancel click has no effect, as its handler acts in Downloading alone.
      setState(State::Installing);
      dialog()->showProgress(version, 0, 0, true);
      // The download worker posted this task as its last act, so the join inside run() is short.
      run([this, entry, env, package] {
        const auto r = up::InstallPackage(*env.prefix, package, entry);
        std::error_code ec;
        // Removed after success and failure alike; a failed removal does not change the install's
        // result.
        fs::remove(package, ec);
        platform::ui::MainQueue::Post([alive = QPointer<Updater>(this), this, r] {
          if (alive) installed(r.ok ? std::string() : r.error, false);
        });
      });
    });
  });
}

// The end of a download or install, on the main thread: a cancel returns to the offer, an error to
// Idle with a message, and success leads to the relaunch.
void Updater::installed(const std::string& error, bool cancelled) {
  if (cancelled) {
    lastOutcome_ = "the download was cancelled";
    TLOG.Info("update: %s", lastOutcome_.c_str());
    setState(State::Offered);
    // Closing the window cancels the download as well; the offer is then dropped instead of
    // opening the dialog again.
    if (dialog_ && !dialog_->isVisible()) return setState(State::Idle);  // the window was closed
    dialog()->showOffer(QString::fromStdString(offer_->version), QString::fromStdString(offerEnv_.installedVersion),
                        QString::fromStdString(offer_->notes), OfferKind(offerEnv_));
    return;
  }
  if (!error.empty()) {
    lastOutcome_ = error;
    TLOG.Warning("update to %s refused: %s", offer_->version.c_str(), error.c_str());
    setState(State::Idle);
    dialog()->showMessage(Reason(Localizer::text("IDS_UPDATE_FAILED"), error));
    return;
  }
  lastOutcome_ = "version " + offer_->version + " installed";
  TLOG.Info("update: %s, relaunching", lastOutcome_.c_str());
  setState(State::Relaunching);
  if (hooks_.willRelaunch) hooks_.willRelaunch();
  const fs::path exe = up::CurrentExecutable(*offerEnv_.prefix);
  // A missing hook counts as a failed start. The new version stays installed, so only the relaunch
  // is reported as failed.
  if (!hooks_.relaunch || !hooks_.relaunch(exe)) {
    lastOutcome_ = "version " + offer_->version + " installed; it starts next time";
    TLOG.Warning("update: the new version could not be started");
    setState(State::Idle);
    dialog()->showMessage(Reason(Localizer::text("IDS_UPDATE_FAILED"), "the new version could not be started"));
    return;
  }
  // The state stays Relaunching, which keeps timer ticks from starting another check.
  if (dialog_) dialog_->hide();
}

// Starts exe with this process's environment plus its id, for WaitForPreviousProcess in the new
// process. Returns false if the spawn fails.
bool Updater::SpawnNext(const fs::path& exe) {
  const std::string pidText = std::to_string(::getpid());
  std::string prefix = kPreviousPidEnv;
  prefix += '=';
  std::vector<std::string> envText;
  // Leaves out an inherited entry: with two of the same name, getenv would return the first, an
  // older process's id. The '=' in the prefix spares variables whose names merely begin the same
  // way.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind(prefix, 0) != 0) envText.emplace_back(*e);
  envText.push_back(prefix + pidText);
  std::vector<char*> envp;
  // Pointers are taken once envText is complete, since a growing vector moves its strings. envText
  // must outlive the spawn call.
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = exe.string();
  char* argv[] = {path.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own detaches the new process from this one's terminal and process group, so
  // signals sent to those do not reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // Whoever started this process (./run.sh) may name a file for the new process's id, so
  // that it waits for that one without searching. Written whole, then renamed into place.
  if (const char* file = std::getenv(kRelaunchPidFileEnv); file && *file) {
    const std::string tmp = std::string(file) + ".tmp";
    // The temporary stream closes at the end of this statement, so the id is written out before
    // the rename.
    std::ofstream(tmp, std::ios::trunc) << pid << '\n';
    std::error_code ec;
    fs::rename(tmp, file, ec);
    // Just a warning: the new process is already running, so the relaunch still counts as done.
    if (ec) TLOG.Warning("update: the new process's id could not be written to %s: %s", file, ec.message().c_str());
  }
  return true;
}

void Updater::WaitForPreviousProcess() {
  const char* text = std::getenv(kPreviousPidEnv);
  if (!text) return;
  // Converted before unsetenv, as text points into the environment. Text that is no number gives
  // 0, and the loop is skipped. The variable is removed so that processes started later do not
  // inherit it.
  const pid_t pid = static_cast<pid_t>(std::atol(text));
  ::unsetenv(kPreviousPidEnv);
  // The previous process quits through its teardown (at most 10 s); 30 s bound the wait.
  for (int i = 0; i < 300 && pid > 0 && ProcessRuns(pid); ++i) ::usleep(100 * 1000);
}

}  // namespace vn::app
