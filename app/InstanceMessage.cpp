/*
 * Collects the bytes of one connection until a whole length-prefixed message has come, and builds
 * such messages for sending. feed takes pieces of any size; Complete lasts until further bytes
 * arrive, which turn it to Invalid, and Invalid is final.
 */
#include "app/InstanceMessage.h"

#include "deps/utf8/Utf8.h"

namespace vn::app {

InstanceMessageReader::State InstanceMessageReader::feed(std::string_view bytes) {
  if (state_ != State::NeedMore) {
    if (!bytes.empty()) state_ = State::Invalid;  // one message per connection
    return state_;
  }
  buffer_.append(bytes);
  if (buffer_.size() < 4) return state_;
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data());
  uint32_t length = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  // The length is judged as soon as four bytes are in, so an oversized message is refused without
  // waiting for its text; 8192 passes, 8193 does not.
  if (length > kMaxMessage || buffer_.size() > 4 + size_t{length}) return state_ = State::Invalid;
  if (buffer_.size() < 4 + size_t{length}) return state_;
  text_ = buffer_.substr(4);
  buffer_.clear();
  if (!vn::utf8::IsValid(text_) || text_.find('\0') != std::string::npos) return state_ = State::Invalid;
  return state_ = State::Complete;
}

std::string InstanceMessageReader::Encode(const std::string& text) {
  uint32_t n = static_cast<uint32_t>(text.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + text;
}

}  // namespace vn::app
