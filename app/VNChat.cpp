/*
 * Turns chat records into timeline rows. Live records and history both pass through
 * updateMessageFromJson, which checks the common keys, has makeItem choose the row type by the
 * record's kind, and then replaces the row with the same id or appends the new one, after a day
 * separator where the local day changes. The timeline is absent, not just empty, until something
 * is fed or added, and clearing makes it absent again. The greeting is kept apart and takes its
 * time from early records.
 */
#include "app/VNChat.h"

#include <cmath>
#include <cstdlib>

#include "app/Localizer.h"
#include "app/SessionInfo.h"
#include "hubmodule/hub/JsonText.h"

namespace hjson = kelmark::vn2::hubmodule::json;

namespace {

// One clock shared by all chats, returned by reference so that setClock can replace it in place.
std::function<int64_t()>& Clock() {
  static std::function<int64_t()> now = [] { return static_cast<int64_t>(::time(nullptr)); };
  return now;
}

std::optional<std::string> Text(const Json::Value& record, const char* key) {
  if (!hjson::IsText(record, key)) return std::nullopt;
  return record[key].asString();
}

// A node id (or user id) as the records give it: a text as it is, an integral number as
// its decimal text, anything else absent.
std::optional<std::string> IdText(const Json::Value& record, const char* key) {
  // Unsigned is tried first so that values above the signed 64-bit range still convert; negative
  // numbers fall to the signed branch. 7 gives "7", -3 gives "-3", and 7.5 is absent.
  const Json::Value* v = hjson::Member(record, key);
  if (!v) return std::nullopt;
  if (v->isString()) return v->asString();
  if (v->isUInt64()) return std::to_string(v->asUInt64());
  if (v->isInt64()) return std::to_string(v->asInt64());
  return std::nullopt;
}

// "ts": seconds since 1970 as a number or numeric text, read as a 32-bit integer. Values
// outside 0 .. 2^31-1 count as absent: a row with such a time has no sensible day.
std::optional<int64_t> Timestamp(const Json::Value& record) {
  const Json::Value* v = hjson::Member(record, "ts");
  if (!v) return std::nullopt;
  double d;
  if (v->isIntegral() || v->isDouble()) {
    d = v->asDouble();
  } else if (v->isString()) {
    const std::string s = v->asString();
    char* end = nullptr;
    errno = 0;
    // Parsing stops at the first character that is no digit, so "1700000000.9" gives 1700000000
    // and "12abc" gives 12; text with no leading number is absent.
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (end == s.c_str() || errno == ERANGE) return std::nullopt;
    d = static_cast<double>(n);
  } else {
    return std::nullopt;
  }
  // The range is checked before the cast, since converting an out-of-range or non-finite double to
  // an integer is undefined. A fraction is cut off: 12.9 becomes 12.
  if (!std::isfinite(d) || d < 0 || d > 2147483647.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

// The "msg" member of a record read as a JSON object (depth-limited); null otherwise.
Json::Value Payload(const Json::Value& record) {
  Json::Value out;
  auto text = Text(record, "msg");
  if (!text || !hjson::Parse(*text, out) || !out.isObject()) return Json::Value(Json::nullValue);
  return out;
}

bool SameDay(const std::tm& a, int y, int m, int d) { return a.tm_year == y && a.tm_mon == m && a.tm_mday == d; }

}  // namespace

void VNChat::setClock(std::function<int64_t()> now) {
  // An empty function restores the system clock; stored as it is, it would throw at the next call.
  Clock() = now ? std::move(now) : [] { return static_cast<int64_t>(::time(nullptr)); };
}

bool VNChat::quickMode() const {
  auto context = context_.lock();
  return context && context->quickMode();
}

// The text is chosen by the mode at the first call and then kept: a later change of mode does not
// alter a greeting already made.
std::shared_ptr<VNChatItemMessage> VNChat::greeting() {
  if (!greeting_) {
    greeting_ = std::make_shared<VNChatItemMessage>(
        "-0", std::string("0"), std::nullopt, static_cast<uint64_t>(Clock()()),
        Localizer::localizedStringForKey(quickMode() ? "IDS_CHAT_WELCOME_MESSAGE_QC" : "IDS_CHAT_WELCOME_MESSAGE"),
        std::nullopt);
    greeting_->context = context_;
  }
  return greeting_;
}

// Returns null to drop a record. The message kinds need both client and msg; kinds that concern a
// node need its id in the JSON payload inside msg.
VNChatItemPtr VNChat::makeItem(const Json::Value& record, const std::string& msgId, const std::string& author,
                               uint64_t ts, const std::string& kind, const std::optional<std::string>& nid) {
  auto client = Text(record, "client");
  auto msg = Text(record, "msg");
  if (kind == "bot" || kind == "demo_msg" || kind == "msg") {
    if (!client || !msg) return nullptr;
    if (kind == "bot") return std::make_shared<VNChatItemBotMessage>(msgId, client, author, ts, msg, nid);
    std::string text = *msg;
    if (kind == "demo_msg") {
      // Three code words stand for localized demo lines; any other demo text is shown as it came.
      if (text == "hello") text = Localizer::localizedStringForKey("IDS_DEMOCLIENT_HELLO");
      else if (text == "help") text = Localizer::localizedStringForKey("IDS_DEMOCLIENT_HELP");
      else if (text == "thanks") text = Localizer::localizedStringForKey("IDS_DEMOCLIENT_THANKS");
    }
    return std::make_shared<VNChatItemMessage>(msgId, client, author, ts, text, nid);
  }
  auto withNode = [&](const char* key) -> std::pair<Json::Value, std::optional<std::string>> {
    Json::Value payload = Payload(record);
    return {payload, IdText(payload, key)};
  };
  // The numbers are the request's stage as the row types take it: 0 asked, 1 granted, 2 denied.
  // Thus "ra_denied" makes a request row of type 2.
  static const std::pair<const char*, int32_t> requests[] = {{"ra_request", 0}, {"ra_granted", 1}, {"ra_denied", 2}};
  static const std::pair<const char*, int32_t> roots[] = {{"root_request", 0}, {"root_granted", 1}, {"root_denied", 2}};
  if (kind == "instruction") {
    auto [payload, node] = withNode("nid");
    if (!node) return nullptr;
    return std::make_shared<VNChatItemInstruction>(msgId, client, author, ts, node, hjson::Text(payload, "permit"));
  }
  if (kind == "permit") {
    auto [payload, node] = withNode("nid");
    if (!node) return nullptr;
    return std::make_shared<VNChatItemPermit>(msgId, author, ts, *node, hjson::Text(payload, "permit"));
  }
  for (const auto& [name, type] : requests) {
    if (kind != name) continue;
    auto [payload, node] = withNode("nid");
    if (!node) return nullptr;
    return std::make_shared<VNChatItemRequest>(msgId, IdText(payload, "req").value_or(""), author, ts, *node, type);
  }
  if (kind == "rc_connect" || kind == "rc_disconnect") {
    auto [payload, peer] = withNode("operator_nid");
    // Every operator's connection notices may arrive here; one makes a row when it names this
    // program's own node.
    if (!peer || *peer != VNSessionInfo::Get()->OwnNodeId()) return nullptr;
    return std::make_shared<VNChatItemConnection>(msgId, kind, nid.value_or(""), *peer, ts);
  }
  for (const auto& [name, type] : roots) {
    if (kind != name) continue;
    auto [payload, node] = withNode("nid");
    if (!node) return nullptr;
    return std::make_shared<VNChatItemRootRequest>(msgId, client.value_or(""), author, ts, *node, type);
  }
  if (kind == "session_start" || kind == "session_stop") return std::make_shared<VNChatItemSessionStatus>(msgId, kind, ts);
  if (kind == "service") return std::make_shared<VNChatItemInfo>(msgId, msg.value_or(""), ts);
  // An unknown kind still gets a row, with the kind's name as its text, so a new kind of record
  // shows up instead of vanishing.
  return std::make_shared<VNChatItemInfo>(msgId, kind, ts);
}

VNChatItemPtr VNChat::updateMessageFromJson(const Json::Value& record) {
  // Zero is no valid day of the month, so the first row of a timeline started here gets a day
  // separator, even on the same day as rows cleared before.
  if (!timeline_) {
    timeline_.emplace();
    lastYear_ = lastMonth_ = lastDay_ = 0;
  }
  auto msgId = Text(record, "msg_id");
  auto author = Text(record, "author");
  auto kind = Text(record, "kind");
  auto ts = Timestamp(record);
  auto nid = IdText(record, "nid");
  uint64_t when = static_cast<uint64_t>(ts.value_or(0));
  // Runs before the key check: while the timeline is empty, even a record that makes no row passes
  // its time to the greeting.
  if (timeline_->empty() && when != 0) greeting()->update(std::nullopt, std::nullopt, when, std::nullopt, std::nullopt);
  if (!msgId || !author || !ts || !kind) return nullptr;

  // Set before the row is made, so a denial with an unreadable payload still counts.
  if (*kind == "ra_denied" && quickMode()) reqDenied_ = true;
  // A start directly after a stop is a restart and gets a separator with the current time, not the
  // record's. This relies on the stop marker being the last row.
  if (*kind == "session_start" && !timeline_->empty()) {
    auto last = std::dynamic_pointer_cast<VNChatItemSessionStatus>(timeline_->back());
    if (last && last->message == "session_stop")
      timeline_->push_back(std::make_shared<VNChatItemDate>(static_cast<uint64_t>(Clock()())));
  }
  VNChatItemPtr item = makeItem(record, *msgId, *author, when, *kind, nid);
  if (!item) return nullptr;
  item->context = context_;

  // A changed record keeps its row's position and returns before the day check, so it adds no
  // separator even when its time differs.
  for (auto& row : *timeline_) {
    if (row->itemId() == msgId) {
      row = item;
      return item;
    }
  }
  std::tm local{};
  time_t t = static_cast<time_t>(when);
  // Compares with the day of the last separator made here, in local time: rows at 23:59 and 00:01
  // get one between them, two rows at noon do not. If the time cannot be converted, the row goes
  // in without one.
  if (localtime_r(&t, &local) && !SameDay(local, lastYear_, lastMonth_, lastDay_)) {
    timeline_->push_back(std::make_shared<VNChatItemDate>(when));
    lastYear_ = local.tm_year;
    lastMonth_ = local.tm_mon;
    lastDay_ = local.tm_mday;
  }
  timeline_->push_back(item);
  return item;
}

void VNChat::setHistory(const Json::Value& records) {
  if (!records.isArray()) return;
  for (const Json::Value& record : records) {
    auto kind = Text(record, "kind");
    if (kind && (*kind == "session_start" || *kind == "session_stop")) {
      // Each marker opens a clean slate, so after the loop the flag reflects denials that follow
      // the last marker. This is why the records must come oldest first.
      if (quickMode()) reqDenied_ = false;
      continue;
    }
    updateMessageFromJson(record);
  }
}

void VNChat::clearMessages() { timeline_.reset(); }

// A day separator above the removed row stays, even if that was the day's last row.
void VNChat::deleteMessage(const std::string& msgId) {
  if (!timeline_) return;
  for (auto it = timeline_->begin(); it != timeline_->end(); ++it) {
    auto m = std::dynamic_pointer_cast<VNChatItemMessage>(*it);
    if (m && m->msgId == msgId) {
      timeline_->erase(it);
      return;
    }
  }
}

// Session markers stay in the timeline because updateMessageFromJson looks for a stop marker at
// its end; they are filtered out only in this copy.
std::vector<VNChatItemPtr> VNChat::messages() const {
  std::vector<VNChatItemPtr> out;
  if (!timeline_) return out;
  for (const auto& row : *timeline_)
    if (!std::dynamic_pointer_cast<VNChatItemSessionStatus>(row)) out.push_back(row);
  return out;
}

std::shared_ptr<VNChatItemMessage> VNChat::message(const std::string& msgId) const {
  if (!timeline_) return nullptr;
  for (const auto& row : *timeline_) {
    auto m = std::dynamic_pointer_cast<VNChatItemMessage>(row);
    if (m && m->msgId == msgId) return m;
  }
  return nullptr;
}

// Appends as is: no day separator, no search for a row with the same id, and the item's context is
// left to the caller.
void VNChat::addMessage(VNChatItemPtr item) {
  if (!item) return;
  if (!timeline_) timeline_.emplace();
  timeline_->push_back(std::move(item));
}

void VNChat::loadHistoryFromFile(const std::string&) {
  // A timeline with rows is left alone. Otherwise feeding the record creates the timeline, even
  // when no row comes of it.
  if (timeline_ && !timeline_->empty()) return;
  if (auto record = greeting()->json()) updateMessageFromJson(*record);
}
