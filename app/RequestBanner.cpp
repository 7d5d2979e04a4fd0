/*
 * Turns the operator sets of a node into what the banner and the strip show, and carries the
 * user's answer back to an AccessTarget. DecideReqView records which pending operators the banner
 * covers; that set comes back as the "shown" argument of GrantShown or DenyShown.
 * RevokeRemoteAccess needs no such set and works from the target's current states.
 */
#include "app/RequestBanner.h"

#include "app/Localizer.h"

namespace vn::app {

StripLook LookOf(StripStyle style) {
  if (style == StripStyle::Connected)
    return {0xE3F7F6, "rc_connected", "IDS_RC_STATUS_CONNECTED", "IDS_RC_BUTTON_DISCONNECT_TOOLTIP"};
  return {0xF5F7F8, "rc_granted", "IDS_RC_STATUS_GRANTED", "IDS_RC_BUTTON_REVOKE_TOOLTIP"};
}

// Banner and strip are decided separately: two pending and one allowed operator give the multi
// texts with 2 and the Granted strip. Connected outranks allowed.
ReqViewState DecideReqView(bool chatActive, const NodeOperators& operators) {
  ReqViewState state;
  if (!chatActive) return state;
  const size_t n = operators.pending.size();
  if (n == 1) {
    state.banner = true;
    state.message = Localizer::text("IDS_RCRQ_TEXT");
    state.allowTitle = Localizer::text("IDS_RCRQ_BUTTON_ALLOW");
    state.denyTitle = Localizer::text("IDS_RCRQ_BUTTON_DENY");
  } else if (n > 1) {
    auto multi = [n](const char* key) {
      return QString::fromStdString(VNFormatInt(Localizer::localizedStringForKey(key), static_cast<long long>(n)));
    };
    state.banner = true;
    state.message = multi("IDS_RCRQ_TEXT_MULTI");
    state.allowTitle = multi("IDS_RCRQ_BUTTON_ALLOW_MULTI");
    state.denyTitle = multi("IDS_RCRQ_BUTTON_DENY_MULTI");
  }
  if (state.banner) state.shownOperators = operators.pending;
  if (!operators.connected.empty())
    state.strip = StripStyle::Connected;
  else if (!operators.allowed.empty())
    state.strip = StripStyle::Granted;
  return state;
}

namespace {
// Asks for the pending set afresh and answers its overlap with the shown one: shown {a, b} and
// pending {b, c} answers b alone. The loop walks a returned copy, so an answer may change the
// target's states.
template <typename Answer>
void AnswerShown(AccessTarget& target, const std::set<std::string>& shown, Answer answer) {
  for (const auto& id : target.operatorsInState(kRcPending))
    if (shown.count(id)) answer(id);
}
}  // namespace

void GrantShown(AccessTarget& target, const std::set<std::string>& shown) {
  AnswerShown(target, shown, [&](const std::string& id) { target.grant(id); });
}

void DenyShown(AccessTarget& target, const std::set<std::string>& shown) {
  AnswerShown(target, shown, [&](const std::string& id) { target.deny(id); });
}

void RevokeRemoteAccess(AccessTarget& target) {
  // Each state is queried when its turn comes, so an operator who has meanwhile moved from pending
  // to allowed is still found.
  for (int32_t state : {kRcPending, kRcAllowed, kRcConnected})
    for (const auto& id : target.operatorsInState(state)) target.deny(id);
  target.disconnectAll();
}

}  // namespace vn::app
