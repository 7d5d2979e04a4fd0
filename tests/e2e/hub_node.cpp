// One node of the hub end-to-end tests, in a process of its own: the hub module logged in to
// the stand-in hub, with the channel broker handing groups to this process's host (on the X
// display of $DISPLAY) or to viewer sessions with windowless front ends. Driven line by line
// on the standard input (settings home: $VN_CONFIG_HOME); each command gets one line back.
//   config <hub port> <CA file> <p2p port> [name=value ...]   settings of the hub client
//   login <token>          "ok <own node id> <p2p port>" once logged in and listening
//   host                   RDCServer::Launch (JPEG, quality 70, 10 frames a second)
//   connect <node>         a remote-control request for the node ("ok")
//   monitor [ms]           "monitor <node> <group> <id> <width> <height>" once one came
//                          (within ms, 20 s unless given; "none" otherwise); the monitor is
//                          then asked for, as the shell does
//   frames                 "frames <n>" once a frame was drawn (n: frames so far)
//   settings <fps> <effects> <adjust>   stream settings for the last monitor's group, as the
//                          shell sends them (a negative value: unchanged)
//   key <usage>            a key press and release through the viewer session
//   pointer <x> <y> <buttons>   a pointer event through the viewer session (buttons: the
//                          mask of buttons held, 1 the left one)
//   close                  closes every window of the viewer session
//   state                  "state groups=<n> hosts=<n> viewers=<n> channels=<n>"
//   bytes                  "bytes <type>=<received>/<sent> ..." per channel
//   session                "session <type> ..." the channel types of the session's transports
//                          that are still connected, best first (a viewer's session, else
//                          the host's first connection)
//   wait-state <text>      the state line once it reads <text> (at most 20 s)
//   quit                   ends the hub module and the host, then "bye"
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/ConnectionsInternal.h"
#include "hubmodule/hub/Hub.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/hub/Protocol.h"
#include "hubmodule/hub/Services.h"
#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Platform.h"
#include "rdc/connection/RDCConnection.h"
#include "rdc/host/RDCServer.h"
#include "rdc/session/RDCClientBackend.h"
#include "tests/support/FrontendStub.h"

using namespace kelmark::vn2::hubmodule;

namespace {

std::mutex g_lock;
std::condition_variable g_changed;
std::string g_monitor;
int g_frames = 0;
std::map<int, std::weak_ptr<RDCClientBackend>> g_windows;  // monitor id -> its session

class CountingFrontend : public vn::test::FrontendStub {
 public:
  using FrontendStub::FrontendStub;
  void OnFrame(const RDCFrame& frame) override {
    if (!frame.IsDrawable()) return;
    std::lock_guard<std::mutex> l(g_lock);
    ++g_frames;
    g_changed.notify_all();
  }
};

template <class Pred>
bool WaitFor(Pred pred, int ms = 20000) {
  std::unique_lock<std::mutex> l(g_lock);
  return g_changed.wait_for(l, std::chrono::milliseconds(ms), pred);
}

std::string State() {
  auto& s = Connections::instance().state();
  std::lock_guard<std::mutex> l(s.mutex);
  std::ostringstream out;
  out << "state groups=" << s.groups.size() << " hosts=" << s.hosts.size() << " viewers=" << s.viewers.size()
      << " channels=" << s.channels.size();
  return out.str();
}

// A viewer session: one of an open window, else one the broker holds (a session whose host
// never announced a monitor has no window, yet can send input).
std::shared_ptr<RDCClientBackend> AnySession() {
  {
    std::lock_guard<std::mutex> l(g_lock);
    for (auto& [id, w] : g_windows)
      if (auto session = w.lock()) return session;
  }
  auto& s = Connections::instance().state();
  std::lock_guard<std::mutex> l(s.mutex);
  return s.viewers.empty() ? nullptr : s.viewers.begin()->second;
}

}  // namespace

int main() {
  tarvik::Core::Logging::SetLevel(3, 0);
  tarvik::Core::Logging::AddWriter(tarvik::Core::Logging::StderrWriter(), 0);
  // The hub module of this process, as the program makes it: in main's frame and with
  // services of its own (not the process-wide default, which lives until exit), so that its
  // services' threads (the port mapper's among them) are stopped and joined before main
  // returns, not while the process's static objects are destroyed around them; its host
  // server is made on first use, as the program's is.
  auto module = std::make_unique<HubModule>(Services::CreateSystem(), [] { return RDCServer::Instance(); });
  RDCClientBackend::SetDefaultFrontendFactory([](int id, std::shared_ptr<RDCClientBackend> backend) {
    {
      std::lock_guard<std::mutex> l(g_lock);
      g_windows[id] = backend;
    }
    return std::make_shared<CountingFrontend>(id, std::move(backend));
  });
  Connections::instance().subscribe_monitors(
      [](const std::string& node, const std::string& gid, const SL::Screen_Capture::Monitor& m, bool, uint32_t error) {
        if (error || m.Width <= 0) return;
        std::lock_guard<std::mutex> l(g_lock);
        g_monitor = "monitor " + node + " " + gid + " " + std::to_string(m.Id) + " " + std::to_string(m.Width) + " " +
                    std::to_string(m.Height);
        g_changed.notify_all();
      });
  const bool root = tarvik::Platform::IsRoot();
  bool started = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string reply = "ok";
    if (cmd == "config") {
      std::string port, ca, p2p, setting;
      in >> port >> ca >> p2p;
      tarvik::Config::SetString("server_host", "localhost", root);
      tarvik::Config::SetString("hub_port", port, root);
      tarvik::Config::SetString("tls_ca_file", ca, root);
      tarvik::Config::SetString("p2p_port", p2p, root);
      while (in >> setting) {
        const auto eq = setting.find('=');
        if (eq != std::string::npos) tarvik::Config::SetString(setting.substr(0, eq).c_str(), setting.substr(eq + 1), root);
      }
    } else if (cmd == "login") {
      std::string token;
      in >> token;
      if (!started) Hub::instance().start();
      started = true;
      Hub::instance().login(token, false);
      for (int i = 0; i < 400 && (Nodes::instance().own_node_id().empty() || Connections::instance().port().empty());
           ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      reply = "ok " + Nodes::instance().own_node_id() + " " + Connections::instance().port();
    } else if (cmd == "host") {
      // This node's user has allowed every operator.
      Connections::instance().set_host_gate([](const std::string&) { return true; });
      RDCServer::Instance()->SetInputGate([](const std::string&) { return true; });
      RDCServer::Instance()->Launch(kelmark::rdc::protocol::JPEG, 70, false, 10);
    } else if (cmd == "connect") {
      std::string node;
      in >> node;
      Hub::instance().connect("1", "1", node);
    } else if (cmd == "monitor") {
      int ms = 0;
      if (!(in >> ms)) ms = 20000;
      WaitFor([] { return !g_monitor.empty(); }, ms);
      {
        std::lock_guard<std::mutex> l(g_lock);
        reply = g_monitor.empty() ? "none" : g_monitor;
      }
      // As the shell does for a new session: ask for the monitor.
      std::istringstream m(reply);
      std::string word, node, gid;
      int32_t id = -1;
      if (m >> word >> node >> gid >> id) {
        const std::set<int32_t> wanted{id};
        Connections::instance().update_stream_settings(gid, {}, &wanted);
      }
    } else if (cmd == "settings") {
      int fps = -1, effects = -1, adjust = -1;
      in >> fps >> effects >> adjust;
      std::string gid;
      {
        std::lock_guard<std::mutex> l(g_lock);
        std::istringstream m(g_monitor);
        std::string word, node;
        m >> word >> node >> gid;
      }
      kelmark::rdc::protocol::StreamSettings settings;
      if (fps >= 0) settings.frameRate = static_cast<uint8_t>(fps);
      if (effects >= 0) settings.disableUIEffects = effects != 0;
      if (adjust >= 0) settings.adjustResolution = adjust != 0;
      Connections::instance().update_stream_settings(gid, settings, nullptr);
    } else if (cmd == "frames") {
      WaitFor([] { return g_frames > 0; });
      std::lock_guard<std::mutex> l(g_lock);
      reply = "frames " + std::to_string(g_frames);
    } else if (cmd == "key") {
      uint32_t usage = 0;
      in >> usage;
      const auto session = AnySession();
      reply = session && session->SendKeyboardEvent(usage, true) && session->SendKeyboardEvent(usage, false) ? "ok"
                                                                                                             : "fail";
    } else if (cmd == "pointer") {
      int16_t x = 0, y = 0;
      uint16_t buttons = 0;
      in >> x >> y >> buttons;
      const auto session = AnySession();
      reply = session && session->SendMouseEvent(x, y, buttons) ? "ok" : "fail";
    } else if (cmd == "close") {
      std::map<int, std::weak_ptr<RDCClientBackend>> windows;
      {
        std::lock_guard<std::mutex> l(g_lock);
        windows.swap(g_windows);
      }
      for (auto& [id, w] : windows)
        if (auto session = w.lock()) session->OnWindowClosed(id);
    } else if (cmd == "state") {
      reply = State();
    } else if (cmd == "wait-state") {
      const std::string want = line.substr(line.find(' ') + 1);
      for (int i = 0; i < 400 && State() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      reply = State();
    } else if (cmd == "bytes") {
      auto& s = Connections::instance().state();
      std::lock_guard<std::mutex> l(s.mutex);
      reply = "bytes";
      for (const auto& [chid, c] : s.channels) {
        uint64_t received = 0, sent = 0;
        if (c->transport) c->transport->GetStatistics(received, sent);
        reply += " " + c->type + "=" + std::to_string(received) + "/" + std::to_string(sent);
      }
    } else if (cmd == "session") {
      std::vector<tarvik::IO::Transport::Ptr> transports;
      {
        std::lock_guard<std::mutex> l(g_lock);
        for (auto& [id, w] : g_windows)
          if (auto session = w.lock())
            if (auto connection = session->GetConnection()) {
              transports = connection->GetTransports();
              break;
            }
      }
      auto& s = Connections::instance().state();
      std::lock_guard<std::mutex> l(s.mutex);
      if (transports.empty() && !s.hosts.empty() && s.hosts.begin()->second)
        transports = s.hosts.begin()->second->GetTransports();
      reply = "session";
      for (const auto& t : transports) {
        if (!t->IsConnected()) continue;
        for (const auto& [chid, c] : s.channels)
          if (c->transport == t) reply += " " + c->type;
      }
    } else if (cmd == "quit") {
      if (started) Hub::instance().join();
      RDCServer::Instance()->Stop();
      reply = "bye";
      std::printf("%s\n", reply.c_str());
      std::fflush(stdout);
      break;
    } else {
      reply = "unknown";
    }
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
  }
  module.reset();
  return 0;
}
