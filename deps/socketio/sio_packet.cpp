/*
 * Takes apart the text packets of Engine.IO and Socket.IO and builds outgoing events.
 * decode_engine splits off the leading type digit; the rest is JSON for decode_open or a nested
 * packet for decode_socket, which goes through its optional parts from left to right. The decoders
 * keep no state between calls and report failure by returning false with a reason.
 */
#include "deps/socketio/sio_packet.h"

#include "deps/socketio/sio_json.h"

namespace sio::packet {
namespace {

// Binary attachments are not kept: a placeholder {"_placeholder":true,"num":N} reads as null.
message::ptr DropPlaceholders(const message::ptr& m) {
  if (!m) return m;
  if (m->get_flag() == message::flag_object) {
    const auto& map = m->get_map();
    auto it = map.find("_placeholder");
    // Members are read without a null check: the tree comes from parse_json, which stores a
    // message for each value, even for null.
    if (it != map.end() && it->second->get_flag() == message::flag_boolean && it->second->get_bool())
      return null_message::create();
    // Containers are rebuilt, not edited, so the parsed tree stays as it was; other values are
    // shared with it.
    auto out = std::make_shared<object_message>();
    for (const auto& [k, v] : map) out->get_map()[k] = DropPlaceholders(v);
    return out;
  }
  if (m->get_flag() == message::flag_array) {
    auto out = std::make_shared<array_message>();
    for (const auto& v : m->get_vector()) out->push(DropPlaceholders(v));
    return out;
  }
  return m;
}

// Takes the leading digits off s: "51-[" gives 51 and leaves "-[". No digit, or more than
// max_digits, is a failure; the limit also keeps out from overflowing.
bool Digits(std::string_view& s, uint64_t& out, size_t max_digits) {
  size_t n = 0;
  out = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
    if (n == max_digits) return false;
    out = out * 10 + static_cast<uint64_t>(s[n] - '0');
    ++n;
  }
  s.remove_prefix(n);
  return n > 0;
}

}  // namespace

bool decode_engine(std::string_view text, engine_packet& out, std::string& error) {
  if (text.empty()) {
    error = "empty packet";
    return false;
  }
  const char t = text[0];
  if (t < '0' || t > '6') {
    error = "unknown packet type";
    return false;
  }
  out.type = static_cast<engine_type>(t - '0');
  out.data = text.substr(1);
  return true;
}

bool decode_open(std::string_view data, open_info& out, std::string& error) {
  auto v = parse_json(data, &error);
  if (!v || v->get_flag() != message::flag_object) {
    // For malformed text parse_json has already given the reason; well-formed JSON of another kind
    // needs one here.
    if (error.empty()) error = "open data is not an object";
    return false;
  }
  const auto& m = v->get_map();
  auto num = [&](const char* key, int64_t& dst) {
    auto it = m.find(key);
    if (it == m.end()) return;
    if (it->second->get_flag() == message::flag_integer || it->second->get_flag() == message::flag_double) {
      // The range is tested on the double, before the cast, which is undefined for a value too
      // large. A missing, non-numeric or out-of-range value leaves dst as it was.
      const double d = it->second->get_double();
      // A peer's timer values are bounded: 1 ms to 10 minutes.
      if (d >= 1 && d <= 600000) dst = static_cast<int64_t>(d);
    }
  };
  if (auto it = m.find("sid"); it != m.end()) out.sid = it->second->get_string();
  num("pingInterval", out.ping_interval);
  num("pingTimeout", out.ping_timeout);
  if (auto it = m.find("maxPayload"); it != m.end() && it->second->get_flag() == message::flag_integer &&
                                      it->second->get_int() > 0)
    out.max_payload = it->second->get_int();
  return true;
}

// For example, 51-/chat,12["a",{"_placeholder":true,"num":0}] gives one attachment, namespace
// /chat, id 12, name a and a null argument.
bool decode_socket(std::string_view s, socket_packet& out, std::string& error) {
  // Clears what an earlier packet left, since absent parts are not assigned below.
  out = socket_packet();
  if (s.empty() || s[0] < '0' || s[0] > '6') {
    error = "unknown socket packet type";
    return false;
  }
  out.type = static_cast<socket_type>(s[0] - '0');
  s.remove_prefix(1);
  if (out.type == socket_type::binary_event || out.type == socket_type::binary_ack) {
    uint64_t n = 0;
    if (!Digits(s, n, 6) || s.empty() || s[0] != '-') {
      error = "bad attachment count";
      return false;
    }
    s.remove_prefix(1);
    out.attachments = static_cast<int>(n);
  }
  if (!s.empty() && s[0] == '/') {
    const size_t comma = s.find(',');
    // Without a comma the namespace is the whole rest, as in 0/chat.
    if (comma == std::string_view::npos) {
      out.nsp = std::string(s);
      s = {};
    } else {
      out.nsp = std::string(s.substr(0, comma));
      s.remove_prefix(comma + 1);
    }
  }
  // A digit here is taken as an id, not as JSON. Fifteen digits fit 64 bits.
  if (!s.empty() && s[0] >= '0' && s[0] <= '9') {
    if (!Digits(s, out.id, 15)) {
      error = "bad ack id";
      return false;
    }
    out.has_id = true;
  }
  if (!s.empty()) {
    out.data = parse_json(s, &error);
    if (!out.data) return false;
  }
  const bool is_event = out.type == socket_type::event || out.type == socket_type::binary_event;
  if (is_event) {
    if (!out.data || out.data->get_flag() != message::flag_array || out.data->get_vector().empty() ||
        out.data->get_vector()[0]->get_flag() != message::flag_string) {
      error = "event without a name";
      return false;
    }
    if (out.type == socket_type::binary_event) out.data = DropPlaceholders(out.data);
    // Bound after the replacement above, which may free the array that out.data held before.
    const auto& items = out.data->get_vector();
    out.name = items[0]->get_string();
    // Further arguments are dropped.
    out.arg = items.size() > 1 ? items[1] : null_message::create();
  }
  return true;
}

// 4 marks an Engine.IO message and 2 a Socket.IO event; no namespace follows, which means the
// default one. A null pointer gives 42["a"], a null message 42["a",null].
std::string encode_event(const std::string& name, const message::ptr& arg) {
  auto list = std::make_shared<array_message>();
  list->push(string_message::create(name));
  if (arg) list->push(arg);
  return "42" + write_json(list);
}

}  // namespace sio::packet
