// Messages known by name: a name gives its own type of the variant, and nothing else.
#include <gtest/gtest.h>

#include "hubmodule/shared/common/Core/NamedVariant.h"

namespace {

struct Ping { static constexpr std::string_view kName = "ping"; };
struct Pong { static constexpr std::string_view kName = "pong"; };
struct Bye { static constexpr std::string_view kName = "bye"; };
using Message = std::variant<Ping, Pong, Bye>;
// Carries the same name as Ping, so a variant holding both fails the uniqueness check below.
struct Twin { static constexpr std::string_view kName = "ping"; };

}  // namespace

TEST(NamedVariant, NameGivesItsOwnTypeAndUnknownNamesNone) {
  // The names follow the order of the alternatives, which is checked while compiling.
  static_assert(tarvik::Core::VariantNames<Message>() == std::array<std::string_view, 3>{"ping", "pong", "bye"});
  static_assert(tarvik::Core::NamesAreUnique<Message>());
  static_assert(!tarvik::Core::NamesAreUnique<std::variant<Ping, Pong, Twin>>());
  for (std::string_view name : tarvik::Core::VariantNames<Message>()) {
    const auto m = tarvik::Core::VariantNamed<Message>(name);
    ASSERT_TRUE(m.has_value()) << name;
    EXPECT_EQ(tarvik::Core::NameOf(*m), name);
  }
  // Bye is the third alternative, so its index is 2.
  EXPECT_EQ(tarvik::Core::VariantNamed<Message>("bye")->index(), 2u);
  // Near misses: empty, wrong case, a prefix, one letter too many, and "bye" with a trailing zero
  // byte counted in its length, which a comparison stopping at the zero would accept.
  for (std::string_view unknown : {std::string_view(), std::string_view("Ping"), std::string_view("pin"),
                                   std::string_view("pingg"), std::string_view("bye\0", 4)})
    EXPECT_FALSE(tarvik::Core::VariantNamed<Message>(unknown).has_value()) << unknown;
}
