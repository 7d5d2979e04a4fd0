/*
 * Decodes UTF-8 one sequence at a time. Checking and repairing both walk the text by the length
 * Decode returns. A length of 0 moves nothing forward, so each walker has to stop or step by
 * itself.
 */
#include "deps/utf8/Utf8.h"

namespace vn::utf8 {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

Sequence Decode(std::string_view bytes) {
  if (bytes.empty()) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char c = p[0];
  if (c < 0x80) return {1, c};
  size_t n;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only begin overlong forms, and F5 upwards only values past U+10FFFF, so they
  // are refused here.
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07, min = 0x10000;
  else return {};
  if (bytes.size() < n) return {};
  for (size_t i = 1; i < n; ++i) {
    if (!IsContinuation(p[i])) return {};
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // E0 80 80 gets this far with cp 0, below its min of 0x800, and is refused as overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {n, cp};
}

bool IsValid(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = Decode(bytes.substr(i)).length;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Repaired(std::string_view bytes, Repair how) {
  size_t i = 0;
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  if (i == bytes.size()) return std::string(bytes);
  std::string out(bytes.substr(0, i));
  out.reserve(bytes.size());
  while (i < bytes.size()) {
    const size_t n = Decode(bytes.substr(i)).length;
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    out += kReplacement;
    // Stepping a single byte keeps what follows: E2 82 41 becomes two marks and A, or one mark and
    // A with WithContinuation.
    ++i;
    if (how == Repair::WithContinuation)
      while (i < bytes.size() && IsContinuation(static_cast<unsigned char>(bytes[i]))) ++i;
  }
  return out;
}

}  // namespace vn::utf8
