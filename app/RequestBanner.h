#pragma once
// The remote-control request banner (operators waiting for an answer) and the
// remote-control strip (operators allowed or connected), decided from the chat session's
// operator states of this computer's node, and the grant, deny and revoke actions.
//
// Threads: the main thread only.
#include <QString>

#include <cstdint>
#include <set>
#include <string>

namespace vn::app {

// Remote-control states of an operator on a node.
inline constexpr int32_t kRcPending = 1;
inline constexpr int32_t kRcAllowed = 2;
inline constexpr int32_t kRcConnected = 3;

struct NodeOperators {
  std::set<std::string> pending, allowed, connected;
};

enum class StripStyle { Hidden, Granted, Connected };

struct StripLook {
  uint32_t background;       // 0xRRGGBB, strip and disconnect button
  const char* icon;
  const char* descriptionKey;
  const char* disconnectTooltipKey;
};
StripLook LookOf(StripStyle style);  // style must not be Hidden

struct ReqViewState {
  bool banner = false;
  QString message, allowTitle, denyTitle;  // titles with "&" marking the Alt mnemonic
  std::set<std::string> shownOperators;    // the pending operators the banner asks about
  StripStyle strip = StripStyle::Hidden;
};

// chatActive: the chat of the shown client is "ready" or "rc". Without an active chat
// neither banner nor strip shows.
ReqViewState DecideReqView(bool chatActive, const NodeOperators& operators);

// Where the answers go: the chat session and the hub.
class AccessTarget {
 public:
  virtual ~AccessTarget() = default;
  virtual std::set<std::string> operatorsInState(int32_t state) = 0;
  virtual void grant(const std::string& operatorId) = 0;
  virtual void deny(const std::string& operatorId) = 0;
  virtual void disconnectAll() = 0;
};

// Grant or deny answers the operators the banner showed that are still pending; one who
// asked after the banner was drawn waits for the next banner.
void GrantShown(AccessTarget& target, const std::set<std::string>& shown);
void DenyShown(AccessTarget& target, const std::set<std::string>& shown);
// Denies every pending, then allowed, then connected operator, then ends every channel.
void RevokeRemoteAccess(AccessTarget& target);

}  // namespace vn::app
