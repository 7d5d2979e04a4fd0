#pragma once
// The records the chat session keeps and hands to the UI, and the readers it uses on
// objects from the chat server. Readers never throw: a member of another kind, or an
// integer outside the signed 32-bit range where an id or a 32-bit value is read, gives the
// kind's empty value. Pure functions, any thread.
#include <json/value.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "deps/socketio/sio_message.h"

namespace kelmark::vn2::chat {

struct ChatUserRecord {
  std::string user_id;
  std::string name;  // HTML-unescaped
};

struct ChatDisplay {
  int32_t id = 0;
  std::string name;
  int32_t width = 0;
  int32_t height = 0;
};

// Remote-control state of an operator on a node (and the node's own "rc_status").
enum RcState : int32_t { kNotRequested = 0, kPending = 1, kAllowed = 2, kRc = 3, kNoAccess = 4, kWithdrawn = 5 };
// "pending", "allowed", "rc", "no_access"; anything else kNotRequested.
int32_t RcStateOf(const std::string& text);

// Administrator rights of a node: 0 not reported, 1 may be requested, 2 requested, 3 granted.
struct ChatNodeRecord {
  std::string node_id;
  std::string owner;
  std::string name;
  std::string ver, os, vnum;
  std::map<int32_t, ChatDisplay> displays;
  std::map<std::string, int32_t> operator_states;
  std::map<std::string, int64_t> operator_counters;
  uint8_t permissions = 0;  // bit 0 view, bit 1 control
  int32_t rc_status = kNotRequested;
  bool online = false;
  int32_t root_state = 0;
};

// ---- readers of a received object's members ----
const sio::message::ptr* Member(const sio::sio_map_t& m, const char* key);
bool IsInt(const sio::sio_map_t& m, const char* key);
bool IsText(const sio::sio_map_t& m, const char* key);
bool IsBool(const sio::sio_map_t& m, const char* key);
bool IsObject(const sio::sio_map_t& m, const char* key);
int64_t IntOf(const sio::sio_map_t& m, const char* key);  // 0 unless an integer
int32_t Int32Of(const sio::sio_map_t& m, const char* key);  // 0 unless a 32-bit integer
// The decimal text of a 32-bit integer member; "0" otherwise.
std::string IdText(const sio::sio_map_t& m, const char* key);
std::string TextOf(const sio::sio_map_t& m, const char* key);
// The members of a message that is an object; an empty map for anything else.
const sio::sio_map_t& MapOf(const sio::message::ptr& m);

// An id text as the integer the wire carries: a 32-bit decimal, else 0.
int32_t IdValue(const std::string& id);
sio::message::ptr IdMessage(const std::string& id);

// A chat message id: an integer member as its decimal text (whatever its size), a text
// member as it is, "" for anything else. The text names the message's row; whether it may
// go back to the server is MessageIdValue's decision.
std::string MessageIdText(const sio::sio_map_t& m, const char* key);
// A message id text as the server's ids go on the wire: plain decimal digits naming 0 ..
// 2^32-1. Anything else (a sign, a fraction, other characters, a larger value) is no id.
std::optional<uint32_t> MessageIdValue(const std::string& id);

// Replaces "&#039;", "&amp;", "&gt;", "&lt;", "&quot;", entity by entity in this order.
std::string HtmlUnescape(std::string text);

// The chat message record of a message ("client", "author", "msg", "msg_id", "kind",
// "ts", "nid"); "msg_id" as MessageIdText gives it.
Json::Value MakeMessageRecord(const sio::message::ptr& message, const std::string& client_id);

// "req" and "nid" of the JSON text in a message's "msg", each as text. False when "msg" is
// not a JSON object text (deep nesting included).
bool ParseRequestInfo(const sio::message::ptr& message, std::string& request, std::string& node_id);

// The object as the chat log shows it: "msg" written as "..." in every object whose "type"
// is missing, not a text, empty or "msg", and every "token" and "auth" (the login and
// operator tokens) as "***". Compact JSON.
std::string LogText(const sio::message::ptr& message);

// Cuts a chat text into the pieces "send_msg" carries: at most five of at most 4096 bytes,
// 20480 bytes in all, each ending on a UTF-8 character boundary.
std::vector<std::string> CutMessage(const std::string& text);

}  // namespace kelmark::vn2::chat
