#pragma once
// Picking the messages of one kind out of a stream read into variants (the host's or the
// viewer's messages).
#include <cstddef>
#include <variant>
#include <vector>

namespace vn::test {

// The messages of kind T, in order.
template <typename T, typename Message>
std::vector<T> OfKind(const std::vector<Message>& all) {
  std::vector<T> out;
  for (auto& m : all)
    if (auto* p = std::get_if<T>(&m)) out.push_back(*p);
  return out;
}

// How many messages are of kind T.
template <typename T, typename Message>
size_t CountOfKind(const std::vector<Message>& all) {
  size_t n = 0;
  for (auto& m : all) n += std::holds_alternative<T>(m) ? 1 : 0;
  return n;
}

}  // namespace vn::test
