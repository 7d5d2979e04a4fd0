// Feeds one WebSocket text message from the chat server to the Socket.IO client's decoders:
// the Engine.IO packet, its open handshake or the Socket.IO packet inside, down to the
// message tree. What decodes must write back as JSON that parses again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "deps/socketio/sio_json.h"
#include "deps/socketio/sio_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  sio::packet::engine_packet e;
  if (sio::packet::decode_engine(text, e, error)) {
    if (e.type == sio::packet::engine_type::open) {
      sio::packet::open_info info;
      sio::packet::decode_open(e.data, info, error);
    } else if (e.type == sio::packet::engine_type::message) {
      sio::packet::socket_packet p;
      if (sio::packet::decode_socket(e.data, p, error) && p.data) {
        const std::string once = sio::write_json(p.data);
        auto again = sio::parse_json(once);
        if (!again || sio::write_json(again) != once) std::abort();
      }
    }
  }
  if (auto v = sio::parse_json(text)) {
    const std::string once = sio::write_json(v);
    auto again = sio::parse_json(once);
    if (!again || sio::write_json(again) != once) std::abort();
  }
  return 0;
}
