/*
 * Moves fixed-width integers to and from a buffer one byte at a time, so neither the machine's
 * byte order nor alignment matters; no helper checks bounds, so the caller must ensure the whole
 * field fits.
 */
#pragma once
// Little-endian field access for the rdc message builders and readers (internal).
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelmark::rdc::protocol::wire {

inline void Put8(uint8_t* p, size_t at, uint32_t v) { p[at] = static_cast<uint8_t>(v); }
inline void Put16(uint8_t* p, size_t at, uint32_t v) {
  p[at] = static_cast<uint8_t>(v);
  p[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// 64-bit quantities travel as two 32-bit words, the high word first.
inline void Put64Split(uint8_t* p, size_t at, uint64_t v) {
  // 0x0000000100000002 becomes the bytes 01 00 00 00 02 00 00 00; Get64Split relies on this word
  // order.
  Put32(p, at, static_cast<uint32_t>(v >> 32));
  Put32(p, at + 4, static_cast<uint32_t>(v));
}

inline uint8_t Get8(const uint8_t* p, size_t at) { return p[at]; }
inline uint16_t Get16(const uint8_t* p, size_t at) { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); }
inline uint32_t Get32(const uint8_t* p, size_t at) {
  // Widened before the shift: a byte of 0x80 or more, promoted to int, would reach the sign bit
  // when shifted by 24.
  return static_cast<uint32_t>(p[at]) | (static_cast<uint32_t>(p[at + 1]) << 8) |
         (static_cast<uint32_t>(p[at + 2]) << 16) | (static_cast<uint32_t>(p[at + 3]) << 24);
}
inline uint64_t Get64Split(const uint8_t* p, size_t at) {
  return (static_cast<uint64_t>(Get32(p, at)) << 32) | Get32(p, at + 4);
}

}  // namespace kelmark::rdc::protocol::wire
