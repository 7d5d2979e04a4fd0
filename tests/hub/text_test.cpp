// CityHash64 and the JSON text helpers shared by the hub and chat clients.
#include <gtest/gtest.h>

#include "hubmodule/hub/CityHash.h"
#include "hubmodule/hub/JsonText.h"

namespace json = kelmark::vn2::hubmodule::json;
using kelmark::vn2::hubmodule::CityHash64;

// The results are compared with literals, so a change in the hash's output for either input fails
// here.
TEST(CityHash, MatchesPinnedValues) {
  EXPECT_EQ(CityHash64(""), 11160318154034397263ULL);
  EXPECT_EQ(CityHash64("hello"), 13009744463427800296ULL);
}

// Members are added in a different order from the one expected. In byte order "Z" (0x5A) comes
// before "_" (0x5F), "_" before the longer "_t", and both before lower-case letters.
TEST(JsonText, WritesCompactWithKeysInByteOrder) {
  Json::Value v(Json::objectValue);
  v["key"] = "k";
  v["_t"] = "t";
  v["_"] = "c";
  v["Z"] = 1;
  v["list"] = Json::Value(Json::arrayValue);
  v["list"].append(true);
  // A default-constructed Json::Value is null and keeps its place in the array.
  v["list"].append(Json::Value());
  v["nested"]["b"] = 2;
  v["nested"]["a"] = -3;
  EXPECT_EQ(json::Write(v), R"({"Z":1,"_":"c","_t":"t","key":"k","list":[true,null],"nested":{"a":-3,"b":2}})");
}

// In the broken cases each rejected byte gives one U+FFFD: two for the overlong pair, three for
// the surrogate.
TEST(JsonText, WritesUtf8AsIsAndRepairsInvalidSequences) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},                      // stray byte
      {"\xC3", "\xEF\xBF\xBD"},                          // cut sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) {
    Json::Value v(Json::objectValue);
    v["t"] = c.in;
    EXPECT_EQ(json::Write(v), "{\"t\":\"" + c.out + "\"}") << c.in;
  }
  // Member names go through the same repair as string values.
  Json::Value keyed(Json::objectValue);
  keyed["k\xFF"] = 1;
  EXPECT_EQ(json::Write(keyed), "{\"k\xEF\xBF\xBD\":1}");
}

TEST(JsonText, ParseRefusesWhatIsNotOneJsonText) {
  Json::Value v;
  std::string err;
  EXPECT_TRUE(json::Parse(R"( {"a":[1,2]} )", v));
  for (const std::string bad : {"", "not json", "{\"a\":1} x", "{\"a\":", "[1,]", "{'a':1}"})
    EXPECT_FALSE(json::Parse(bad, v, &err)) << bad;
  // The brackets are balanced, so depth is the only ground for refusal. One level above kMaxDepth
  // is refused and one level below is accepted.
  const std::string deep = std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']');
  EXPECT_FALSE(json::Parse(deep, v, &err));
  const std::string ok = std::string(json::kMaxDepth - 1, '[') + std::string(json::kMaxDepth - 1, ']');
  EXPECT_TRUE(json::Parse(ok, v));
}

TEST(JsonText, ReadersAnswerDefaultsForOtherKinds) {
  Json::Value v;
  ASSERT_TRUE(json::Parse(R"({"s":"x","i":7,"big":1e30,"neg":-2,"o":{},"a":[1],"n":null,"b":true})", v));
  EXPECT_EQ(json::Text(v, "s"), "x");
  // Text does not convert: the number 7, true and null all give the caller's default, just as a
  // missing member does.
  for (const char* k : {"i", "o", "a", "n", "b", "missing"}) EXPECT_EQ(json::Text(v, k, "d"), "d") << k;
  int64_t i = 0;
  EXPECT_TRUE(json::Int(v, "i", i));
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(json::Int(v, "neg", i));
  // 1e30 is a number but lies outside the int64_t range, so Int refuses it.
  for (const char* k : {"s", "big", "o", "a", "n", "missing"}) EXPECT_FALSE(json::Int(v, k, i)) << k;
  // Readers on a value that is not an object.
  for (const char* text : {"[1]", "\"s\"", "3", "null"}) {
    Json::Value other;
    ASSERT_TRUE(json::Parse(text, other));
    EXPECT_EQ(json::Text(other, "s"), "");
    // JsonCpp's own lookup by key accepts only objects and null, so Member has to check the kind
    // first.
    EXPECT_EQ(json::Member(other, "s"), nullptr);
  }
  std::string s;
  EXPECT_FALSE(json::ScalarText(v["o"], s));
  // ScalarText does turn a number into text, where Text gave the default for the same member.
  EXPECT_TRUE(json::ScalarText(v["i"], s));
  EXPECT_EQ(s, "7");
  EXPECT_TRUE(json::Truthy(v["b"]));
  EXPECT_FALSE(json::Truthy(v["s"]));
}
