// The update road against the local service: the program installed into a temporary
// per-user prefix, a session open through the service's launch link, the service's feed
// offering this build under a higher version (signed with the run's key), Install in the
// update dialog, and the program relaunched from the new version folder, resuming the
// session from the link it stored before relaunching.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <X11/Xlib.h>

#include "tests/e2e/LocalRoad.h"
#include "tests/support/xtest_driver.h"

namespace vn::e2e::road {
namespace {

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Processes whose executable is exe (its real path).
std::vector<pid_t> ProcessesOf(const fs::path& exe) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::error_code ec;
    if (fs::read_symlink(fs::path("/proc") / e->d_name / "exe", ec) == exe) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

bool Gone(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(") ");
  return close == std::string::npos || stat[close + 2] == 'Z';
}

class LocalRoadUpdate : public LocalRoad {
 protected:
  void TearDown() override {
    if (keys_) XCloseDisplay(keys_);
    LocalRoad::TearDown();
  }
  // This build installed into a per-user prefix of the test's; the program then starts from
  // there. Returns the installed version.
  std::string InstallBuild() {
    const fs::path home = dir_ / "home";
    fs::create_directories(home);
    const std::string userDirs = "HOME=" + Quote(home.string()) + " XDG_DATA_HOME=" +
                                 Quote((home / "data").string()) + " XDG_CONFIG_HOME=" +
                                 Quote((home / "config").string()) + " ";
    EXPECT_TRUE(Shell(userDirs + Quote(VN_INSTALL) + " --build " + Quote(VN_BUILD_DIR) + " --prefix " +
                      Quote(prefix_.string()) + " >/dev/null"));
    const std::string installed = Trimmed(ReadText(fs::path(VN_BUILD_DIR) / "app" / "version.txt"));
    EXPECT_EQ(fs::read_symlink(prefix_ / "current"), installed);
    operatorBinary_ = (prefix_ / "current" / "bin" / "veltrane-operator").string();
    return installed;
  }
  // The feed offers this build as the next version; returns that version.
  std::string PublishNext() {
    EXPECT_TRUE(Control("publish-update --build " + Quote(VN_BUILD_DIR)));
    return ReadJson(run_ / "updates" / "feed.json")["version"].asString();
  }
  // Waits for the update dialog and clicks its Install button.
  void ClickInstall(vn::e2e::XScreen& screen) {
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(WaitFor([&] { return screen.FindWindow("Check for Updates", x, y, w, h); }, 60000))
        << "no update dialog\n" << OperatorLog().substr(0, 8000);
    // The dialog may still take its final place and size after it appears (a busy machine
    // shows it sooner than it lays it out): it is clicked once both held for half a second,
    // so that its bottom right corner is the Install button's and not Later's.
    int lastX = -1, lastY = -1, lastW = -1, lastH = -1;
    auto heldSince = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor(
        [&] {
          if (!screen.FindWindow("Check for Updates", x, y, w, h)) return false;
          const auto now = std::chrono::steady_clock::now();
          if (x != lastX || y != lastY || w != lastW || h != lastH) {
            lastX = x, lastY = y, lastW = w, lastH = h;
            heldSince = now;
            return false;
          }
          return now - heldSince >= std::chrono::milliseconds(500);
        },
        30000))
        << "the update dialog never settled";
    // Install is the dialog's last button, in its bottom right corner.
    ASSERT_TRUE(screen.ClickWindow("Check for Updates", 45, 24));
  }
  // The Return key on the operator's display (the focused window's default button).
  void PressReturn() {
    if (!keys_) keys_ = XOpenDisplay(operatorDisplay_.c_str());
    ASSERT_NE(keys_, nullptr);
    const unsigned code = vn::test::xtest::Keycode(keys_, 0xff0d);
    vn::test::xtest::Key(keys_, code, true);
    vn::test::xtest::Key(keys_, code, false);
    vn::test::xtest::Sync(keys_);
  }
  // The relaunched program of the new version, once the one before has ended with 0.
  std::vector<pid_t> Relaunched(Child& app, const std::string& offered) {
    const std::string relaunching = "update: version " + offered + " installed, relaunching";
    EXPECT_TRUE(WaitFor([&] { return OperatorLog().find(relaunching) != std::string::npos; }, 180000))
        << OperatorLog().substr(0, 8000);
    EXPECT_EQ(app.WaitExit(30000), 0);
    EXPECT_EQ(fs::read_symlink(prefix_ / "current"), offered);
    const fs::path newExe = prefix_ / offered / "bin" / "veltrane-operator";
    std::vector<pid_t> relaunched;
    EXPECT_TRUE(WaitFor([&] { return !(relaunched = ProcessesOf(newExe)).empty(); }, 30000))
        << "no process runs " << newExe;
    return relaunched;
  }
  // One version everywhere: the terminal's line and the log's start banner (written at the
  // information level) name the install folder's version with the build's commit.
  void ExpectOneVersion(const std::string& version) {
    const std::string log = OperatorLog();
    EXPECT_NE(log.find("Veltrane Operator " + version + " (commit "), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find("): log written to "), std::string::npos) << log.substr(0, 2000);
    const auto banner = log.find("============ Veltrane Operator " + version + " (commit ");
    ASSERT_NE(banner, std::string::npos) << log.substr(0, 4000);
    const auto from = log.rfind('\n', banner);
    const std::string line = log.substr(from == std::string::npos ? 0 : from + 1, banner - (from + 1));
    EXPECT_NE(line.find("INF"), std::string::npos) << line;
    EXPECT_EQ(line.find("ERR"), std::string::npos) << line;
  }
  void EndRelaunched(const std::vector<pid_t>& relaunched) {
    for (const pid_t pid : relaunched) ::kill(pid, SIGTERM);
    for (const pid_t pid : relaunched) EXPECT_TRUE(WaitFor([&] { return Gone(pid); }, 20000));
  }

  fs::path prefix_ = dir_ / "opt";
  Display* keys_ = nullptr;
};

TEST_F(LocalRoadUpdate, InstalledProgramUpdatesRelaunchesFromTheNewFolderAndResumesTheSession) {
  const std::string installed = InstallBuild();
  // The feed offers this build as the next version before the program starts, so the
  // check at launch finds it.
  const std::string offered = PublishNext();
  ASSERT_FALSE(offered.empty());

  // As ./run.sh asks: the relaunched process's id, written into a file it names.
  const fs::path pidFile = dir_ / "relaunch.pid";
  operatorEnv_["VN_RELAUNCH_PID_FILE"] = pidFile.string();

  vn::e2e::XScreen screen;
  std::array<Area, 4> seen;
  auto app = ConnectThroughLink(screen, seen);
  ASSERT_TRUE(app) << OperatorLog().substr(0, 4000);
  ExpectOneVersion(installed);
  ASSERT_NO_FATAL_FAILURE(ClickInstall(screen));
  EXPECT_NE(OperatorLog().find("update: version " + offered + " offered"), std::string::npos);
  vn::e2e::SaveScreenPicture(screen.Grab(), screen.Width(), screen.Height(), "road-update-offered");

  // Installed, then this process stores the link and quits; the new one starts from the
  // new version folder once this one has gone.
  const auto relaunched = Relaunched(*app, offered);
  ASSERT_FALSE(relaunched.empty());
  EXPECT_EQ(Trimmed(ReadText(pidFile)), std::to_string(relaunched.front()));
  // The session comes back: the customer's screen on the operator's screen again.
  EXPECT_TRUE(WaitForPicture(screen, seen, "road-update-resumed"));
  const std::string log = OperatorLog();
  const auto after = log.find("update: version " + offered + " installed, relaunching");
  EXPECT_NE(log.find("urlparam: no input parameters", after), std::string::npos);
  EXPECT_NE(log.find("urlparam: veltrane://", after), std::string::npos);
  // The stored link was consumed.
  const fs::path config = ReadEnv(run_ / "operator.env")["VN_CONFIG_HOME"];
  EXPECT_EQ(ReadText(config / "user-defaults.ini").find("RelaunchWithUrl"), std::string::npos);
  // Both versions stay: the new one and the one to go back to.
  EXPECT_TRUE(fs::exists(prefix_ / installed / "bin" / "veltrane-operator"));
  EndRelaunched(relaunched);
}

// Quick connect, the default road: an update offered while a customer is connected. Install
// asks first, as Quit does, and nothing is downloaded before the operator agrees; then the
// program relaunches from the new version and the same customer's picture comes back: the
// session was not ended and no new customer link was made.
TEST_F(LocalRoadUpdate, AQuickConnectSessionIsAskedAboutAndResumesAfterTheRelaunch) {
  InstallBuild();
  const std::string offered = PublishNext();
  ASSERT_FALSE(offered.empty());
  PrepareOperator();
  auto app = StartOperator("");
  ASSERT_TRUE(app->Running());
  ASSERT_TRUE(LogHas("customer link made")) << ServiceLog();
  ASSERT_TRUE(LogHas(R"("nid":"2007"})")) << "the customer of client 7 never logged in\n" << ServiceLog();
  ASSERT_TRUE(LogHas("remote control allowed")) << ServiceLog();
  ASSERT_NO_FATAL_FAILURE(ReadCustomerScreen());
  vn::e2e::XScreen screen;
  ASSERT_TRUE(screen.Open(operatorDisplay_));
  std::array<Area, 4> seen;
  ASSERT_TRUE(WaitForPicture(screen, seen));
  const size_t links = LogCount("customer link made");

  ASSERT_NO_FATAL_FAILURE(ClickInstall(screen));
  const std::string asked = "asking before the connected customer's session is left";
  ASSERT_TRUE(WaitFor([&] { return OperatorLog().find(asked) != std::string::npos; }, 30000))
      << "Install did not ask first\n" << OperatorLog().substr(0, 8000);
  EXPECT_EQ(OperatorLog().find("update: downloading"), std::string::npos);
  vn::e2e::SaveScreenPicture(screen.Grab(), screen.Width(), screen.Height(), "road-update-quick-asked");
  // The question's default answer goes on (the box has the focus once it shows).
  ASSERT_TRUE(WaitFor(
      [&] {
        if (OperatorLog().find("update: downloading") != std::string::npos) return true;
        PressReturn();
        return false;
      },
      30000))
      << OperatorLog().substr(0, 8000);

  const auto relaunched = Relaunched(*app, offered);
  ASSERT_FALSE(relaunched.empty());
  EXPECT_TRUE(WaitForPicture(screen, seen, "road-update-quick-resumed"));
  // The same session: never ended, its customer's link the one it had.
  EXPECT_EQ(LogCount("session ended"), 0u) << ServiceLog();
  EXPECT_EQ(ServiceLog().find(R"("name":"end_session")"), std::string::npos);
  EXPECT_EQ(LogCount("customer link made"), links) << ServiceLog();
  EndRelaunched(relaunched);
}

// Every file under a folder with its size and modification time: what a program that
// replaced itself, or wrote beside itself, would change.
std::string TreeOf(const fs::path& root) {
  std::string out;
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::error_code ec;
    const auto st = fs::symlink_status(e.path(), ec);
    std::string line = e.path().lexically_relative(root).string();
    if (fs::is_regular_file(st)) {
      line += " " + std::to_string(fs::file_size(e.path(), ec)) + " " +
              std::to_string(fs::last_write_time(e.path(), ec).time_since_epoch().count());
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The machine-wide package of this build (CPack's .deb), unpacked with dpkg -x into a
// scratch folder: its program runs, is offered the update of the feed, and leaves its
// files as they are: a package's copy never replaces itself.
TEST_F(LocalRoadUpdate, TheDebianPackagesProgramNeverReplacesItself) {
  if (!Shell("command -v cpack >/dev/null && command -v dpkg >/dev/null")) GTEST_SKIP() << "needs cpack and dpkg";
  const fs::path debs = dir_ / "deb", root = dir_ / "root";
  ASSERT_TRUE(Shell("cpack -G DEB --config " + Quote((fs::path(VN_BUILD_DIR) / "CPackConfig.cmake").string()) +
                    " -B " + Quote(debs.string()) + " >" + Quote((dir_ / "cpack.out").string()) + " 2>&1"))
      << ReadText(dir_ / "cpack.out");
  fs::path deb;
  for (const auto& e : fs::directory_iterator(debs))
    if (e.path().extension() == ".deb") deb = e.path();
  ASSERT_FALSE(deb.empty()) << ReadText(dir_ / "cpack.out");
  ASSERT_TRUE(Shell("dpkg -x " + Quote(deb.string()) + " " + Quote(root.string())));
  const fs::path exe = root / "usr" / "bin" / "veltrane-operator";
  ASSERT_TRUE(fs::exists(exe));
  EXPECT_TRUE(fs::exists(root / "usr" / "share" / "applications" / "veltrane-operator.desktop"));
  const std::string before = TreeOf(root);

  const std::string offered = PublishNext();
  ASSERT_FALSE(offered.empty());
  PrepareOperator();
  auto env = ReadEnv(run_ / "operator.env");
  env["QT_QPA_PLATFORM"] = "offscreen";
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  Child app({exe.string()}, env, run_ / "logs" / "operator.stderr");
  ASSERT_TRUE(app.Running());
  const std::string offer = "update: version " + offered + " offered";
  ASSERT_TRUE(WaitFor([&] { return OperatorLog().find(offer) != std::string::npos; }, 120000))
      << OperatorLog().substr(0, 8000);
  EXPECT_NE(OperatorLog().find("this copy does not replace itself"), std::string::npos);
  // A moment for anything that would follow the offer unasked.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(TreeOf(root), before);
  EXPECT_EQ(OperatorLog().find("update: downloading"), std::string::npos);
}

TEST(InstallScripts, InstallForTheUserAndUninstallLeaveNothingBehind) {
  vn::test::TempDir dir;
  const fs::path prefix = dir / "opt", data = dir / "data", config = dir / "config";
  const std::string userDirs = "HOME=" + Quote(dir.path().string()) + " XDG_DATA_HOME=" + Quote(data.string()) +
                               " XDG_CONFIG_HOME=" + Quote(config.string()) + " ";
  const std::string version = Trimmed(ReadText(fs::path(VN_BUILD_DIR) / "app" / "version.txt"));
  ASSERT_TRUE(Shell(userDirs + Quote(VN_INSTALL) + " --build " + Quote(VN_BUILD_DIR) + " --prefix " +
                    Quote(prefix.string()) + " --autostart >/dev/null"));
  EXPECT_EQ(fs::read_symlink(prefix / "current"), version);
  EXPECT_TRUE(fs::exists(prefix / version / "share" / "veltrane-operator" / "demo.mp4"));
  // The desktop entry starts the current version and takes veltrane:// links.
  const std::string entry = ReadText(data / "applications" / "veltrane-operator.desktop");
  EXPECT_NE(entry.find("Exec=\"" + (prefix / "current" / "bin" / "veltrane-operator").string() + "\" %u"),
            std::string::npos)
      << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/veltrane;"), std::string::npos);
  EXPECT_TRUE(fs::exists(data / "icons" / "hicolor" / "256x256" / "apps" / "veltrane-operator.png"));
  const fs::path login = config / "autostart" / "veltrane-operator-login.desktop";
  EXPECT_NE(ReadText(login).find("X-GNOME-Autostart-enabled=true"), std::string::npos);
  // Installing again replaces the version in place; nothing staged stays.
  ASSERT_TRUE(Shell(userDirs + Quote(VN_INSTALL) + " --build " + Quote(VN_BUILD_DIR) + " --prefix " +
                    Quote(prefix.string()) + " >/dev/null"));
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(prefix)) entries += e.path().filename().string()[0] != '.';
  EXPECT_EQ(entries, 2u);

  // The launch-link handler is this installation's, in the user's mimeapps.list (when
  // xdg-mime is there to write it).
  const bool mime = Shell("command -v xdg-mime >/dev/null");
  const std::string handler = "x-scheme-handler/veltrane=veltrane-operator.desktop";
  if (mime) EXPECT_NE(ReadText(config / "mimeapps.list").find(handler), std::string::npos);
  // A file of the user's inside the prefix: uninstall refuses and removes nothing.
  vn::test::WriteFile(prefix / "notes.txt", "mine");
  EXPECT_FALSE(Shell(userDirs + Quote(VN_UNINSTALL) + " --prefix " + Quote(prefix.string()) + " 2>/dev/null"));
  EXPECT_TRUE(fs::exists(prefix / version / "bin" / "veltrane-operator"));
  EXPECT_TRUE(fs::exists(data / "applications" / "veltrane-operator.desktop"));
  fs::remove(prefix / "notes.txt");

  // A download an interrupted update left is the installation's own.
  vn::test::WriteFile(prefix / ".download-9.9.9.tar.gz", "half a package");
  // Settings of the user are not the installer's.
  fs::create_directories(config / "VN2");
  vn::test::WriteFile(config / "VN2" / "settings.json", "{}");
  ASSERT_TRUE(Shell(userDirs + Quote(VN_UNINSTALL) + " --prefix " + Quote(prefix.string()) + " >/dev/null"));
  EXPECT_FALSE(fs::exists(prefix));
  EXPECT_FALSE(fs::exists(data / "applications" / "veltrane-operator.desktop"));
  EXPECT_FALSE(fs::exists(data / "icons" / "hicolor" / "256x256" / "apps" / "veltrane-operator.png"));
  EXPECT_FALSE(fs::exists(login));
  EXPECT_TRUE(fs::exists(config / "VN2" / "settings.json"));
  // No handler line is left pointing at the removed entry.
  EXPECT_EQ(ReadText(config / "mimeapps.list").find("x-scheme-handler/veltrane"), std::string::npos);
}

// Install makes its own prefix and uninstall removes only an installation that install
// marked, and nothing of the user's: every refusal exits non-zero with nothing changed.
TEST(InstallScripts, RefuseFoldersAndFilesTheyDidNotMake) {
  vn::test::TempDir dir;
  const std::string userDirs = "HOME=" + Quote(dir.path().string()) + " XDG_DATA_HOME=" +
                               Quote((dir / "data").string()) + " XDG_CONFIG_HOME=" + Quote((dir / "config").string()) +
                               " ";
  auto install = [&](const fs::path& prefix) {
    return Shell(userDirs + Quote(VN_INSTALL) + " --build " + Quote(VN_BUILD_DIR) + " --prefix " +
                 Quote(prefix.string()) + " >/dev/null 2>&1");
  };
  auto uninstall = [&](const fs::path& prefix) {
    return Shell(userDirs + Quote(VN_UNINSTALL) + " --prefix " + Quote(prefix.string()) + " >/dev/null 2>&1");
  };
  // The user's things: a home-like folder with a current link of its own (a deployment),
  // a regular file, a folder of files.
  const fs::path home = dir / "home", file = dir / "file", folder = dir / "folder";
  fs::create_directories(home / "releases" / "a");
  fs::create_directory_symlink("releases/a", home / "current");
  vn::test::WriteFile(home / "thesis.txt", "mine");
  vn::test::WriteFile(file, "mine");
  fs::create_directories(folder);
  vn::test::WriteFile(folder / "photo.jpg", "mine");
  for (const auto& p : {home, file, folder}) {
    EXPECT_FALSE(uninstall(p)) << p;
    EXPECT_FALSE(install(p)) << p;
  }
  EXPECT_EQ(ReadText(home / "thesis.txt"), "mine");
  EXPECT_EQ(fs::read_symlink(home / "current"), "releases/a");
  EXPECT_TRUE(fs::exists(home / "releases" / "a"));
  EXPECT_EQ(ReadText(file), "mine");
  EXPECT_EQ(ReadText(folder / "photo.jpg"), "mine");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 3);
  // A prefix that does not exist yet, and an empty folder, are made into installations.
  EXPECT_TRUE(install(dir / "new" / "opt"));
  fs::create_directories(dir / "empty");
  EXPECT_TRUE(install(dir / "empty"));
  EXPECT_TRUE(uninstall(dir / "empty"));
  EXPECT_FALSE(fs::exists(dir / "empty"));
  // A link to an installation is refused, also when the slash after it would follow it.
  fs::create_directory_symlink(dir / "new" / "opt", dir / "link");
  for (const auto& p : {dir / "link", dir / "link" / ""}) {
    EXPECT_FALSE(uninstall(p)) << p;
    EXPECT_FALSE(install(p)) << p;
    EXPECT_TRUE(fs::exists(dir / "new" / "opt" / ".veltrane-operator-installation")) << p;
    EXPECT_TRUE(fs::exists(dir / "new" / "opt" / "current")) << p;
  }
  // A mark that names something other than a version is refused as a whole.
  std::ofstream(dir / "new" / "opt" / ".veltrane-operator-installation", std::ios::app) << "version ../../home\n";
  EXPECT_FALSE(uninstall(dir / "new" / "opt"));
  EXPECT_TRUE(fs::exists(dir / "new" / "opt" / "current"));
  EXPECT_TRUE(fs::exists(home / "thesis.txt"));
}

}  // namespace
}  // namespace vn::e2e::road
