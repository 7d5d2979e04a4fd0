#pragma once
// The message a later start of the program sends to the running one: a 4-byte big-endian
// length followed by that many bytes of UTF-8 text (no NUL), at most 8 KiB; one message
// per connection. Pure C++, callable from any thread; one reader per connection.
#include <cstdint>
#include <string>
#include <string_view>

namespace vn::app {

// Reads one message from the bytes of a connection as they arrive.
class InstanceMessageReader {
 public:
  static constexpr uint32_t kMaxMessage = 8 * 1024;
  enum class State { NeedMore, Complete, Invalid };

  State feed(std::string_view bytes);
  State state() const { return state_; }
  // The text, once Complete.
  const std::string& text() const { return text_; }

  static std::string Encode(const std::string& text);

 private:
  State state_ = State::NeedMore;
  std::string buffer_;
  std::string text_;
};

}  // namespace vn::app
