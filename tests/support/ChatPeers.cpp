/*
 * Starts the relay hub first, then a chat server that serves the hub's certificate folder, and
 * writes the client settings last, so they are reached after both have started.
 */
#include "tests/support/ChatPeers.h"

#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Platform.h"

namespace vn::test {

std::string ChatPeers::Unavailable() {
  const std::string hub = RelayHub::Unavailable();
  return hub.empty() ? ChatServer::Unavailable() : hub;
}

bool ChatPeers::Start(const std::map<std::string, std::string>& tokens) {
  RelayHub::Options o;
  o.tokens = tokens;
  hub = std::make_unique<RelayHub>(o);
  // The comma expression stores the reason and still makes the function return false.
  if (!hub->failure().empty()) return failure = hub->failure(), false;
  ChatServer::Options co;
  co.cert_dir = hub->cert_dir();
  chat = std::make_unique<ChatServer>(co);
  if (!chat->failure().empty()) return failure = chat->failure(), false;
  ConfigureHubClient(*hub, home);
  tarvik::Config::SetString("chat_port", std::to_string(chat->port()), tarvik::Platform::IsRoot());
  return true;
}

}  // namespace vn::test
