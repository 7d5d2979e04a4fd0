#pragma once
// The local service (scripts/local-service) as a test fixture: a private X server for the
// operator program, the service with its customer stand-in on an X server of its own, the
// operator's settings and start, and what the road tests read back (the service's log, the
// customer's screen, the log files). Used only by the road tests, in one test executable
// per file; everything is inline.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/value.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/RoadScreenshot.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/support/XScreen.h"

extern char** environ;

namespace vn::e2e::road {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

inline bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// How often needle occurs in text (overlapping occurrences too).
inline size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Every 100 ms: the conditions here read logs and screens of whole programs.
template <class Pred>
inline bool WaitFor(Pred pred, int ms) {
  return vn::test::Eventually(std::move(pred), ms, 100);
}

// A program in a child process with the environment given on top of ours, its standard
// output and error in one file.
class Child {
 public:
  // output receives stdout and stderr; errors, when given, receives stderr instead.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& output,
        const fs::path& errors = {}) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> envText;
    for (const auto& [k, v] : all) envText.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& s : argvCopy) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (errors.empty())
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else
      posix_spawn_file_actions_addopen(&fa, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool Running() const { return pid_ > 0; }
  // The exit status once the program ended within ms; -1 when it did not (or was signalled).
  int WaitExit(int ms) {
    if (pid_ <= 0) return -1;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (r < 0 || Clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_ = -1;
};

// KEY=VALUE lines.
inline std::map<std::string, std::string> ReadEnv(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::istringstream in(ReadText(file));
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

inline Json::Value ReadJson(const fs::path& file) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::istringstream in(ReadText(file));
  std::string errors;
  Json::parseFromStream(b, in, &v, &errors);
  return v;
}

inline uint8_t Channel(uint32_t rgb, int shift) { return static_cast<uint8_t>((rgb >> shift) & 0xFF); }

inline bool Near(uint32_t a, uint32_t b, int tolerance) {
  for (int s : {0, 8, 16})
    if (std::abs(int(Channel(a, s)) - int(Channel(b, s))) > tolerance) return false;
  return true;
}

// Where a colour covers the screen: pixel count and centre.
struct Area {
  long count = 0;
  double x = 0, y = 0;
};

inline Area Find(const std::vector<uint32_t>& pixels, int width, uint32_t colour) {
  Area a;
  for (size_t i = 0; i < pixels.size(); ++i) {
    if (!Near(pixels[i], colour, 36)) continue;
    ++a.count;
    a.x += double(i % size_t(width));
    a.y += double(i / size_t(width));
  }
  if (a.count) a.x /= double(a.count), a.y /= double(a.count);
  return a;
}

class LocalRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Shell("command -v Xvfb >/dev/null && command -v turnserver >/dev/null && command -v node >/dev/null"))
      GTEST_SKIP() << "needs Xvfb, turnserver and node";
    if (!fs::exists(fs::path(VN_SERVICES_DIR) / "node_modules" / "socket.io"))
      GTEST_SKIP() << "tests/services has no node_modules (run scripts/install-deps)";
    run_ = dir_.path() / "run";
    ASSERT_TRUE(Shell("sh " + Quote(VN_XVFB_FIXTURE) + " start " + Quote((dir_ / "xvfb").string()) + " >/dev/null"));
    operatorDisplay_ = ReadText(dir_ / "xvfb" / "display");
    operatorDisplay_.erase(operatorDisplay_.find_last_not_of("\n") + 1);
    ASSERT_TRUE(Shell(std::string(VN_LOCAL_SERVICE) + " start --dir " + Quote(run_.string()) + " --customer " +
                      Quote(VN_CUSTOMER) + " " + ServiceOptions() + " >/dev/null"))
        << ReadText(run_ / "logs" / "service.out");
    started_ = true;
  }
  void TearDown() override {
    if (started_) ExpectServiceStillUp();
    customer_.reset();
    if (started_) Shell(std::string(VN_LOCAL_SERVICE) + " stop --dir " + Quote(run_.string()) + " >/dev/null");
    Shell("sh " + Quote(VN_XVFB_FIXTURE) + " stop " + Quote((dir_ / "xvfb").string()));
  }

  // How the service plays the customer: by default the customer of the launch link is online
  // from the start and every customer link is opened by itself.
  virtual std::string ServiceOptions() const { return "--link-customer"; }

  std::string ServiceLog() { return ReadText(run_ / "logs" / "service.log"); }
  // The service stops everything when one of its stand-ins (hub, chat, backend, STUN) ends
  // on its own, the customer's X server too: that is a fault of the run, told here with the
  // stand-in's own output. Called before the customer's screen is closed, since closing a
  // connection to a server that is gone ends this process (Xlib) with nothing but "X
  // connection to :N broken".
  void ExpectServiceStillUp() {
    const std::string log = ServiceLog();
    const std::string mark = R"(essential service ended: stopping {"name":")";
    const auto at = log.find(mark);
    if (at == std::string::npos) return;
    const auto from = at + mark.size();
    const std::string name = log.substr(from, log.find('"', from) - from);
    const std::string output = ReadText(run_ / "logs" / (name + ".log"));
    ADD_FAILURE() << "the service stopped on its own: its " << name << " ended\n"
                  << output.substr(output.size() > 3000 ? output.size() - 3000 : 0);
  }
  size_t LogCount(const std::string& needle) { return Count(ServiceLog(), needle); }
  // The operator program's standard error: its log, at debug level (PrepareOperator).
  std::string OperatorLog() { return ReadText(run_ / "logs" / "operator.stderr"); }
  bool Control(const std::string& command) {
    return Shell(std::string(VN_LOCAL_SERVICE) + " " + command + " --dir " + Quote(run_.string()) + " >/dev/null");
  }
  // Messages of the customer of the launch link that reached the operator's session (its log
  // shows each message received, the text masked).
  size_t CustomerMessages() { return Count(OperatorLog(), R"("_":"new_msg","author_id":50,)"); }
  bool LogHas(const std::string& needle, int ms = 60000) {
    return WaitFor([&] { return ServiceLog().find(needle) != std::string::npos; }, ms);
  }
  // The operator program's settings: every log line at debug level also on its standard
  // error, the terms accepted.
  void PrepareOperator(const Json::Value& extra = Json::Value(Json::objectValue)) {
    const fs::path config = ReadEnv(run_ / "operator.env")["VN_CONFIG_HOME"];
    const fs::path settings = config / "com.veltrane.operator.json";
    Json::Value s = ReadJson(settings);
    s["gui_log_level"] = 4;
    s["gui_log_stderr"] = 1;
    for (const auto& name : extra.getMemberNames()) s[name] = extra[name];
    std::ofstream(settings) << s.toStyledString();
    // Run as root, the program reads the channel switches ("force_tunnel", "force_udp") from
    // the machine-wide scope, which lives under the same settings folder.
    if (::geteuid() == 0 && !extra.empty()) {
      const fs::path machine = config / "system" / "com.veltrane.operator.json";
      fs::create_directories(machine.parent_path());
      Json::Value m = fs::exists(machine) ? ReadJson(machine) : Json::Value(Json::objectValue);
      for (const auto& name : extra.getMemberNames()) m[name] = extra[name];
      std::ofstream(machine) << m.toStyledString();
      fs::permissions(machine, fs::perms::owner_read | fs::perms::owner_write);
    }
    // Terms accepted; the file-transfer hint a new user sees over the first remote screen
    // is turned off, since it covers the corner of the picture the test looks for.
    std::ofstream(config / "user-defaults.ini") << "[General]\nTosAccepted=true\nDontRemindFileTransfer=true\n";
  }
  std::unique_ptr<Child> StartOperator(const std::string& link) {
    auto env = ReadEnv(run_ / "operator.env");
    env["DISPLAY"] = operatorDisplay_;
    env["QT_QPA_PLATFORM"] = "xcb";
    env["QT_XCB_GL_INTEGRATION"] = "none";
    // Leaks are checked by the unit tests; this run checks the orderly end.
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    for (const auto& [k, v] : operatorEnv_) env[k] = v;
    std::vector<std::string> argv = {operatorBinary_};
    if (!operatorNetns_.empty()) argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", operatorNetns_});
    if (!link.empty()) argv.push_back(link);
    return std::make_unique<Child>(argv, env, run_ / "logs" / "operator.stderr");
  }
  // The customer's screen as its own X server shows it: the colours of its quarters.
  void ReadCustomerScreen() {
    const Json::Value service = ReadJson(run_ / "service.json");
    customer_ = std::make_unique<vn::e2e::XScreen>();
    ASSERT_TRUE(customer_->Open(service["customer_display"].asString()));
    cw_ = customer_->Width(), ch_ = customer_->Height();
    const auto distinct = [&] {
      const auto theirs = customer_->Grab();
      const auto at = [&](int x, int y) { return theirs[size_t(y) * size_t(cw_) + size_t(x)]; };
      colours_ = {at(cw_ / 4, ch_ / 4), at(3 * cw_ / 4, ch_ / 4), at(cw_ / 4, 3 * ch_ / 4), at(3 * cw_ / 4, 3 * ch_ / 4)};
      for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j)
          if (Near(colours_[i], colours_[j], 36)) return false;
      return true;
    };
    ASSERT_TRUE(WaitFor(distinct, 30000)) << "the customer shows no quarters: " << std::hex << colours_[0] << " "
                                          << colours_[1] << " " << colours_[2] << " " << colours_[3];
  }
  // Waits until every quarter of the customer's screen covers a good part of the operator's
  // screen, then checks that they keep their places.
  bool WaitForPicture(vn::e2e::XScreen& screen, std::array<Area, 4>& seen, const std::string& picture = "") {
    std::vector<uint32_t> pixels;
    const bool shown = WaitFor(
        [&] {
          pixels = screen.Grab();
          for (int i = 0; i < 4; ++i) seen[size_t(i)] = Find(pixels, screen.Width(), colours_[size_t(i)]);
          for (const auto& a : seen)
            if (a.count < 2000) return false;
          return true;
        },
        60000);
    EXPECT_TRUE(shown) << "quarters seen: " << seen[0].count << " " << seen[1].count << " " << seen[2].count << " "
                       << seen[3].count << "\n" << ServiceLog();
    if (!shown) return false;
    if (!picture.empty()) vn::e2e::SaveScreenPicture(pixels, screen.Width(), screen.Height(), picture);
    EXPECT_LT(seen[0].x, seen[1].x);
    EXPECT_LT(seen[2].x, seen[3].x);
    EXPECT_LT(seen[0].y, seen[2].y);
    EXPECT_LT(seen[1].y, seen[3].y);
    return true;
  }

  // Closing the operator's main window ends the program with 0 within the termination bound
  // (10 s, and 2 s for the process to go under the sanitizers).
  void ExpectOrderlyQuit(vn::e2e::XScreen& screen, Child& app) {
    const auto asked = Clock::now();
    EXPECT_GE(screen.CloseWindows("Veltrane Operator"), 1);
    const int rc = app.WaitExit(15000);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    EXPECT_EQ(rc, 0) << ReadText(run_ / "logs" / "operator.stderr").substr(0, 4000);
    EXPECT_LE(took, 10000 + 2000) << "quit took " << took << " ms";
  }

  // The launch link the service made for its customer.
  std::string Link() {
    const std::string l = ReadText(run_ / "link");
    return l.substr(0, l.find('\n'));
  }
  // The operator program started with the service's launch link once the customer of that link
  // is online, up to the customer's picture on the operator's screen (opened in screen).
  std::unique_ptr<Child> ConnectThroughLink(vn::e2e::XScreen& screen, std::array<Area, 4>& seen,
                                            const Json::Value& extra = Json::Value(Json::objectValue)) {
    EXPECT_TRUE(LogHas(R"("nid":"2050"})")) << "the customer stand-in never logged in\n" << ServiceLog();
    ReadCustomerScreen();
    if (::testing::Test::HasFatalFailure()) return nullptr;
    PrepareOperator(extra);
    auto app = StartOperator(Link());
    EXPECT_TRUE(app->Running());
    EXPECT_TRUE(screen.Open(operatorDisplay_));
    if (::testing::Test::HasFailure() || !WaitForPicture(screen, seen)) return nullptr;
    return app;
  }

  // Every file a person would read as a log: the service's, the programs' own logs and
  // their standard error (settings, the secret store and the link itself are not logs). The
  // programs' log files stay inside the run folder (VN_LOG_DIR); the operator's standard
  // error names its file as well.
  std::vector<fs::path> LogFiles() {
    std::vector<fs::path> out;
    const std::string err = ReadText(run_ / "logs" / "operator.stderr");
    if (const auto at = err.find("log written to "); at != std::string::npos) {
      const auto start = at + 15;
      out.emplace_back(err.substr(start, err.find('\n', start) - start));
    }
    for (const auto& e : fs::recursive_directory_iterator(run_)) {
      if (!e.is_regular_file()) continue;
      const std::string p = e.path().string();
      if (p.find("/config/") != std::string::npos || p.find("/ca/") != std::string::npos ||
          e.path().filename() == "link")
        continue;
      out.push_back(e.path());
    }
    return out;
  }

  vn::test::TempDir dir_;
  fs::path run_;
  std::string operatorDisplay_;
  // The operator program StartOperator runs: this build's, unless a test installed one.
  std::string operatorBinary_ = VN_OPERATOR_BINARY;
  // Further environment of the operator program StartOperator runs.
  std::map<std::string, std::string> operatorEnv_;
  // The network namespace the operator program runs in ("" for the test's own); it reaches
  // its X server through the server's socket file.
  std::string operatorNetns_;
  bool started_ = false;
  // Closed before the service stops its X server (Xlib ends the process on a lost server).
  std::unique_ptr<vn::e2e::XScreen> customer_;
  std::array<uint32_t, 4> colours_{};
  int cw_ = 0, ch_ = 0;
};

}  // namespace vn::e2e::road
