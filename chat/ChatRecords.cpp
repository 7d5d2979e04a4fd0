/*
 * Reads members out of chat server messages and turns them into ids, message records, log text and
 * outgoing pieces. The typed readers share one path: Member finds the entry, the kind is tested,
 * and only then is the value taken, so a missing or mistyped member ends as 0 or an empty text.
 * MakeMessageRecord and ParseRequestInfo are built on those readers. LogText walks a whole message
 * and hides texts and tokens on the way.
 */
#include "chat/ChatRecords.h"

#include <charconv>
#include <limits>

#include "hubmodule/hub/JsonText.h"
#include "hubmodule/shared/common/Core/LogMask.h"

namespace kelmark::vn2::chat {

namespace hjson = kelmark::vn2::hubmodule::json;

// kWithdrawn never comes from here: no text maps to it, and ChatState::ApplyOperatorStatuses
// derives it from the earlier state.
int32_t RcStateOf(const std::string& text) {
  if (text == "pending") return kPending;
  if (text == "allowed") return kAllowed;
  if (text == "rc") return kRc;
  if (text == "no_access") return kNoAccess;
  return kNotRequested;
}

// An entry holding a null pointer counts as missing, so callers may dereference a non-null result
// twice. The pointer aims into the map and lasts only as long as the entry.
const sio::message::ptr* Member(const sio::sio_map_t& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() || !it->second ? nullptr : &it->second;
}

namespace {
bool Is(const sio::sio_map_t& m, const char* key, sio::message::flag f) {
  const auto* v = Member(m, key);
  return v && (*v)->get_flag() == f;
}
bool Fits32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}
}  // namespace

bool IsInt(const sio::sio_map_t& m, const char* key) { return Is(m, key, sio::message::flag_integer); }
bool IsText(const sio::sio_map_t& m, const char* key) { return Is(m, key, sio::message::flag_string); }
bool IsBool(const sio::sio_map_t& m, const char* key) { return Is(m, key, sio::message::flag_boolean); }
bool IsObject(const sio::sio_map_t& m, const char* key) { return Is(m, key, sio::message::flag_object); }

int64_t IntOf(const sio::sio_map_t& m, const char* key) { return IsInt(m, key) ? (*Member(m, key))->get_int() : 0; }

int32_t Int32Of(const sio::sio_map_t& m, const char* key) {
  const int64_t v = IntOf(m, key);
  // Out of range gives 0 instead of a narrowed value: 4294967297 would be cut to 1 and pass for
  // another id.
  return Fits32(v) ? static_cast<int32_t>(v) : 0;
}

std::string IdText(const sio::sio_map_t& m, const char* key) { return std::to_string(Int32Of(m, key)); }

std::string TextOf(const sio::sio_map_t& m, const char* key) {
  return IsText(m, key) ? (*Member(m, key))->get_string() : std::string();
}

// The result refers into the message, or to one static empty map, so the caller must keep the
// message alive while using it.
const sio::sio_map_t& MapOf(const sio::message::ptr& m) {
  static const sio::sio_map_t empty;
  return m && m->get_flag() == sio::message::flag_object ? m->get_map() : empty;
}

int32_t IdValue(const std::string& id) {
  int32_t v = 0;
  auto r = std::from_chars(id.data(), id.data() + id.size(), v);
  // The whole text must be consumed: "12a" and "" give 0, as does a value past 32 bits, while "-5"
  // gives -5.
  return r.ec == std::errc() && r.ptr == id.data() + id.size() ? v : 0;
}

sio::message::ptr IdMessage(const std::string& id) { return sio::int_message::create(IdValue(id)); }

std::string MessageIdText(const sio::sio_map_t& m, const char* key) {
  if (IsInt(m, key)) return std::to_string((*Member(m, key))->get_int());
  return TextOf(m, key);
}

std::optional<uint32_t> MessageIdValue(const std::string& id) {
  // from_chars would take a leading "-"; only digits name an id.
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  uint32_t v = 0;
  auto r = std::from_chars(id.data(), id.data() + id.size(), v);
  // 4294967295 still fits; 4294967296 is reported as out of range and gives no id.
  if (r.ec != std::errc() || r.ptr != id.data() + id.size()) return std::nullopt;
  return v;
}

std::string HtmlUnescape(std::string text) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&#039;", "'"}, {"&amp;", "&"}, {"&gt;", ">"}, {"&lt;", "<"}, {"&quot;", "\""}};
  // The order shapes the result: "&amp;lt;" becomes "&lt;" in the second pass and "<" in the
  // fourth, while "&amp;#039;" stops at "&#039;" because that entity's pass is over.
  for (const auto& [entity, ch] : kEntities) {
    const std::string e = entity;
    size_t pos = 0;
    while ((pos = text.find(e, pos)) != std::string::npos) {
      text.replace(pos, e.size(), ch);
      // Each replacement is one character; stepping past it keeps the same pass from reading it
      // again.
      pos += 1;
    }
  }
  return text;
}

Json::Value MakeMessageRecord(const sio::message::ptr& message, const std::string& client_id) {
  const auto& m = MapOf(message);
  Json::Value r(Json::objectValue);
  r["client"] = client_id;
  r["author"] = IdText(m, "author_id");
  r["msg"] = HtmlUnescape(TextOf(m, "msg"));
  r["msg_id"] = MessageIdText(m, "msg_id");
  r["kind"] = TextOf(m, "type");
  r["ts"] = Int32Of(m, "ts");
  if (IsInt(m, "nid")) r["nid"] = Int32Of(m, "nid");
  else if (IsText(m, "nid")) r["nid"] = TextOf(m, "nid");
  return r;
}

bool ParseRequestInfo(const sio::message::ptr& message, std::string& request, std::string& node_id) {
  // Cleared first, so a false return leaves both empty. True does not promise values: a key that
  // is missing leaves its text empty.
  request.clear();
  node_id.clear();
  Json::Value v;
  try {
    if (!hjson::Parse(TextOf(MapOf(message), "msg"), v) || !v.isObject()) return false;
  } catch (...) {
    return false;
  }
  auto text = [&](const char* key) {
    std::string out;
    if (const Json::Value* e = hjson::Member(v, key)) hjson::ScalarText(*e, out);
    return out;
  };
  request = text("req");
  node_id = text("nid");
  return true;
}

namespace {

Json::Value ToLogJson(const sio::message::ptr& m, int depth) {
  if (!m || depth > 100) return Json::Value();
  switch (m->get_flag()) {
    case sio::message::flag_integer: return Json::Value(static_cast<Json::Int64>(m->get_int()));
    case sio::message::flag_double: return Json::Value(m->get_double());
    // A link may carry a login token (the customer's link does).
    case sio::message::flag_string: return Json::Value(tarvik::Core::MaskToken(m->get_string()));
    case sio::message::flag_boolean: return Json::Value(m->get_bool());
    case sio::message::flag_null: return Json::Value();
    case sio::message::flag_array: {
      Json::Value a(Json::arrayValue);
      for (const auto& e : m->get_vector()) a.append(ToLogJson(e, depth + 1));
      return a;
    }
    case sio::message::flag_object: {
      const auto& map = m->get_map();
      const auto* type = Member(map, "type");
      const bool chat_text = !type || (*type)->get_flag() != sio::message::flag_string ||
                             (*type)->get_string().empty() || (*type)->get_string() == "msg";
      Json::Value o(Json::objectValue);
      for (const auto& [k, v] : map) {
        // Matched by key before the value is looked at, so a token is hidden whatever its kind.
        // The "msg" rule is decided anew for each nested object from its own "type".
        if (k == "token" || k == "auth") o[k] = "***";
        else if (k == "msg" && chat_text) o[k] = "...";
        else o[k] = ToLogJson(v, depth + 1);
      }
      return o;
    }
  }
  return Json::Value();
}

}  // namespace

std::string LogText(const sio::message::ptr& message) { return hjson::Write(ToLogJson(message, 0)); }

std::vector<std::string> CutMessage(const std::string& text) {
  constexpr size_t kPiece = 4096, kTotal = 20480, kPieces = 5;
  auto boundary = [&](size_t end, size_t start) {
    // Back off to the first byte of a character when end falls inside one.
    size_t e = end;
    while (e > start && e < text.size() && (static_cast<unsigned char>(text[e]) & 0xC0) == 0x80) --e;
    return e > start ? e : end;  // a run of stray continuation bytes is cut where it falls
  };
  std::vector<std::string> pieces;
  const size_t limit = boundary(std::min(text.size(), kTotal), 0);
  size_t start = 0;
  // Every pass moves start forward, since boundary never returns start for a later end. Backing
  // off can shorten pieces: with 3-byte characters each holds 4095 bytes, so five carry 20475 and
  // the piece count ends the loop before limit, 20478.
  while (start < limit && pieces.size() < kPieces) {
    const size_t end = boundary(std::min(limit, start + kPiece), start);
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

}  // namespace kelmark::vn2::chat
