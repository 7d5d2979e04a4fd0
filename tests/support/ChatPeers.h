#pragma once
// The stand-in relay hub and the stand-in chat server together, with the hub client
// configured for both (settings under a temporary home, "chat_port", one CA file): what a
// chat session needs to log in for real. Tokens map login tokens to node ids.
//
// Threads: the test's own thread. Ownership: the peers live as long as this object.
#include <map>
#include <memory>
#include <string>

#include "tests/support/ChatServer.h"
#include "tests/support/RelayHub.h"
#include "tests/support/TempDir.h"

namespace vn::test {

struct ChatPeers {
  // False (with the reason in failure) when a stand-in did not start.
  bool Start(const std::map<std::string, std::string>& tokens);
  // What this machine lacks to run the stand-ins ("" when nothing).
  static std::string Unavailable();

  TempDir home;
  std::string failure;
  std::unique_ptr<RelayHub> hub;
  std::unique_ptr<ChatServer> chat;
};

}  // namespace vn::test
