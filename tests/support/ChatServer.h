#pragma once
// The stand-in chat server (tests/services/chat-server.js, the real socket.io server) as a
// test fixture: https on a loopback port with a test certificate (its own, or the folder of
// another stand-in so one CA file trusts both), its event lines collected, scripting
// commands, and the process stopped, resumed, killed and restarted on the same port.
//
// Threads: every method may be called from any thread, except Kill and Restart, which the
// test's own thread calls while no other thread uses the fixture.
#include <json/value.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/NodeService.h"
#include "tests/support/TempDir.h"

namespace vn::test {

class ChatServer {
 public:
  struct Options {
    int ping_interval = 25000;  // ms
    int ping_timeout = 20000;   // ms
    std::string path = "/chat/socket.io/";
    std::filesystem::path cert_dir;  // ca.pem, server.pem, server.key to serve; empty: own
    // The stand-in to run: the chat server, or "backend-server.js" (the quick-connect
    // backend, path "/ws/socket.io/"), which takes the same commands where they overlap.
    std::string script = "chat-server.js";
  };

  ChatServer() : ChatServer(Options()) {}
  explicit ChatServer(Options options);
  ~ChatServer();
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  // Why the stand-in could not start (empty when running).
  const std::string& failure() const { return failure_; }
  // What this machine lacks to run it ("" when nothing), known without starting it.
  static std::string Unavailable();
  int port() const { return port_; }
  std::string ca_file() const { return (certs_ / "ca.pem").string(); }
  // "https://localhost:<port><path>"
  std::string url() const;

  bool Command(const Json::Value& command);
  // Shorthands: a reply for every such event, a pushed event, an Engine.IO message text.
  bool Reply(const std::string& event, const Json::Value& members);
  bool Push(const std::string& event, const Json::Value& payload);
  bool Raw(const std::string& text);

  std::vector<Json::Value> Events(const std::string& kind);
  // The first arguments of the received events of that name, in order.
  std::vector<Json::Value> Received(const std::string& name);
  // The Engine.IO message texts received, in order.
  std::vector<std::string> RawTexts();
  size_t Count(const std::string& kind);
  bool WaitFor(const std::function<bool()>& predicate, int ms = 20000);
  bool WaitForCount(const std::string& kind, size_t count, int ms = 20000);
  bool WaitForReceived(const std::string& name, size_t count, int ms = 20000);

  void Pause();   // SIGSTOP: the server answers nothing, connections stay
  void Resume();  // SIGCONT
  void Kill();    // the process ends; connections drop
  bool Restart(); // a new process on the same port (its events start empty)

 private:
  bool Start();

  TempDir dir_;
  std::filesystem::path certs_;
  Options options_;
  std::string failure_;
  int port_ = 0;
  std::unique_ptr<NodeService> service_;
};

}  // namespace vn::test
