/*
 * Gives the chat rows their texts, images, clipboard forms and JSON records. Rows keep raw fields
 * and look up names, nodes and modes when read, through the weak context and VNSessionInfo, so a
 * text can change without the row being touched. Information rows build on the virtual info(),
 * which the displayed and clipboard texts wrap. Message rows cache their rich text in
 * displayedMessage instead, and render() must run after message changes. JSON forms start from
 * BaseRecord.
 */
#include "app/VNChatItems.h"

#include <QDateTime>
#include <QLocale>

#include <cctype>
#include <climits>
#include <cstdlib>

#include "app/Localizer.h"
#include "app/SessionInfo.h"
#include "app/VNChatContext.h"
#include "hubmodule/hub/JsonText.h"
#include "platform/bundle/Bundle.h"

namespace hjson = kelmark::vn2::hubmodule::json;

namespace {

std::string L(const char* key) { return Localizer::localizedStringForKey(key); }
std::string OwnUserId() { return VNSessionInfo::Get()->UserId(); }
std::string OwnNodeId() { return VNSessionInfo::Get()->OwnNodeId(); }
QDateTime Local(uint64_t ts) {
  // The cap of INT64_MAX / 1000 seconds keeps the time within 64 bits once Qt turns it into
  // milliseconds, and the cast lossless.
  return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::min<uint64_t>(ts, INT64_MAX / 1000)));
}

// The base of every record: id, time, author and client where given.
Json::Value BaseRecord(const std::string& msgId, uint64_t ts, const std::string& author, const std::string& client,
                       const std::optional<std::string>& kind) {
  Json::Value r(Json::objectValue);
  r["msg_id"] = msgId;
  r["ts"] = Json::Value::UInt64(ts);
  // An empty author or client leaves its key out, and a row without a kind, such as a request of
  // unknown type, gets no "kind".
  if (!author.empty()) r["author"] = author;
  if (!client.empty()) r["client"] = client;
  if (kind) r["kind"] = *kind;
  return r;
}

// Gives null for a type outside 0 to 2 or one the caller passed null for, so callers must test the
// result before using it.
const char* ByType(int32_t type, const char* t0, const char* t1, const char* t2) {
  switch (type) {
    case 0: return t0;
    case 1: return t1;
    case 2: return t2;
    default: return nullptr;
  }
}

}  // namespace

std::string VNTimeText(uint64_t timestamp) {
  return QLocale().toString(Local(timestamp).time(), QLocale::ShortFormat).toStdString();
}

std::string VNDateText(uint64_t timestamp) {
  return QLocale().toString(Local(timestamp).date(), QLocale::ShortFormat).toStdString();
}

QImage VNImageNamed(const std::string& name) {
  if (name.empty()) return {};
  return QImage(QString::fromStdString(":/images/" + name + ".png"));
}

int32_t VNIntValue(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t v = 0;
  for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
    v = v * 10 + (text[i] - '0');
    // The cap is one above INT32_MAX so that "-2147483648" still reaches INT32_MIN after negation,
    // while the same digits unsigned give 2147483647. Capping in the loop keeps v * 10 from
    // overflowing however many digits follow.
    if (v > int64_t(INT32_MAX) + 1) v = int64_t(INT32_MAX) + 1;  // clamp, keep reading digits
  }
  if (negative) v = -v;
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

std::string VNChatUserInfo::colorForUserId(const std::string& userId) {
  static const char* const palette[] = {"Yellow", "Orange", "Red", "Violet", "Blue", "Teal", "Green", "Gray"};
  int64_t v = VNIntValue(userId);
  // The remainder comes before the magnitude, so the index stays within 0 to 7: "13" gives 5,
  // "Teal"; "-9" gives -1, then 1, "Orange".
  return palette[std::llabs(v % 8)];
}

bool VNChatItem::quickMode() const {
  // The locked pointer keeps the model alive until the call returns, even if its owner drops it
  // meanwhile. demoMode() and userInfo() work alike.
  auto c = context.lock();
  return c && c->quickMode();
}

bool VNChatItem::demoMode() const {
  auto c = context.lock();
  return c && c->demoMode();
}

std::shared_ptr<VNChatUserInfo> VNChatItem::userInfo(const std::string& userId) const {
  auto c = context.lock();
  return c ? c->userInfo(userId) : nullptr;
}

// ---- Information rows ----

VNChatItemInfo::VNChatItemInfo(std::string msgId, std::string message, uint64_t timestamp)
    : msgId(std::move(msgId)), message(std::move(message)), timestamp(timestamp) {}

// Messages other than the two session markers are shown as they are. Subclasses override this, and
// displayedInfo(), textForClipboard() and messageBody() follow by virtual call.
std::optional<std::string> VNChatItemInfo::info() const {
  if (message == "session_start") return L("IDS_CHAT_SESSION_START");
  if (message == "session_stop") return L("IDS_CHAT_SESSION_END");
  return message;
}

std::string VNChatItemInfo::displayedInfo() const {
  auto text = info();
  if (!text) return {};
  return *text + " \u2022\u00A0" + VNTimeText(timestamp);
}

std::optional<std::string> VNChatItemInfo::textForClipboard() const {
  auto text = info();
  if (!text) return std::nullopt;
  return "<INFO> " + VNTimeText(timestamp) + ": " + *text;
}

std::optional<std::string> VNChatItemSessionStatus::info() const {
  // An endReason outside 0 to 2 still yields the sentence, with "{reason}" replaced by nothing.
  // Starts and ordinary sessions use the base texts.
  if (quickMode() && message == "session_stop") {
    const char* reason = ByType(endReason, "IDS_CHAT_QC_REASON_ENDED", "IDS_CHAT_QC_REASON_DENIED", "IDS_CHAT_QC_REASON_REVOKED");
    return VNReplace(L("IDS_CHAT_QC_END"), "{reason}", reason ? L(reason) : std::string());
  }
  return VNChatItemInfo::info();
}

VNChatItemRequest::VNChatItemRequest(std::string msgId, std::string reqId, std::string author, uint64_t timestamp,
                                     std::string node, int32_t type)
    : VNChatItemInfo(std::move(msgId), "", timestamp),
      author(std::move(author)),
      type(type),
      reqId(std::move(reqId)),
      node(std::move(node)) {}

std::optional<std::string> VNChatItemRequest::info() const {
  // Tested first, so the demo texts win whoever asked. They have no placeholders filled, and type
  // 2 has no text, which makes displayedInfo() empty.
  if (demoMode()) {
    const char* key = ByType(type, "IDS_CHAT_RCRQ_DEMO", "IDS_CHAT_RCRQ_DEMO_ALLOWED", nullptr);
    if (!key) return std::nullopt;
    return L(key);
  }
  std::string text;
  // Here reqId is the operator who asked and author fills "{client}", unlike
  // VNChatItemRootRequest, where author is the operator. "{operator}" is filled only when someone
  // else asked; a denial uses the same key either way.
  if (reqId == OwnUserId()) {
    const char* key = ByType(type, "IDS_CHAT_RCRQ_OP", "IDS_CHAT_RCRQ_OP_ALLOWED", "IDS_CHAT_RCRQ_OP_DENIED");
    if (!key) return std::nullopt;
    text = L(key);
  } else {
    const char* key = ByType(type, "IDS_CHAT_RCRQ_OP2", "IDS_CHAT_RCRQ_OP2_ALLOWED", "IDS_CHAT_RCRQ_OP_DENIED");
    if (!key) return std::nullopt;
    text = VNReplace(L(key), "{operator}", VNUserName(reqId));
  }
  text = VNReplace(text, "{client}", VNUserName(author));
  return VNReplace(text, "{node}", VNNodeName(node));
}

bool VNChatItemRequest::local() const { return node == OwnNodeId(); }

std::optional<std::string> VNChatItemRequest::jsonKind() const {
  const char* kind = ByType(type, "ra_request", "ra_granted", "ra_denied");
  return kind ? std::optional<std::string>(kind) : std::nullopt;
}

std::optional<Json::Value> VNChatItemRequest::json() const {
  Json::Value r = BaseRecord(msgId, timestamp, author, {}, jsonKind());
  Json::Value msg(Json::objectValue);
  msg["req"] = reqId;
  msg["nid"] = node;
  // "msg" gets the inner object as hjson::Write renders it, not as a nested object; the permit,
  // root request and instruction records do the same.
  r["msg"] = hjson::Write(msg);
  return r;
}

VNChatItemPermit::VNChatItemPermit(std::string msgId, std::string author, uint64_t timestamp, std::string node,
                                   std::string permit)
    : VNChatItemInfo(std::move(msgId), "", timestamp),
      author(std::move(author)),
      permit(std::move(permit)),
      node(std::move(node)) {}

std::optional<std::string> VNChatItemPermit::info() const {
  std::string text = L(permit == "view" ? "IDS_PERMISSION_GRANTED_OPERATOR_VIEW" : "IDS_PERMISSION_GRANTED_OPERATOR_CTRL");
  auto session = VNSessionInfo::Get();
  VNNodeInfo nodeInfo;
  bool nodeKnown = session->NodeInfo(node, nodeInfo);
  std::string client;
  // The client's name falls back from the session's user name to the owner of a known node, then
  // to nothing. The node's name falls back to its id.
  if (!session->UserName(author, client)) client = nodeKnown ? nodeInfo.owner : std::string();
  text = VNReplace(text, "{client}", client);
  return VNReplace(text, "{node}", nodeKnown ? nodeInfo.name : node);
}

std::optional<Json::Value> VNChatItemPermit::json() const {
  Json::Value r = BaseRecord(msgId, timestamp, author, {}, jsonKind());
  Json::Value msg(Json::objectValue);
  msg["permit"] = permit;
  msg["nid"] = node;
  r["msg"] = hjson::Write(msg);
  return r;
}

VNChatItemConnection::VNChatItemConnection(std::string msgId, std::string message, std::string node, std::string peer,
                                           uint64_t timestamp)
    : VNChatItemInfo(std::move(msgId), std::move(message), timestamp), node(std::move(node)), peer(std::move(peer)) {}

std::optional<std::string> VNChatItemConnection::info() const {
  if (message == "rc_connect") return L("IDS_CHAT_RC_CONNECTED");
  if (message == "rc_disconnect") return L("IDS_CHAT_RC_DISCONNECTED");
  return message;
}

bool VNChatItemConnection::local() const { return peer == OwnNodeId(); }

VNChatItemRootRequest::VNChatItemRootRequest(std::string msgId, std::string client, std::string author,
                                             uint64_t timestamp, std::string node, int32_t type)
    : VNChatItemInfo(std::move(msgId), "", timestamp),
      author(std::move(author)),
      type(type),
      node(std::move(node)),
      client(std::move(client)) {}

std::optional<std::string> VNChatItemRootRequest::info() const {
  std::string text;
  // Only an open request (type 0) tells this user's own from another operator's; the answers read
  // the same whoever asked. There are no demo texts here.
  if (type == 2) {
    text = L("IDS_CHAT_ROOT_OP_DENIED");
  } else if (type == 1) {
    text = L("IDS_CHAT_ROOT_OP_ALLOWED");
  } else if (type == 0 && author == OwnUserId()) {
    text = L("IDS_CHAT_ROOT_OP");
  } else if (type == 0) {
    text = VNReplace(L("IDS_CHAT_ROOT_OP2"), "{operator}", VNUserName(author));
  } else {
    return std::nullopt;
  }
  text = VNReplace(text, "{client}", VNUserName(client));
  return VNReplace(text, "{node}", VNNodeName(node));
}

bool VNChatItemRootRequest::local() const { return node == OwnNodeId(); }

std::optional<std::string> VNChatItemRootRequest::jsonKind() const {
  const char* kind = ByType(type, "root_request", "root_granted", "root_denied");
  return kind ? std::optional<std::string>(kind) : std::nullopt;
}

std::optional<Json::Value> VNChatItemRootRequest::json() const {
  Json::Value r = BaseRecord(msgId, timestamp, author, client, jsonKind());
  Json::Value msg(Json::objectValue);
  msg["nid"] = node;
  r["msg"] = hjson::Write(msg);
  return r;
}

// ---- Message rows ----

VNChatItemMessage::VNChatItemMessage(std::string msgId, std::optional<std::string> client,
                                     std::optional<std::string> author, uint64_t timestamp,
                                     std::optional<std::string> message, std::optional<std::string> nid)
    : msgId(std::move(msgId)) {
  // update() may call render(), and during construction that reaches this class's displayMessage()
  // even when a subclass is being built. Subclasses with their own rendering must therefore call
  // render() again.
  update(client, author, timestamp, message, nid);
}

void VNChatItemMessage::update(const std::optional<std::string>& client, const std::optional<std::string>& author,
                               uint64_t timestamp, const std::optional<std::string>& message,
                               const std::optional<std::string>& nid) {
  // A missing value keeps the old one, while a present but empty string overwrites it. Changing
  // client or author alone can flip isMyMessage(), and with it the name and marker.
  if (client) this->client = *client;
  if (author) this->author = *author;
  if (timestamp != 0) this->timestamp = timestamp;
  if (nid) this->nid = *nid;
  if (message) {
    this->message = *message;
    render();
  }
}

VNRichText VNChatItemMessage::displayMessage(const std::string& text) const {
  return VNRichTextFromPlain(QString::fromStdString(text));
}

std::string VNChatItemMessage::displayedAvatarName() const {
  auto info = userInfo(author);
  return "faceChat" + VNChatUserInfo::colorForUserId(info ? info->userId : author);
}

QImage VNChatItemMessage::displayedAvatar() const {
  if (auto info = userInfo(author); info && !info->avatar.isNull()) return info->avatar;
  return VNImageNamed(displayedAvatarName());
}

std::string VNChatItemMessage::displayedName() const {
  // A client reading their own message has author equal to client, so isMyMessage() is false and
  // the row shows the record's name, not "me". An empty name in the record keeps the role label.
  if (isMyMessage() && author == OwnUserId()) return L("IDS_CHAT_AUTHOR_ME");
  std::string name = L(isMyMessage() ? "IDS_CHAT_AUTHOR_OPERATOR" : "IDS_CHAT_AUTHOR_CLIENT");
  if (auto info = userInfo(author); info && !info->name.empty()) name = info->name;
  return name;
}

std::string VNChatItemMessage::overlayImageName() const {
  if (isMyMessage()) return {};
  // std::abs gets only -6 to 6, so even INT32_MIN cannot overflow it. A nid of "9" gives 2 and
  // then "ball3", as does "-9".
  int32_t v = VNIntValue(nid.value_or(""));
  // A negative id is mapped by the magnitude of its remainder.
  int marker = std::abs(v % 7) + 1;
  return "ball" + std::to_string(marker);
}

QImage VNChatItemMessage::overlayImage() const { return VNImageNamed(overlayImageName()); }

bool VNChatItemMessage::overlayIsHidden() const {
  if (isMyMessage() || author.empty()) return true;
  return VNSessionInfo::Get()->UserNodeCount(author) < 2;
}

std::optional<std::string> VNChatItemMessage::textForClipboard() const {
  return "<" + displayedName() + "> " + displayedTimestamp() + ": " + displayed().plain.toStdString();
}

std::optional<std::string> VNChatItemMessage::messageBody() const { return displayed().plain.toStdString(); }

std::optional<Json::Value> VNChatItemMessage::json() const {
  Json::Value r = BaseRecord(msgId, timestamp, author, client, jsonKind());
  // Stores the raw message, not the rendered text. A missing nid becomes an explicit null, while
  // BaseRecord leaves a missing author or client out.
  r["msg"] = message;
  r["nid"] = nid ? Json::Value(*nid) : Json::Value(Json::nullValue);
  return r;
}

VNChatItemBotMessage::VNChatItemBotMessage(std::string msgId, std::optional<std::string> client,
                                           std::optional<std::string> author, uint64_t timestamp,
                                           std::optional<std::string> message, std::optional<std::string> nid)
    : VNChatItemMessage(std::move(msgId), std::move(client), std::move(author), timestamp, std::move(message),
                        std::move(nid)) {
  // The base constructor rendered the text as plain, since virtual calls did not reach this class
  // yet. Without this line codes and tags would show literally.
  render();
}

VNRichText VNChatItemBotMessage::displayMessage(const std::string& text) const {
  static const std::pair<const char*, const char*> codes[] = {
      {"waiting_for_request", "IDS_DEMOBOT_WAITING_FOR_RQ"},
      {"request_granted", "IDS_DEMOBOT_RQ_GRANTED"},
      {"waiting_for_end_session", "IDS_DEMOBOT_WAITING_FOR_END"},
      {"demo_finished", "IDS_DEMOBOT_FINISHED"},
  };
  // A code is replaced only when it is the whole text. Localized texts pass through the same HTML
  // reader as messages, so they may carry its elements too.
  std::string mapped = text;
  for (const auto& [code, key] : codes)
    if (text == code) mapped = L(key);
  return VNRichTextFromBotHtml(mapped);
}

QImage VNChatItemBotMessage::displayedAvatar() const { return VNImageNamed(displayedAvatarName()); }

std::string VNChatItemBotMessage::displayedName() const { return L("IDS_CHAT_AUTHOR_BOT"); }

VNChatItemInstruction::VNChatItemInstruction(std::string msgId, std::optional<std::string> client,
                                             std::optional<std::string> author, uint64_t timestamp,
                                             std::optional<std::string> nid, std::string permissionType)
    : VNChatItemMessage(std::move(msgId), std::move(client), std::move(author), timestamp, std::nullopt, std::move(nid)),
      permissionType(std::move(permissionType)) {
  // The parameter was moved from in the initializer list, so the body must read the member, as
  // view() and this->permissionType do.
  preferenceURL = view() ? "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"
                         : "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  // Made here because the base received no message. "{settings}" stays in the text for displayed()
  // to fill on each read, when the node's system may have become known.
  message = VNReplace(L(view() ? "IDS_INSTRUCTION_MESSAGE_VIEW" : "IDS_INSTRUCTION_MESSAGE_CTRL"), "{permit}",
                      this->permissionType);
  render();
}

bool VNChatItemInstruction::isMonterreyOrOlder() const {
  VNNodeSystem system;
  if (!nid || !VNSessionInfo::Get()->NodeSystem(*nid, system)) return false;
  const std::string& v = system.vnum;
  // At most nine digits keep std::stoi in range; a longer number could throw. "12" gives true,
  // "13" false. Text with a non-digit, an empty version or an unknown node gives false too, which
  // selects the Ventura texts.
  if (v.empty() || v.size() > 9) return false;
  for (char c : v)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  int major = std::stoi(v);
  return major >= 1 && major <= 12;
}

std::string VNChatItemInstruction::displayedInstructionCaptionTooltip() const {
  return nid ? VNNodeName(*nid) : std::string();
}

std::string VNChatItemInstruction::displayedInstructionCaption() const {
  std::string name = displayedInstructionCaptionTooltip();
  return name.empty() ? std::string() : VNReplace(L("IDS_INSTRUCTION_CAPTION"), "{node}", name);
}

std::string VNChatItemInstruction::displayedInstructionFirstStep() const {
  // The wording follows the system of the node in nid, not of the computer that shows the row.
  bool old = isMonterreyOrOlder();
  if (view())
    return L(old ? "IDS_INSTRUCTION_STEP_FIRST_OPERATOR_MONTERREY_VIEW" : "IDS_INSTRUCTION_STEP_FIRST_OPERATOR_VENTURA_VIEW");
  return L(old ? "IDS_INSTRUCTION_STEP_FIRST_OPERATOR_MONTERREY_CTRL" : "IDS_INSTRUCTION_STEP_FIRST_OPERATOR_VENTURA_CTRL");
}

std::string VNChatItemInstruction::displayedInstructionNextStep() const {
  return L(isMonterreyOrOlder() ? "IDS_INSTRUCTION_STEP_NEXT_MONTERREY" : "IDS_INSTRUCTION_STEP_NEXT_VENTURA");
}

std::string VNChatItemInstruction::displayedInstructionLastStep() const {
  bool old = isMonterreyOrOlder();
  if (view()) return L(old ? "IDS_INSTRUCTION_STEP_LAST_MONTERREY_VIEW" : "IDS_INSTRUCTION_STEP_LAST_VENTURA_VIEW");
  return L(old ? "IDS_INSTRUCTION_STEP_LAST_MONTERREY_CTRL" : "IDS_INSTRUCTION_STEP_LAST_VENTURA_CTRL");
}

std::string VNChatItemInstruction::displayedPermission() const {
  return L(view() ? "IDS_INSTRUCTION_LABEL_SCREENRECORDING" : "IDS_INSTRUCTION_LABEL_ACCESSIBILITY");
}

std::string VNChatItemInstruction::displayedAppName() { return platform::bundle::Get().bundleName; }

VNRichText VNChatItemInstruction::displayed() const {
  // Starts from message, as displayedMessage still holds the unfilled "{settings}". Collapsing
  // sets only truncateTail, so the plain text and the clipboard stay complete.
  std::string settings = L(isMonterreyOrOlder() ? "IDS_SYSTEM_SETTINGS_MONTERREY" : "IDS_SYSTEM_SETTINGS_VENTURA");
  VNRichText r = VNRichTextFromPlain(QString::fromStdString(VNReplace(message, "{settings}", settings)));
  r.truncateTail = !expanded;
  return r;
}

void VNChatItemInstruction::setExpanded(bool on) {
  // expanded is stored before the callback, because the observer reads the row's new state from
  // it. Setting the same value again notifies nobody.
  bool changed = on != expanded;
  expanded = on;
  if (changed && onDisplayChanged) onDisplayChanged();
}

std::optional<std::string> VNChatItemInstruction::messageBody() const {
  return displayedInstructionCaption() + "\n" + displayedPermission() + "\n" + displayed().plain.toStdString() + "\n" +
         displayedInstructionFirstStep() + "\n" + displayedInstructionNextStep() + "\n" +
         displayedInstructionLastStep();
}

std::optional<std::string> VNChatItemInstruction::textForClipboard() const {
  // The dereference relies on messageBody() having a value, which this class's override gives in
  // each case.
  return "<INSTRUCTION> " + displayedTimestamp() + ": " + *messageBody();
}

std::optional<Json::Value> VNChatItemInstruction::json() const {
  Json::Value r = BaseRecord(msgId, timestamp, author, client, jsonKind());
  Json::Value msg(Json::objectValue);
  msg["permit"] = permissionType;
  msg["nid"] = nid ? Json::Value(*nid) : Json::Value(Json::nullValue);
  r["msg"] = hjson::Write(msg);
  return r;
}

// ---- Other rows ----

std::optional<std::string> VNChatItemDate::itemId() const {
  // The minus is added as text because timestamp is unsigned: 1700000000 gives "-1700000000". Zero
  // is kept apart so it does not become "-0".
  return timestamp == 0 ? std::string("0") : "-" + std::to_string(timestamp);
}

std::optional<std::string> VNChatItemDate::displayedTimestamp() const {
  // Time 0 means no date here; without this test it would show the epoch's day.
  if (timestamp == 0) return std::nullopt;
  return VNDateText(timestamp);
}

QImage VNChatItemGreeting::displayedAvatar() const {
  if (user && !user->avatar.isNull()) return user->avatar;
  // Without a user there is no number to read, VNIntValue() gives 0 and the face is
  // "faceChatYellowLarge".
  return VNImageNamed("faceChat" + VNChatUserInfo::colorForUserId(user ? user->userId : std::string()) + "Large");
}

std::string VNChatItemGreeting::displayedName() const {
  if (user && !user->company.empty()) return user->company;
  return L("IDS_GREETING_UNKNOWN");
}

std::string VNChatItemGreeting::displayedDescription() const {
  if (user && !user->name.empty()) return L("IDS_OPERATOR_COMPANY_PREFIX") + user->name;
  return L("IDS_GREETING_UNKNOWN");
}
