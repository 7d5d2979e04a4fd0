// Two starts of the program on the private X server, sharing one runtime folder: the second
// hands its launch link to the first and exits at once; the first logs the link with its
// token masked.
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

TEST(TwoInstances, SecondStartForwardsItsLinkAndExits) {
  vn::test::TempDir dir;
  const auto config = dir / "config", runtime = dir / "run", home = dir / "home";
  for (const auto& p : {config, runtime, home}) std::filesystem::create_directories(p);
  ::chmod(runtime.c_str(), 0700);
  {
    // Settings of the started programs: terms accepted, every log line on stderr, the hub
    // on a port where nothing listens.
    vn::test::ScopedEnv env("VN_CONFIG_HOME", config.string());
    platform::ui::UserDefaults::Create((config / "user-defaults.ini").string())->setObject("TosAccepted", true);
    tarvik::Config::SetInt("gui_log_level", 4, false);
    tarvik::Config::SetInt("gui_log_stderr", 1, false);
    tarvik::Config::SetString("server_host", "localhost", false);
    tarvik::Config::SetString("hub_port", "1", false);
  }
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("VN_CONFIG_HOME", QString::fromStdString(config.string()));
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
  env.insert("HOME", QString::fromStdString(home.string()));
  env.insert("XDG_STATE_HOME", QString::fromStdString((home / "state").string()));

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

}  // namespace
