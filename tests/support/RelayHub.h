#pragma once
// The stand-in relay hub (tests/services/relay-hub.js) as a test fixture: a throwaway CA
// and a server certificate made with openssl, the hub running under Node.js on a free
// loopback port, its JSON event lines collected as they come, and scripting commands.
// Also gives a test its own settings home pointing the hub client at it.
//
// Threads: one reader thread collects events; every method may be called from any thread.
// The certificate folder (ca.pem, server.pem, server.key) may be shared with other
// stand-ins (cert_dir()), so one "tls_ca_file" trusts them all.
#include <json/value.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hubmodule/shared/common/IO/Transport.h"
#include "tests/support/NodeService.h"
#include "tests/support/TempDir.h"

namespace vn::test {

class RelayHub {
 public:
  struct Options {
    int ping = 0;                                // the "ping" interval of the hello reply
    bool pong = true;                            // answer pings
    std::map<std::string, std::string> tokens;   // login token -> node id
    std::vector<std::string> names = {"DNS:localhost", "IP:127.0.0.1"};  // the certificate's names
    std::string host = "127.0.0.1";              // where the hub and its relay listen
  };

  RelayHub() : RelayHub(Options()) {}
  explicit RelayHub(Options options);
  ~RelayHub();
  RelayHub(const RelayHub&) = delete;
  RelayHub& operator=(const RelayHub&) = delete;

  // Why the fixture could not start (empty when running).
  const std::string& failure() const { return failure_; }
  // Why it cannot start here, known without starting it ("" when nothing is missing).
  static std::string Unavailable();
  int port() const { return service_ ? service_->port() : 0; }
  // The relay's plain TCP port (tunnel joins).
  int relay_port() const { return relay_port_; }
  std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }
  std::filesystem::path cert_dir() const { return dir_.path(); }

  // Sends one scripting command and waits until the hub has handled it.
  bool Command(const Json::Value& command);

  std::vector<Json::Value> Events();
  // The events of one kind, in order.
  std::vector<Json::Value> Events(const std::string& kind);
  // The texts the hub received, in order.
  std::vector<std::string> Received();
  // The "recv" events whose text is a message with that "_", in order (each has "text"
  // and the hub's clock "ms"), and their texts.
  std::vector<Json::Value> ReceivedEvents(const std::string& command);
  std::vector<std::string> Received(const std::string& command);
  size_t Count(const std::string& kind);
  // Waits (up to ms) until the predicate holds; it is re-checked on every new event.
  bool WaitFor(const std::function<bool()>& predicate, int ms = 20000);
  bool WaitForCount(const std::string& kind, size_t count, int ms = 20000);

 private:
  TempDir dir_;
  std::string failure_;
  std::unique_ptr<NodeService> service_;
  int relay_port_ = 0;
};

// The other end of a relayed channel, played by a test: joins the relay on 127.0.0.1 as node
// `own` toward `peer` for the channel, then makes TLS in the role the relay answers (node
// context of `own` as the server). Null when the join or TLS failed or no answer came in 20 s; status receives the
// relay's answer.
tarvik::IO::Transport::Ptr JoinRelay(int relay_port, const std::string& own, const std::string& peer,
                                     const std::string& chid, uint16_t* status = nullptr);

// Points the hub client of this process at the stand-in: a settings home of its own
// (VN_CONFIG_HOME, set before the settings are first used) with "server_host" localhost,
// "hub_port" and, when withCa, "tls_ca_file" naming the stand-in's CA.
void ConfigureHubClient(const RelayHub& hub, const TempDir& home, bool withCa = true);

}  // namespace vn::test
