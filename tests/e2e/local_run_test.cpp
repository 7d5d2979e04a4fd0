// ./run.sh with the programs of this build (VN_RUN_PREBUILT) and the real local service: one
// local run at a time, SIGTERM ends the program and the service together, and stopping the
// service returns once it has ended.
//
// This process is made a child subreaper: the service, which its starter leaves behind, then
// becomes a child of this test, and stays a zombie after it ends until the test reaps it, as
// under an init that never reaps. So the test also sees how the service ended.
#include <sys/prctl.h>

#include <cstdlib>

#include "tests/e2e/LocalRoad.h"
#include "tests/support/PrivateXvfb.h"

namespace {

using namespace vn::e2e::road;

// The state letter of a process in /proc; 0 when there is no such process.
char ProcessState(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const auto at = stat.rfind(") ");
  return at == std::string::npos || at + 2 >= stat.size() ? 0 : stat[at + 2];
}

bool Alive(pid_t pid) {
  const char s = ProcessState(pid);
  return s != 0 && s != 'Z' && s != 'X';
}

// A child of parent whose program is the given file; -1 when none runs.
pid_t ChildRunning(pid_t parent, const fs::path& program) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (pid <= 0) continue;
    const std::string stat = ReadText(e.path() / "stat");
    const auto at = stat.rfind(") ");
    if (at == std::string::npos) continue;
    std::istringstream fields(stat.substr(at + 2));
    char state = 0;
    pid_t ppid = 0;
    fields >> state >> ppid;
    std::error_code lec;
    if (ppid == parent && fs::read_symlink(e.path() / "exe", lec) == program) return pid;
  }
  return -1;
}

class LocalRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Shell("command -v Xvfb >/dev/null && command -v turnserver >/dev/null && command -v node >/dev/null"))
      GTEST_SKIP() << "needs Xvfb, turnserver and node";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    run_ = dir_ / "state" / "veltrane-operator" / "local-run";
    // Terms accepted, so that the program reaches its running state.
    fs::create_directories(run_ / "operator" / "config");
    std::ofstream(run_ / "operator" / "config" / "user-defaults.ini") << "[General]\nTosAccepted=true\n";
  }
  void TearDown() override {
    if (app_ > 0 && Alive(app_)) ::kill(app_, SIGKILL);
    Shell(Service("stop") + " >/dev/null 2>&1");
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  std::string Service(const std::string& command) const {
    return std::string(VN_LOCAL_SERVICE) + " " + command + " --dir " + Quote(run_.string());
  }
  // display: the X server the program shows on; none: the offscreen platform. errors, when
  // given, receives the run's stderr apart from its stdout.
  std::unique_ptr<Child> StartRun(const std::string& output, const std::string& display = {},
                                  const std::string& errors = {}) {
    std::map<std::string, std::string> env{
        {"XDG_STATE_HOME", (dir_ / "state").string()},
        {"VN_RUN_PREBUILT", VN_BUILD_DIR},
        {"QT_QPA_PLATFORM", "offscreen"},
        // Leaks are checked by the unit tests; this run checks the orderly end.
        {"ASAN_OPTIONS", "detect_leaks=0"},
    };
    if (!display.empty()) {
      env["DISPLAY"] = display;
      env["QT_QPA_PLATFORM"] = "xcb";
      env["QT_XCB_GL_INTEGRATION"] = "none";
    }
    return std::make_unique<Child>(std::vector<std::string>{"/bin/bash", VN_RUN_SH}, env, dir_ / output,
                                   errors.empty() ? fs::path() : dir_ / errors);
  }
  pid_t RunPid() { return static_cast<pid_t>(std::atoi(ReadText(run_ / "run.lock").c_str())); }
  pid_t ServicePid() { return static_cast<pid_t>(std::atoi(ReadText(run_ / "service.pid").c_str())); }
  // The log files the program wrote into the run folder's logs folder.
  std::vector<fs::path> ProgramLogs() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(run_ / "operator" / "state" / "VN2" / "logs", ec))
      if (e.path().filename().string().rfind("veltrane_operator_", 0) == 0) out.push_back(e.path());
    return out;
  }
  // Waits until the run's program runs and has set up its log (its signal handlers come
  // before that); sets app_.
  bool WaitForProgram(const std::string& output) {
    const bool up = WaitFor(
        [&] {
          const pid_t run = RunPid();
          app_ = run > 0 ? ChildRunning(run, VN_OPERATOR_BINARY) : -1;
          return app_ > 0 && !ProgramLogs().empty();
        },
        180000);
    if (!up) ADD_FAILURE() << "the run's program did not start:\n" << ReadText(dir_ / output);
    return up;
  }

  vn::test::TempDir dir_;
  fs::path run_;
  pid_t app_ = -1;
};

TEST_F(LocalRun, ASecondRunSaysWhereTheFirstRunsAndLeavesItAlone) {
  auto first = StartRun("first.out");
  ASSERT_TRUE(WaitForProgram("first.out"));
  const pid_t firstRun = RunPid(), service = ServicePid();
  ASSERT_GT(service, 0);

  auto second = StartRun("second.out");
  EXPECT_EQ(second->WaitExit(120000), 1);
  const std::string said = ReadText(dir_ / "second.out");
  EXPECT_NE(said.find("already running in " + run_.string() + " (pid " + std::to_string(firstRun) + ")"),
            std::string::npos)
      << said;

  // The first run, its program and its service carry on.
  EXPECT_TRUE(Alive(firstRun));
  EXPECT_TRUE(Alive(app_));
  EXPECT_TRUE(Alive(service));
  EXPECT_EQ(ServicePid(), service);
  EXPECT_TRUE(Shell(Service("status") + " >/dev/null"));

  ::kill(firstRun, SIGTERM);
  EXPECT_EQ(first->WaitExit(120000), 128 + SIGTERM) << ReadText(dir_ / "first.out");
}

// The run's program (logging inside the run folder, also as root) quits in order, the
// service ends by itself, and the run ends with the program's status.
TEST_F(LocalRun, SigtermEndsTheProgramAndTheServiceTogether) {
  auto run = StartRun("run.out");
  ASSERT_TRUE(WaitForProgram("run.out"));
  const pid_t runPid = RunPid(), service = ServicePid(), app = app_;
  ASSERT_GT(service, 0);
  EXPECT_NE(ReadText(dir_ / "run.out").find("logs: " + (run_ / "logs").string() + " and " +
                                             (run_ / "operator" / "state" / "VN2" / "logs").string()),
            std::string::npos);

  ::kill(runPid, SIGTERM);
  EXPECT_EQ(run->WaitExit(120000), 128 + SIGTERM) << ReadText(dir_ / "run.out");
  EXPECT_FALSE(Alive(app));
  const auto logs = ProgramLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(ReadText(logs[0]).find("signal 15: quitting"), std::string::npos);

  // The service was left to this process: it has ended, by itself and not killed after
  // the stop's wait ran out.
  int status = 0;
  ASSERT_EQ(::waitpid(service, &status, WNOHANG), service) << "the service still runs";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_FALSE(Shell(Service("status") + " >/dev/null"));
}

// The run on an X server of its own ends soon after its program, without a word on stderr:
// when the program quits (its status), and when the script is told to stop (128 + the
// signal). The time counts from the program's end: the script's own wind-down (the
// service's stop, no search for a relaunched program).
TEST_F(LocalRun, TheRunEndsWithItsProgramAtOnceAndQuietly) {
  struct Case {
    const char* name;
    pid_t (*target)(pid_t run, pid_t app);  // whom the test sends SIGTERM
    int status;
  };
  const Case cases[] = {
      {"program quits", [](pid_t, pid_t app) { return app; }, 0},
      {"script told to stop", [](pid_t run, pid_t) { return run; }, 128 + SIGTERM},
  };
  if (!vn::test::PrivateXvfb::Missing().empty()) GTEST_SKIP() << "needs Xvfb";
  vn::test::PrivateXvfb x(1280, 800);
  ASSERT_FALSE(x.Display().empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = StartRun("run.out", x.Display(), "run.err");
    ASSERT_TRUE(WaitForProgram("run.out"));
    const pid_t app = app_;
    ::kill(c.target(RunPid(), app), SIGTERM);
    ASSERT_TRUE(WaitFor([&] { return !Alive(app); }, 60000)) << "the program did not end";
    const auto ended = Clock::now();
    const int status = run->WaitExit(60000);
    const auto took = Clock::now() - ended;
    EXPECT_EQ(status, c.status) << ReadText(dir_ / "run.out");
    EXPECT_LT(took, std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(ReadText(dir_ / "run.err"), "");
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

// A stopped service is a zombie until its parent reaps it (here this test, later): stop
// returns once it has ended, not when kill -0 fails, which a zombie never makes it do.
TEST_F(LocalRun, StopReturnsOnceTheServiceHasEnded) {
  ASSERT_TRUE(Shell(Service("start") + " >/dev/null")) << ReadText(run_ / "logs" / "service.out");
  const pid_t service = ServicePid();
  ASSERT_GT(service, 0);
  ASSERT_TRUE(Shell(Service("status") + " >/dev/null"));

  const auto begin = Clock::now();
  ASSERT_TRUE(Shell(Service("stop") + " >/dev/null"));
  const auto took = Clock::now() - begin;
  EXPECT_EQ(ProcessState(service), 'Z');
  int status = 0;
  ASSERT_EQ(::waitpid(service, &status, 0), service);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // Stopping waits at most 10 s for the service; one that ended is not waited for that long.
  EXPECT_LT(took, std::chrono::seconds(9));
  EXPECT_FALSE(Shell(Service("status") + " >/dev/null"));
}

}  // namespace
