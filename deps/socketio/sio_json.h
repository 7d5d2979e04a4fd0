#pragma once
// JSON text to and from the message tree, as Engine.IO text packets carry it. Both
// functions are pure and may be called from any thread.
#include <string>
#include <string_view>

#include "deps/socketio/sio_message.h"

namespace sio {

// Deepest nesting of arrays and objects accepted from a peer.
constexpr int kMaxJsonDepth = 64;

// Parses one whole JSON text (white space around it allowed). Integers that fit a signed
// 64-bit integer become integers, other numbers doubles. Duplicate member names: the last
// wins. Empty pointer, with a short reason in error, for malformed text, nesting deeper
// than kMaxJsonDepth or bytes after the value. Never throws.
message::ptr parse_json(std::string_view text, std::string* error = nullptr);

// The compact form: members in name order, texts made valid UTF-8 (each invalid sequence
// becomes U+FFFD), control characters escaped, non-finite doubles as null. A null pointer
// writes null.
std::string write_json(const message::ptr& value);

}  // namespace sio
