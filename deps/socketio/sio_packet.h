#pragma once
// Engine.IO 4 and Socket.IO 5 packets in text form, as a WebSocket transport carries them.
// Pure functions, any thread. Decoders never throw and bound what they accept: a packet
// that does not decode is reported with a reason and dropped by the caller.
#include <cstdint>
#include <string>
#include <string_view>

#include "deps/socketio/sio_message.h"

namespace sio::packet {

// Engine.IO packet types ('0'..'6' on the wire).
enum class engine_type { open = 0, close = 1, ping = 2, pong = 3, message = 4, upgrade = 5, noop = 6 };

struct engine_packet {
  engine_type type = engine_type::noop;
  std::string_view data;  // the rest of the text after the type digit
};
bool decode_engine(std::string_view text, engine_packet& out, std::string& error);

// The handshake of an "open" packet.
struct open_info {
  std::string sid;
  int64_t ping_interval = 25000;  // ms
  int64_t ping_timeout = 20000;   // ms
  int64_t max_payload = 1000000;
};
bool decode_open(std::string_view data, open_info& out, std::string& error);

// Socket.IO packet types ('0'..'6' after the Engine.IO "4").
enum class socket_type { connect = 0, disconnect = 1, event = 2, ack = 3, connect_error = 4, binary_event = 5, binary_ack = 6 };

struct socket_packet {
  socket_type type = socket_type::event;
  int attachments = 0;   // binary kinds: how many binary frames follow (they are dropped)
  std::string nsp = "/";
  bool has_id = false;
  uint64_t id = 0;
  message::ptr data;     // the JSON payload, absent when the packet has none
  // event kinds: the event name and its first argument (a null message when there is none;
  // binary placeholders read as null)
  std::string name;
  message::ptr arg;
};
// Decodes the text after the Engine.IO "4". Events must carry a JSON array whose first
// element is a text.
bool decode_socket(std::string_view text, socket_packet& out, std::string& error);

// "42" + ["name",arg] for the default namespace; arg may be empty (no argument).
std::string encode_event(const std::string& name, const message::ptr& arg);

}  // namespace sio::packet
