#include "app/InstanceMessage.h"

namespace vn::app {

bool IsValidUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    size_t extra;
    uint32_t cp, min;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if ((b & 0xE0) == 0xC0) {
      extra = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + extra >= bytes.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

InstanceMessageReader::State InstanceMessageReader::feed(std::string_view bytes) {
  if (state_ != State::NeedMore) {
    if (!bytes.empty()) state_ = State::Invalid;  // one message per connection
    return state_;
  }
  buffer_.append(bytes);
  if (buffer_.size() < 4) return state_;
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data());
  uint32_t length = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  if (length > kMaxMessage || buffer_.size() > 4 + size_t{length}) return state_ = State::Invalid;
  if (buffer_.size() < 4 + size_t{length}) return state_;
  text_ = buffer_.substr(4);
  buffer_.clear();
  if (!IsValidUtf8(text_) || text_.find('\0') != std::string::npos) return state_ = State::Invalid;
  return state_ = State::Complete;
}

std::string InstanceMessageReader::Encode(const std::string& text) {
  uint32_t n = static_cast<uint32_t>(text.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + text;
}

}  // namespace vn::app
