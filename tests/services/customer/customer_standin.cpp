// The customer stand-in: a second node of the service in a process of its own. It logs in to
// the hub with a customer token (settings from $VN_CONFIG_HOME, which the local service
// writes) and hosts the screen of $DISPLAY: the hub module hands every remote-control
// channel addressed to this node to the host, which captures and sends the screen and takes
// keys and pointer input. With --draw it first puts coloured content on that screen (for a
// private X server that would otherwise be black). The host shares the clipboard of that
// X server both ways, and a file list the operator offers becomes a drive here (mounted
// under $XDG_RUNTIME_DIR) whose files are put on the clipboard, as in the customer
// application.
// With --hostile it answers the channels dialled to it as a hostile peer would, as the
// mode file says (see HostileChannels.h).
// With --peer it writes "channels to node N: <types>" on its standard error each time the
// kinds of its channels to that node change ("direct", "direct-quic", "natt-quic",
// "tunnel"; none once they are gone), so that a run shows which transports carried it.
//
//   customer-standin (--token-stdin | --link <customer link>) [--draw] [--hostile <mode file>]
//                    [--peer <node id>]
//
// It prints "ready <node id>" once logged in and hosting, and ends in order on SIGTERM or
// SIGINT (exit 0), or with 1 when the login fails within 30 s. The token is read from the
// standard input with --token-stdin, so that it appears in no process listing.
#include <signal.h>

#include <QGuiApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/Hub.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/hub/Protocol.h"
#include "hubmodule/hub/Services.h"
#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Platform.h"
#include "rdc/host/RDCServer.h"
#include "rdc/nfs/VirtualDrive.h"
#include "tests/services/customer/Desktop.h"
#include "tests/services/customer/HostileChannels.h"

using namespace kelmark::vn2::hubmodule;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: customer-standin (--token-stdin | --link <customer link>) [--draw] [--hostile <mode file>]"
               " [--peer <node id>]\n");
  return 2;
}

// The token of a customer link: what follows "token=" up to "&" or "#".
std::string TokenOfLink(const std::string& link) {
  const size_t at = link.find("token=");
  if (at == std::string::npos) return {};
  const size_t start = at + 6;
  return link.substr(start, link.find_first_of("&#", start) - start);
}

}  // namespace

int main(int argc, char** argv) {
  std::string token;
  bool draw = false;
  std::string hostileMode;
  std::string peer;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--token-stdin") {
      if (!std::getline(std::cin, token)) return Usage();
    } else if (a == "--link" && i + 1 < argc) {
      token = TokenOfLink(argv[++i]);
    } else if (a == "--draw") {
      draw = true;
    } else if (a == "--hostile" && i + 1 < argc) {
      hostileMode = argv[++i];
    } else if (a == "--peer" && i + 1 < argc) {
      peer = argv[++i];
    } else {
      return Usage();
    }
  }
  if (token.empty()) return Usage();

  // Every thread started from here on inherits the blocked signals; main waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The level of the settings' "gui_log_level" (3 unless the local service says otherwise).
  tarvik::Core::Logging::SetLevel(tarvik::Config::GetInt("gui_log_level", 3, tarvik::Platform::IsRoot()), 0);
  tarvik::Core::Logging::AddWriter(tarvik::Core::Logging::StderrWriter(), 0);

  // The clipboard of $DISPLAY: the host's clipboard works through the application object,
  // whose event loop runs on this thread.
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  if (const std::string why = kelmark::rdc::InstallVirtualDriveFactory(); why.empty())
    TLOG.Info("Virtual drive available");
  else
    TLOG.Info("Virtual drive unavailable: %s", why.c_str());

  vn::customer::Desktop desktop;
  if (draw && !desktop.Start()) {
    std::fprintf(stderr, "customer-standin: cannot open the display to draw on\n");
    return 1;
  }

  // The stand-in's hub module, made and stopped in main's frame as the program does, hosting
  // on the host server made on first use.
  HubModule module(Services::CreateSystem(), [] { return RDCServer::Instance(); });

  // Losing the hub stops the host (the hub module ends every channel then); each login
  // after that, the customer hosts its screen again, as the customer application does.
  std::atomic<int> logins{0};
  const int subscription = Protocol::instance().subscribe_hub_events(
      [&logins](const std::string& code, const std::string& node_id) {
        if (!is_error(code) && !node_id.empty()) ++logins;
      });

  std::unique_ptr<vn::customer::HostileChannels> hostile;
  if (!hostileMode.empty()) {
    hostile = std::make_unique<vn::customer::HostileChannels>(hostileMode);
    if (!hostile->Start()) {
      std::fprintf(stderr, "customer-standin: no port for the hostile listener\n");
      return 1;
    }
  }

  // The customer has allowed the operator (the local service's chat says so).
  Connections::instance().set_host_gate([](const std::string&) { return true; });
  RDCServer::Instance()->SetInputGate([](const std::string&) { return true; });
  Hub::instance().start();
  Hub::instance().login(token, true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A stop signal while it logs in ends it as well (the service stops it at any time).
  int stopSignal = 0;
  const timespec noWait{0, 0};
  while ((logins.load() == 0 || Nodes::instance().own_node_id().empty() || Connections::instance().port().empty()) &&
         std::chrono::steady_clock::now() < deadline && (stopSignal = sigtimedwait(&stop, nullptr, &noWait)) <= 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string nid = Nodes::instance().own_node_id();
  int rc = 0;
  if (stopSignal > 0) {
    std::fprintf(stderr, "customer-standin: signal %d while logging in, ending\n", stopSignal);
  } else if (nid.empty()) {
    std::fprintf(stderr, "customer-standin: no login within 30 s (%s)\n",
                 tarvik::Config::GetString("login_error", "", false).c_str());
    rc = 1;
  } else {
    int hosted = logins.load();
    if (hostile) hostile->Announce();
    RDCServer::Instance()->Launch(kelmark::rdc::protocol::JPEG, 70, false, 10);
    std::printf("ready %s\n", nid.c_str());
    std::fflush(stdout);
    // Every 200 ms: a stop signal ends the event loop; the channel kinds to the peer are
    // reported when they change; a new login hosts again.
    std::string kinds;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const timespec now{0, 0};
      if (const int sig = sigtimedwait(&stop, nullptr, &now); sig > 0) {
        std::fprintf(stderr, "customer-standin: signal %d, ending\n", sig);
        QCoreApplication::quit();
        return;
      }
      if (!peer.empty()) {
        std::set<std::string> types;
        Connections::instance().find_channels(peer, types);
        std::string now;
        for (const auto& t : types) now += (now.empty() ? "" : " ") + t;
        if (now != kinds) {
          kinds = now;
          std::fprintf(stderr, "customer-standin: channels to node %s: %s\n", peer.c_str(),
                       now.empty() ? "none" : now.c_str());
        }
      }
      const int logged = logins.load();
      if (logged == hosted) return;
      hosted = logged;
      std::fprintf(stderr, "customer-standin: logged in again, hosting\n");
      if (hostile) hostile->Announce();
      RDCServer::Instance()->Launch(kelmark::rdc::protocol::JPEG, 70, false, 10);
    });
    tick.start(200);
    QGuiApplication::exec();
  }
  Protocol::instance().unsubscribe(subscription);
  // The hub connection, probes and channel attempts end before anything they use.
  module.stop();
  if (hostile) hostile->Stop();
  RDCServer::Instance()->Stop();
  desktop.Stop();
  return rc;
}
