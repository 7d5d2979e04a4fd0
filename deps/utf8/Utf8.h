#pragma once
// Well-formed UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing past
// U+10FFFF, no truncated sequence. Pure functions, callable from any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace vn::utf8 {

// The well-formed sequence at the start of some bytes: its length (1-4) and code point;
// length 0 when none starts there (or there are no bytes).
struct Sequence {
  size_t length = 0;
  char32_t codePoint = 0;
};
Sequence Decode(std::string_view bytes);

// True when all the bytes are well-formed UTF-8.
bool IsValid(std::string_view bytes);

// How Repaired marks what is not well-formed with U+FFFD.
enum class Repair {
  EachByte,          // one mark for each byte that starts no well-formed sequence
  WithContinuation,  // one mark for such a byte and the continuation bytes that follow it
};

// The bytes with what is not well-formed replaced by U+FFFD.
std::string Repaired(std::string_view bytes, Repair how = Repair::EachByte);

}  // namespace vn::utf8
