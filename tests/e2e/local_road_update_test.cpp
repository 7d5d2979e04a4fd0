// The update road against the local service: the program installed into a temporary
// per-user prefix, a session open through the service's launch link, the service's feed
// offering this build under a higher version (signed with the run's key), Install in the
// update dialog, and the program relaunched from the new version folder, resuming the
// session from the link it stored before relaunching.
#include <dirent.h>
#include <signal.h>

#include <chrono>

#include "tests/e2e/LocalRoad.h"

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

class LocalRoadUpdate : public LocalRoad {};

TEST_F(LocalRoadUpdate, InstalledProgramUpdatesRelaunchesFromTheNewFolderAndResumesTheSession) {
  const fs::path prefix = dir_ / "opt";
  const fs::path home = dir_ / "home";
  fs::create_directories(home);
  const std::string userDirs = "HOME=" + Quote(home.string()) + " XDG_DATA_HOME=" + Quote((home / "data").string()) +
                               " XDG_CONFIG_HOME=" + Quote((home / "config").string()) + " ";
  ASSERT_TRUE(Shell(userDirs + Quote(VN_INSTALL) + " --build " + Quote(VN_BUILD_DIR) + " --prefix " +
                    Quote(prefix.string()) + " >/dev/null"));
  const std::string installed = Trimmed(ReadText(fs::path(VN_BUILD_DIR) / "app" / "version.txt"));
  ASSERT_EQ(fs::read_symlink(prefix / "current"), installed);
  operatorBinary_ = (prefix / "current" / "bin" / "veltrane-operator").string();

  // The feed offers this build as the next version before the program starts, so the
  // check at launch finds it.
  ASSERT_TRUE(Control("publish-update --build " + Quote(VN_BUILD_DIR)));
  const std::string offered = ReadJson(run_ / "updates" / "feed.json")["version"].asString();
  ASSERT_FALSE(offered.empty());

  // As ./run.sh asks: the relaunched process's id, written into a file it names.
  const fs::path pidFile = dir_ / "relaunch.pid";
  operatorEnv_["VN_RELAUNCH_PID_FILE"] = pidFile.string();

  vn::e2e::XScreen screen;
  std::array<Area, 4> seen;
  auto app = ConnectThroughLink(screen, seen);
  ASSERT_TRUE(app) << OperatorLog().substr(0, 4000);
  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_TRUE(WaitFor([&] { return screen.FindWindow("Check for Updates", x, y, w, h); }, 60000))
      << "no update dialog\n" << OperatorLog().substr(0, 8000);
  EXPECT_NE(OperatorLog().find("update: version " + offered + " offered"), std::string::npos);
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
  vn::e2e::SaveScreenPicture(screen.Grab(), screen.Width(), screen.Height(), "road-update-offered");

  // Installed, then this process stores the link and quits; the new one starts from the
  // new version folder once this one has gone.
  const std::string relaunching = "update: version " + offered + " installed, relaunching";
  ASSERT_TRUE(WaitFor([&] { return OperatorLog().find(relaunching) != std::string::npos; }, 180000))
      << OperatorLog().substr(0, 8000);
  EXPECT_EQ(app->WaitExit(30000), 0);
  EXPECT_EQ(fs::read_symlink(prefix / "current"), offered);
  const fs::path newExe = prefix / offered / "bin" / "veltrane-operator";
  std::vector<pid_t> relaunched;
  ASSERT_TRUE(WaitFor([&] { return !(relaunched = ProcessesOf(newExe)).empty(); }, 30000))
      << "no process runs " << newExe;
  EXPECT_EQ(Trimmed(ReadText(pidFile)), std::to_string(relaunched.front()));
  // The session comes back: the customer's screen on the operator's screen again.
  EXPECT_TRUE(WaitForPicture(screen, seen, "road-update-resumed"));
  const std::string log = OperatorLog();
  const auto after = log.find(relaunching);
  EXPECT_NE(log.find("urlparam: no input parameters", after), std::string::npos);
  EXPECT_NE(log.find("urlparam: veltrane://", after), std::string::npos);
  // The stored link was consumed.
  const fs::path config = ReadEnv(run_ / "operator.env")["VN_CONFIG_HOME"];
  EXPECT_EQ(ReadText(config / "user-defaults.ini").find("RelaunchWithUrl"), std::string::npos);
  // Both versions stay: the new one and the one to go back to.
  EXPECT_TRUE(fs::exists(prefix / installed / "bin" / "veltrane-operator"));

  for (const pid_t pid : relaunched) ::kill(pid, SIGTERM);
  for (const pid_t pid : relaunched) EXPECT_TRUE(WaitFor([&] { return Gone(pid); }, 20000));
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

  // Settings of the user are not the installer's.
  fs::create_directories(config / "VN2");
  vn::test::WriteFile(config / "VN2" / "settings.json", "{}");
  ASSERT_TRUE(Shell(userDirs + Quote(VN_UNINSTALL) + " --prefix " + Quote(prefix.string()) + " >/dev/null"));
  EXPECT_FALSE(fs::exists(prefix));
  EXPECT_FALSE(fs::exists(data / "applications" / "veltrane-operator.desktop"));
  EXPECT_FALSE(fs::exists(data / "icons" / "hicolor" / "256x256" / "apps" / "veltrane-operator.png"));
  EXPECT_FALSE(fs::exists(login));
  EXPECT_TRUE(fs::exists(config / "VN2" / "settings.json"));
  // A folder that holds no installation is refused.
  fs::create_directories(dir / "other");
  EXPECT_FALSE(Shell(userDirs + Quote(VN_UNINSTALL) + " --prefix " + Quote((dir / "other").string()) + " 2>/dev/null"));
  EXPECT_TRUE(fs::exists(dir / "other"));
}

}  // namespace
}  // namespace vn::e2e::road
