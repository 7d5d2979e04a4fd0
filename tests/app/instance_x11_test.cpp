// The program on the private X server: two starts sharing one runtime folder (the second
// hands its launch link to the first and exits at once; the first logs the link with its
// token masked), and the orderly shutdown on SIGTERM.
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "hubmodule/shared/common/Config.h"
#include "platform/ui/UserDefaults.h"
#include "tests/support/TempDir.h"
#include "tests/support/qt/QtTestSupport.h"

namespace {

// Settings and folders of started programs: terms accepted, every log line on stderr, the
// hub on a port where nothing listens, a runtime folder of their own.
struct ProgramHome {
  ProgramHome() {
    for (const auto& p : {config, runtime, home}) std::filesystem::create_directories(p);
    ::chmod(runtime.c_str(), 0700);
    {
      vn::test::ScopedEnv scoped("VN_CONFIG_HOME", config.string());
      platform::ui::UserDefaults::Create(defaultsFile().string())->setObject("TosAccepted", true);
      tarvik::Config::SetInt("gui_log_level", 4, false);
      tarvik::Config::SetInt("gui_log_stderr", 1, false);
      tarvik::Config::SetString("server_host", "localhost", false);
      tarvik::Config::SetString("hub_port", "1", false);
    }
    env = QProcessEnvironment::systemEnvironment();
    env.insert("VN_CONFIG_HOME", QString::fromStdString(config.string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("XDG_STATE_HOME", QString::fromStdString((home / "state").string()));
    // No session bus: the X platform plugin's bus connection keeps buffers of libdbus until
    // exit, which the leak checker would report at the end of the program.
    env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  }
  std::filesystem::path defaultsFile() const { return config / "user-defaults.ini"; }

  vn::test::TempDir dir;
  const std::filesystem::path config = dir / "config", runtime = dir / "run", home = dir / "home";
  QProcessEnvironment env;
};

TEST(TwoInstances, SecondStartForwardsItsLinkAndExits) {
  ProgramHome h;
  const auto& runtime = h.runtime;
  const QProcessEnvironment& env = h.env;

  QProcess first;
  first.setProcessEnvironment(env);
  first.start(VN_OPERATOR_BINARY, {});
  ASSERT_TRUE(first.waitForStarted(30000));
  ASSERT_TRUE(vn::test::WaitFor([&] { return std::filesystem::exists(runtime / "veltrane-operator.sock"); }, 60000))
      << first.readAllStandardError().toStdString();

  QProcess second;
  second.setProcessEnvironment(env);
  second.start(VN_OPERATOR_BINARY, {"veltrane://?token=SECRET123&request_id=7&client_id=5"});
  ASSERT_TRUE(second.waitForFinished(60000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);

  QByteArray log;
  const bool logged = vn::test::WaitFor(
      [&] {
        log += first.readAllStandardError();
        return log.contains("urlparam: veltrane://?token=");
      },
      60000);
  first.terminate();
  first.waitForFinished(30000);
  log += first.readAllStandardError();
  EXPECT_TRUE(logged) << log.toStdString();
  EXPECT_FALSE(log.contains("SECRET123")) << log.toStdString();
}

// SIGTERM runs the same teardown as Quit: the program ends normally with status 0 and the
// last step of the teardown ("FirstRun" NO) is stored.
TEST(TerminationSignal, RunsTheOrderlyShutdown) {
  ProgramHome h;
  QProcess program;
  program.setProcessEnvironment(h.env);
  program.start(VN_OPERATOR_BINARY, {});
  ASSERT_TRUE(program.waitForStarted(30000));
  // Log lines appear once the terms gate is passed, and the signal handler is in by then.
  QByteArray log;
  ASSERT_TRUE(vn::test::WaitFor(
      [&] {
        log += program.readAllStandardError();
        return log.contains("============");
      },
      60000))
      << log.toStdString();
  program.terminate();
  ASSERT_TRUE(program.waitForFinished(30000));
  log += program.readAllStandardError();
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << log.toStdString();
  EXPECT_EQ(program.exitCode(), 0) << log.right(3000).toStdString();
  EXPECT_TRUE(log.contains("signal 15: quitting")) << log.toStdString();
  auto defaults = platform::ui::UserDefaults::Create(h.defaultsFile().string());
  EXPECT_TRUE(defaults->hasStoredValue("FirstRun"));
  EXPECT_FALSE(defaults->boolForKey("FirstRun"));
}

}  // namespace
