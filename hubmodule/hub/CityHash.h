#pragma once
// CityHash64 (version 1.1) of a byte string: a fast, well-mixed 64-bit hash. Not a
// cryptographic hash: it names this machine in transaction ids, nothing more. Any thread.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelmark::vn2::hubmodule {

uint64_t CityHash64(const char* data, size_t length);
inline uint64_t CityHash64(std::string_view text) { return CityHash64(text.data(), text.size()); }

}  // namespace kelmark::vn2::hubmodule
