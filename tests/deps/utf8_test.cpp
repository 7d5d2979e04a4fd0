// The UTF-8 helper on well-formed and broken text: what it accepts, decodes and repairs.
#include <gtest/gtest.h>

#include "deps/utf8/Utf8.h"

using namespace vn::utf8;

namespace {

// One row of the table: an input, whether it is well-formed, and the text expected from each
// repair mode. In rows marked valid both repaired columns equal the input.
struct Case {
  const char* name;
  std::string_view bytes;
  bool valid;
  std::string_view eachByte;          // Repaired(bytes, Repair::EachByte)
  std::string_view withContinuation;  // Repaired(bytes, Repair::WithContinuation)
};

// The UTF-8 form of U+FFFD as a literal, so that neighbouring literals join with it: "a" R R is an
// a and two marks.
#define R "\xEF\xBF\xBD"
// The columns differ where continuation bytes follow a bad one: E0 9F BF gives three marks byte by
// byte but one with its continuations, while F5 FF gives two either way, since FF is no
// continuation. The NUL row needs its explicit length 3, as a view made from a plain literal would
// end at the NUL.
const Case kCases[] = {
    {"empty", "", true, "", ""},
    {"ascii with NUL", std::string_view("a\0b", 3), true, std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
    {"two three four bytes", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80",
     "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"edges U+80 U+7FF U+800 U+FFFF U+10000 U+10FFFF", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
     true, "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
     "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    {"overlong two bytes", "a\xC0\xAF", false, "a" R R, "a" R},
    {"overlong three bytes", "\xE0\x9F\xBF", false, R R R, R},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", false, R R R R, R},
    {"surrogate", "\xED\xA0\x80x", false, R R R "x", R "x"},
    {"past U+10FFFF", "\xF4\x90\x80\x80", false, R R R R, R},
    {"lead F5 and FF", "\xF5\xFF", false, R R, R R},
    {"lone continuations", "\x80\xBFz", false, R R "z", R "z"},
    {"truncated at end", "ok\xE2\x82", false, "ok" R R, "ok" R},
    {"lead then ascii", "\xE2(\xC3\xBC", false, R "(\xC3\xBC", R "(\xC3\xBC"},
};
#undef R

TEST(Utf8, ChecksAndRepairsEachCase) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValid(c.bytes), c.valid);
    EXPECT_EQ(Repaired(c.bytes, Repair::EachByte), c.eachByte);
    EXPECT_EQ(Repaired(c.bytes, Repair::WithContinuation), c.withContinuation);
    // Repaired text is well-formed, and repairing it again changes nothing.
    EXPECT_TRUE(IsValid(Repaired(c.bytes)));
    // Uses the default mode; a mark is itself valid UTF-8, so a second pass must leave it alone.
    EXPECT_EQ(Repaired(Repaired(c.bytes)), Repaired(c.bytes));
  }
}

TEST(Utf8, DecodesTheFirstSequenceOnly) {
  // Length 0 means nothing was decoded, for empty and broken input alike, so a loop that advances
  // by length must handle it or it would never move on.
  EXPECT_EQ(Decode("").length, 0u);
  EXPECT_EQ(Decode("A\xC3\xBC").length, 1u);
  const auto euro = Decode("\xE2\x82\xAC rest");
  EXPECT_EQ(euro.length, 3u);
  // E2 82 AC carries the bits 2, 02 and 2C: 0x2000 + 0x80 + 0x2C = 0x20AC.
  EXPECT_EQ(euro.codePoint, U'\u20AC');
  const auto smile = Decode("\xF0\x9F\x98\x80");
  EXPECT_EQ(smile.length, 4u);
  EXPECT_EQ(smile.codePoint, U'\U0001F600');
  EXPECT_EQ(Decode("\xC2\x9F").codePoint, char32_t{0x9F});  // C1 controls decode; callers judge them
  EXPECT_EQ(Decode("\xF0\x9F\x98").length, 0u);             // truncated
  EXPECT_EQ(Decode("\xED\xBF\xBF").length, 0u);             // surrogate
}

}  // namespace
