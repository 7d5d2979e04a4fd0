#pragma once
// Chat items the chat view tests build: messages of one fixed time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/VNChatItems.h"

namespace vn::test {

inline constexpr uint64_t kT = 1700000000;

// A message of the customer's chat ("5") with that id, author and text.
inline std::shared_ptr<VNChatItemMessage> Msg(const std::string& id, const std::string& author,
                                              const std::string& text = "hi") {
  return std::make_shared<VNChatItemMessage>(id, std::string("5"), author, kT, text, std::nullopt);
}

}  // namespace vn::test
