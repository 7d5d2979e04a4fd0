/*
 * Builds byte vectors from readable literals and prints them back as spaced hex, so tests can
 * spell a message field by field and compare it as text.
 */
#pragma once
// Byte strings for wire tests: H("03 00 ff") from hexadecimal pairs, S("text") from
// characters, Z(n) zeros; concatenated with +.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vn::test {

using Bytes = std::vector<uint8_t>;

inline Bytes H(const std::string& hex) {
  Bytes out;
  std::string digits;
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  // Only hex digits were kept, so spacing is free: "0100 02" gives 01 00 02. A leftover odd digit
  // is dropped.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}
inline Bytes S(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline Bytes Z(size_t n) { return Bytes(n, 0); }
// Bytes is an alias of a std type, so argument-dependent lookup does not find this operator; code
// outside vn::test needs a using-declaration.
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline std::string Hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", b[i]);
    if (i) s += ' ';
    s += buf;
  }
  return s;
}

}  // namespace vn::test
