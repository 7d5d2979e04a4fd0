// The program on the private X server: two starts sharing one runtime folder (the second
// hands its launch link to the first and exits at once; the first logs the link with its
// token masked), the orderly shutdown on SIGTERM, and the main window's frame on a server
// without a window manager.
#include <QProcess>
#include <QProcessEnvironment>
#include <QWidget>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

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

// What a link names reaches the program's command line only for the moment it takes to read
// it: /proc/<pid>/cmdline shows no token afterwards.
TEST(LaunchLinkArgument, TokenIsWipedFromTheCommandLine) {
  ProgramHome h;
  QProcess program;
  program.setProcessEnvironment(h.env);
  program.start(VN_OPERATOR_BINARY, {"veltrane://?token=WIPEDTOKEN42&request_id=7&client_id=5"});
  ASSERT_TRUE(program.waitForStarted(30000));
  QByteArray log;
  const bool read = vn::test::WaitFor(
      [&] {
        log += program.readAllStandardError();
        return log.contains("urlparam: veltrane://?token=***");
      },
      60000);
  std::ifstream in("/proc/" + std::to_string(program.processId()) + "/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  program.terminate();
  program.waitForFinished(30000);
  log += program.readAllStandardError();
  ASSERT_TRUE(read) << log.toStdString();
  EXPECT_NE(cmdline.find("veltrane-operator"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("WIPEDTOKEN42"), std::string::npos) << cmdline;
  EXPECT_FALSE(log.contains("WIPEDTOKEN42"));
}

// A link that names a server outside "allowed_servers" (here: the default, the service's own
// domain, and this run's "localhost") is refused, in both of its forms: nothing connects to
// the server it names, the stored "server_host" stays, and the error page names the server.
TEST(LaunchLinkArgument, ServerOutsideTheAllowedOnesIsRefusedAndNothingIsSent) {
  ProgramHome h;
  // A stranger's server on another loopback address, counting who connects.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  int connections = 0;
  auto countConnections = [&] {
    for (int c; (c = ::accept(listener, nullptr, nullptr)) >= 0; ++connections) ::close(c);
  };
  {
    // The chat server and the hub are reached on the stranger's port, so a link that moved
    // the login to its address would connect there.
    // Both scopes: a program running as root reads the machine-wide one.
    vn::test::ScopedEnv scoped("VN_CONFIG_HOME", h.config.string());
    for (bool machine : {false, true}) {
      tarvik::Config::SetString("server_host", "localhost", machine);
      tarvik::Config::SetString("allowed_servers", "*.veltrane.net, localhost", machine);
      tarvik::Config::SetString("chat_port", port, machine);
      tarvik::Config::SetString("hub_port", port, machine);
    }
  }
  const std::string server = "127.0.0.2";
  const auto settingsFile = h.config / "com.veltrane.operator.json";
  const auto machineSettingsFile = h.config / "system" / "com.veltrane.operator.json";
  auto readFile = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };


  const QString links[] = {
      QString::fromStdString("veltrane://?server=" + server + "&token=STRANGERTOKEN&request_id=7&client_id=5"),
      // The first "server" wins over the host of a builds link of the service's own domain.
      QString::fromStdString("https://connect.veltrane.net/builds/?server=" + server +
                             "&token=STRANGERTOKEN&request_id=7&client_id=5"),
  };
  for (const QString& link : links) {
    QProcess program;
    program.setProcessEnvironment(h.env);
    program.start(VN_OPERATOR_BINARY, {link});
    ASSERT_TRUE(program.waitForStarted(30000));
    QByteArray log;
    // After the refusal the program turns to its other launch sources, which it does only
    // when the link started no login: past that point nothing of the link can dial.
    const bool refused = vn::test::WaitFor(
        [&] {
          log += program.readAllStandardError();
          const auto at = log.indexOf(QByteArray("urlparam: refused, server not allowed: ") + server.c_str());
          return at >= 0 && log.indexOf("urlparam: no input parameters", at) >= 0;
        },
        60000);
    countConnections();
    program.terminate();
    program.waitForFinished(30000);
    log += program.readAllStandardError();
    EXPECT_TRUE(refused) << log.toStdString();
    EXPECT_FALSE(log.contains("STRANGERTOKEN")) << log.toStdString();
  }
  countConnections();
  ::close(listener);
  EXPECT_EQ(connections, 0);
  // "server_host" as before in both scopes, and the stranger's address in no setting (the
  // program itself keeps other keys there, such as the last login error).
  vn::test::ScopedEnv scoped("VN_CONFIG_HOME", h.config.string());
  for (bool machine : {false, true})
    EXPECT_EQ(tarvik::Config::GetString("server_host", "", machine), "localhost") << machine;
  for (const auto& file : {settingsFile, machineSettingsFile})
    EXPECT_EQ(readFile(file).find(server), std::string::npos) << readFile(file);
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

// The program's main window as the X server sees it: the mapped top-level window titled
// "Veltrane Operator", with its rectangle on the screen and its minimum size.
struct ServerWindow {
  QRect rect;
  QSize minimum;
};
std::optional<ServerWindow> ProgramWindow() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  std::optional<ServerWindow> found;
  const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attr;
      if (!XGetWindowAttributes(d, children[i], &attr) || attr.map_state != IsViewable) continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* name = nullptr;
      if (XGetWindowProperty(d, children[i], netName, 0, 256, False, AnyPropertyType, &type, &format, &items, &after,
                             &name) != Success)
        continue;
      const bool ours = name && QByteArray(reinterpret_cast<char*>(name), int(items)) == "Veltrane Operator";
      if (name) XFree(name);
      if (!ours) continue;
      int x = 0, y = 0;
      Window child = 0;
      XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child);
      ServerWindow w{QRect(x, y, attr.width, attr.height), {}};
      XSizeHints hints{};
      long supplied = 0;
      if (XGetWMNormalHints(d, children[i], &hints, &supplied) && (hints.flags & PMinSize))
        w.minimum = QSize(hints.min_width, hints.min_height);
      found = w;
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return found;
}

// With no window manager nobody sizes the window but the program: the first run fills the
// screen, a later run comes back on the frame stored at the end of the one before, never
// below the minimum size.
TEST(MainWindowFrame, FirstRunFillsTheScreenAndTheStoredFrameComesBack) {
  ProgramHome h;
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const QRect screen(0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)));
  XCloseDisplay(d);

  auto run = [&](const QRect& expected) {
    QProcess program;
    program.setProcessEnvironment(h.env);
    program.start(VN_OPERATOR_BINARY, {});
    EXPECT_TRUE(program.waitForStarted(30000));
    std::optional<ServerWindow> w;
    const bool placed = vn::test::WaitFor([&] { return (w = ProgramWindow()) && w->rect == expected; }, 60000);
    program.terminate();
    EXPECT_TRUE(program.waitForFinished(30000));
    EXPECT_TRUE(placed) << "window " << (w ? w->rect.width() : -1) << "x" << (w ? w->rect.height() : -1) << " at "
                        << (w ? w->rect.x() : -1) << "," << (w ? w->rect.y() : -1) << "\n"
                        << program.readAllStandardError().right(3000).toStdString();
    if (w) {
      EXPECT_EQ(w->minimum, QSize(674, 510));
    }
  };
  run(screen);
  {
    auto defaults = platform::ui::UserDefaults::Create(h.defaultsFile().string());
    EXPECT_FALSE(defaults->boolForKey("FirstRun"));
    EXPECT_FALSE(defaults->stringForKey("MainWindow-Operator").isEmpty());
    // A frame lower than the minimum height, as another screen or version may have left it.
    QWidget frame;
    frame.setGeometry(100, 80, 900, 400);
    defaults->setObject("MainWindow-Operator", QString::fromLatin1(frame.saveGeometry().toBase64()));
  }
  run(QRect(100, 80, 900, 510));
}

}  // namespace
