// The whole road against the local service (scripts/local-service): the operator program on
// an X server of its own, started with a launch link, logs in to the stand-in hub, meets the
// customer's side of the chat, gets remote control allowed, and shows the customer stand-in's
// screen (a second private X server) in its workspace over a direct TLS channel; closing its
// window ends it in order. Afterwards no log and no standard error holds the login token.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "tests/e2e/RoadScreenshot.h"
#include "tests/support/TempDir.h"
#include "tests/support/XScreen.h"
#include "tests/support/xtest_driver.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

template <class Pred>
bool WaitFor(Pred pred, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A program in a child process with the environment given on top of ours, its standard
// output and error in one file.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& output) {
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
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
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
std::map<std::string, std::string> ReadEnv(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::istringstream in(ReadText(file));
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

Json::Value ReadJson(const fs::path& file) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::istringstream in(ReadText(file));
  std::string errors;
  Json::parseFromStream(b, in, &v, &errors);
  return v;
}

uint8_t Channel(uint32_t rgb, int shift) { return static_cast<uint8_t>((rgb >> shift) & 0xFF); }

bool Near(uint32_t a, uint32_t b, int tolerance) {
  for (int s : {0, 8, 16})
    if (std::abs(int(Channel(a, s)) - int(Channel(b, s))) > tolerance) return false;
  return true;
}

// Where a colour covers the screen: pixel count and centre.
struct Area {
  long count = 0;
  double x = 0, y = 0;
};

Area Find(const std::vector<uint32_t>& pixels, int width, uint32_t colour) {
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
      GTEST_SKIP() << "tests/services has no node_modules (run npm ci there)";
    run_ = dir_.path() / "run";
    ASSERT_TRUE(Shell("sh " + Quote(VN_XVFB_FIXTURE) + " start " + Quote((dir_ / "xvfb").string()) + " >/dev/null"));
    operatorDisplay_ = ReadText(dir_ / "xvfb" / "display");
    operatorDisplay_.erase(operatorDisplay_.find_last_not_of("\n") + 1);
    ASSERT_TRUE(Shell(std::string(VN_LOCAL_SERVICE) + " start --dir " + Quote(run_.string()) + " --customer " +
                      Quote(VN_CUSTOMER) + " --link-customer >/dev/null"))
        << ReadText(run_ / "logs" / "service.out");
    started_ = true;
  }
  void TearDown() override {
    customer_.reset();
    if (started_) Shell(std::string(VN_LOCAL_SERVICE) + " stop --dir " + Quote(run_.string()) + " >/dev/null");
    Shell("sh " + Quote(VN_XVFB_FIXTURE) + " stop " + Quote((dir_ / "xvfb").string()));
  }

  std::string ServiceLog() { return ReadText(run_ / "logs" / "service.log"); }
  size_t LogCount(const std::string& needle) {
    const std::string log = ServiceLog();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  bool Control(const std::string& command) {
    return Shell(std::string(VN_LOCAL_SERVICE) + " " + command + " --dir " + Quote(run_.string()) + " >/dev/null");
  }
  // Messages of the customer of the launch link that reached the operator's session (its log
  // shows each message received, the text masked).
  size_t CustomerMessages() {
    const std::string log = ReadText(run_ / "logs" / "operator.stderr");
    const std::string needle = R"("_":"new_msg","author_id":50,)";
    size_t count = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++count;
    return count;
  }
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
    std::vector<std::string> argv = {VN_OPERATOR_BINARY};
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

  // Every file a person would read as a log: the service's, the programs' own logs and
  // their standard error (settings, the secret store and the link itself are not logs). A
  // program running as root writes its log file under /var/log/VN2: its standard error
  // names the file.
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
  bool started_ = false;
  // Closed before the service stops its X server (Xlib ends the process on a lost server).
  std::unique_ptr<vn::e2e::XScreen> customer_;
  std::array<uint32_t, 4> colours_{};
  int cw_ = 0, ch_ = 0;
};

// The channel kinds of the road: the operator's settings that ask for one, and the kind the
// hub's broker then reports.
struct ChannelKind {
  const char* name;
  const char* setting;  // "" for none
  const char* kind;
};

class LocalRoadChannel : public LocalRoad, public ::testing::WithParamInterface<ChannelKind> {};

TEST_P(LocalRoadChannel, LaunchLinkToCustomerScreenAndOrderlyQuit) {
  const std::string link = [&] {
    std::string l = ReadText(run_ / "link");
    return l.substr(0, l.find('\n'));
  }();
  const std::string token = link.substr(link.find("token=") + 6, link.find('&', link.find("token=")) - link.find("token=") - 6);
  ASSERT_GE(token.size(), 16u);
  ASSERT_TRUE(LogHas(R"("nid":"2050"})", 60000)) << "the customer stand-in never logged in\n" << ServiceLog();

  ASSERT_NO_FATAL_FAILURE(ReadCustomerScreen());

  Json::Value extra(Json::objectValue);
  if (*GetParam().setting) extra[GetParam().setting] = 1;
  PrepareOperator(extra);
  auto app = StartOperator(link);
  ASSERT_TRUE(app->Running());

  // Hub login, chat hello, the customer's greeting and its answer, the channel group.
  EXPECT_TRUE(LogHas(R"(hub login {"connection":)") && LogHas(R"("nid":"1001")")) << ServiceLog();
  EXPECT_TRUE(LogHas(R"("name":"hello")")) << ServiceLog();
  EXPECT_TRUE(LogHas("remote control allowed")) << ServiceLog();
  EXPECT_TRUE(LogHas(R"("_":"uchannel_open")")) << ServiceLog();
  EXPECT_TRUE(LogHas(std::string(R"("kind":")") + GetParam().kind + R"(","ok":true)")) << ServiceLog();
  EXPECT_TRUE(LogHas(R"("_":"chan_use")")) << ServiceLog();

  // The customer's quarters on the operator's screen, in their places.
  vn::e2e::XScreen screen;
  ASSERT_TRUE(screen.Open(operatorDisplay_));
  std::array<Area, 4> seen;
  const bool shown = WaitForPicture(screen, seen, std::string("road-connected-") + GetParam().name);

  // The customer's chat reaches the operator's session: the greeting, then a message sent
  // while the session runs.
  const auto customerMessages = [&](size_t n) { return WaitFor([&] { return CustomerMessages() >= n; }, 20000); };
  EXPECT_TRUE(customerMessages(1)) << "the greeting never reached the operator";
  EXPECT_TRUE(Control("say Can you see my screen"));
  EXPECT_TRUE(customerMessages(2)) << "the customer's message never reached the operator";

  // A click and a key on the customer's picture reach a window of the customer's X server
  // at that place.
  if (shown) {
    const int px = cw_ / 4, py = ch_ / 4;  // the middle of the top left quarter
    const unsigned long target = customer_->Window(px - 100, py - 100, 200, 200, colours_[0]);
    customer_->Listen(target);
    const double sx = (seen[3].x - seen[0].x) / (cw_ / 2.0), sy = (seen[3].y - seen[0].y) / (ch_ / 2.0);
    const int ox = int(seen[0].x), oy = int(seen[0].y);
    Display* op = XOpenDisplay(operatorDisplay_.c_str());
    ASSERT_NE(op, nullptr);
    ASSERT_TRUE(vn::test::xtest::Available(op));
    const unsigned a = vn::test::xtest::Keycode(op, XK_a);
    std::vector<std::string> events;
    const auto got = [&](const std::string& e) {
      return WaitFor(
          [&] {
            customer_->TakeEvents(events);
            return std::find(events.begin(), events.end(), e) != events.end();
          },
          20000);
    };
    // The pointer enters the remote picture first (the window takes keys while it is inside).
    vn::test::xtest::MovePointer(op, ox + int(20 * sx), oy + int(20 * sy));
    vn::test::xtest::Sync(op);
    vn::test::xtest::MovePointer(op, ox, oy);
    vn::test::xtest::Button(op, 1, true);
    vn::test::xtest::Button(op, 1, false);
    vn::test::xtest::Sync(op);
    EXPECT_TRUE(got("button-1")) << "customer saw " << ::testing::PrintToString(events);
    vn::test::xtest::Key(op, a, true);
    vn::test::xtest::Key(op, a, false);
    vn::test::xtest::Sync(op);
    EXPECT_TRUE(got("key-" + std::to_string(a))) << "customer saw " << ::testing::PrintToString(events);
    XCloseDisplay(op);
  }

  // Closing the window quits in order within the termination bound.
  const auto asked = Clock::now();
  EXPECT_GE(screen.CloseWindows("Veltrane Operator"), 1);
  const int rc = app->WaitExit(15000);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
  EXPECT_EQ(rc, 0) << ReadText(run_ / "logs" / "operator.stderr").substr(0, 4000);
  EXPECT_LE(took, 10000 + 2000) << "quit took " << took << " ms";
  EXPECT_TRUE(LogHas(R"(hub close {"connection":)", 10000));

  customer_.reset();
  Shell(std::string(VN_LOCAL_SERVICE) + " stop --dir " + Quote(run_.string()) + " >/dev/null");
  started_ = false;
  size_t files = 0;
  for (const auto& f : LogFiles()) {
    ++files;
    EXPECT_EQ(ReadText(f).find(token), std::string::npos) << "the login token is in " << f;
  }
  EXPECT_GE(files, 4u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LocalRoadChannel,
                         ::testing::Values(ChannelKind{"DirectTls", "", "direct"},
                                           ChannelKind{"RelayTunnel", "force_tunnel", "tunnel"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Quick connect with no link: the wizard's backend makes a customer link, the customer stand-in
// opens it, the operator's own session starts, asks for control by itself, and shows the
// customer's screen. The operator token of the backend appears in no log.
TEST_F(LocalRoad, QuickConnectShowsTheCustomerWhoOpensTheLink) {
  PrepareOperator();
  auto app = StartOperator("");
  ASSERT_TRUE(app->Running());
  ASSERT_TRUE(LogHas("customer link made")) << ServiceLog();
  {
    // The wizard with the customer link, before the customer opens it.
    vn::e2e::XScreen wizard;
    if (wizard.Open(operatorDisplay_))
      vn::e2e::SaveScreenPicture(wizard.Grab(), wizard.Width(), wizard.Height(), "road-quick-connect-wizard");
  }
  EXPECT_TRUE(LogHas(R"("nid":"2007"})")) << "the customer of client 7 never logged in\n" << ServiceLog();
  EXPECT_TRUE(LogHas(R"("name":"remote_request")")) << ServiceLog();
  EXPECT_TRUE(LogHas("remote control allowed")) << ServiceLog();
  ASSERT_NO_FATAL_FAILURE(ReadCustomerScreen());
  vn::e2e::XScreen screen;
  ASSERT_TRUE(screen.Open(operatorDisplay_));
  std::array<Area, 4> seen;
  WaitForPicture(screen, seen, "road-quick-connect-connected");

  app.reset();  // quick mode asks before quitting a connected session: ended here
  customer_.reset();
  Shell(std::string(VN_LOCAL_SERVICE) + " stop --dir " + Quote(run_.string()) + " >/dev/null");
  started_ = false;
  // The backend's operator tokens read "op-" and a number.
  const auto hasOperatorToken = [](const std::string& text) {
    for (size_t at = text.find("op-"); at != std::string::npos; at = text.find("op-", at + 1))
      if (at + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[at + 3])) &&
          (at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]))))
        return true;
    return false;
  };
  for (const auto& f : LogFiles()) EXPECT_FALSE(hasOperatorToken(ReadText(f))) << "an operator token is in " << f;
}

// The hub restarts mid-session: both nodes log in again, the operator's session asks for the
// channel again, and the customer's screen comes back.
TEST_F(LocalRoad, HubRestartMidSessionBringsTheScreenBack) {
  std::string link = ReadText(run_ / "link");
  link = link.substr(0, link.find('\n'));
  ASSERT_TRUE(LogHas(R"("nid":"2050"})")) << ServiceLog();
  ASSERT_NO_FATAL_FAILURE(ReadCustomerScreen());
  PrepareOperator();
  auto app = StartOperator(link);
  vn::e2e::XScreen screen;
  ASSERT_TRUE(screen.Open(operatorDisplay_));
  std::array<Area, 4> seen;
  ASSERT_TRUE(WaitForPicture(screen, seen));
  const size_t uses = LogCount(R"("_":"chan_use")");

  ASSERT_TRUE(Control("restart-hub"));
  ASSERT_TRUE(LogHas(R"(restarted {"name":"hub"})", 30000)) << ServiceLog();
  EXPECT_TRUE(WaitFor([&] { return LogCount(R"("nid":"1001"})") >= 2 && LogCount(R"("nid":"2050"})") >= 2; }, 60000))
      << ServiceLog();
  EXPECT_TRUE(WaitFor([&] { return LogCount(R"("_":"chan_use")") > uses; }, 60000)) << ServiceLog();
  EXPECT_TRUE(WaitForPicture(screen, seen));
  EXPECT_EQ(app->WaitExit(0), -1) << "the operator program ended";
}

// The chat server restarts mid-session: the operator's chat connects and says "hello" again,
// the customer's messages reach it again, the remote screen stays and the program keeps
// running.
TEST_F(LocalRoad, ChatRestartMidSessionReconnectsTheChat) {
  std::string link = ReadText(run_ / "link");
  link = link.substr(0, link.find('\n'));
  ASSERT_TRUE(LogHas(R"("nid":"2050"})")) << ServiceLog();
  ASSERT_NO_FATAL_FAILURE(ReadCustomerScreen());
  PrepareOperator();
  auto app = StartOperator(link);
  vn::e2e::XScreen screen;
  ASSERT_TRUE(screen.Open(operatorDisplay_));
  std::array<Area, 4> seen;
  ASSERT_TRUE(WaitForPicture(screen, seen));
  ASSERT_TRUE(WaitFor([&] { return CustomerMessages() >= 1; }, 20000)) << "the greeting never reached the operator";
  const size_t hellos = LogCount(R"("name":"hello")");
  const size_t messages = CustomerMessages();

  ASSERT_TRUE(Control("restart-chat"));
  ASSERT_TRUE(LogHas(R"(restarted {"name":"chat"})", 30000)) << ServiceLog();
  EXPECT_TRUE(WaitFor([&] { return LogCount(R"("name":"hello")") > hellos; }, 60000)) << ServiceLog();
  // The customer greets the operator who came back, then writes.
  EXPECT_TRUE(Control("say Are you still there"));
  EXPECT_TRUE(WaitFor([&] { return CustomerMessages() >= messages + 2; }, 30000))
      << "customer messages after the restart: " << CustomerMessages() - messages;
  EXPECT_TRUE(WaitForPicture(screen, seen));
  EXPECT_EQ(app->WaitExit(0), -1) << "the operator program ended";
}

}  // namespace
