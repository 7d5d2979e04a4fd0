#pragma once
// JSON as the hub and the chat server speak it: compact text with the members of every
// object in byte order of their keys, UTF-8 written as is, and readers that never throw
// on input of an unexpected kind. Every function may be called from any thread.
#include <json/value.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kelmark::vn2::hubmodule::json {

// Valid UTF-8 in which every invalid or truncated sequence of the input is replaced by
// U+FFFD, so a text frame built from it is never refused by the peer.
std::string ValidUtf8(std::string_view text);

// The compact form (no spaces, no trailing line feed); texts are made valid UTF-8 first.
std::string Write(const Json::Value& value);

// Parses one whole JSON text (nothing but white space may follow). False, with a short
// reason in error, for malformed text, nesting deeper than kMaxDepth or trailing bytes.
constexpr int kMaxDepth = 256;
bool Parse(std::string_view text, Json::Value& out, std::string* error = nullptr);

// Readers by kind. On a value that is not an object, or a member of another kind, each
// returns its default.
const Json::Value* Member(const Json::Value& object, const char* key);  // nullptr when absent
std::string Text(const Json::Value& object, const char* key, const std::string& def = std::string());
bool IsText(const Json::Value& object, const char* key);
// The member as a signed 64-bit integer when it is an integral number in range.
bool Int(const Json::Value& object, const char* key, int64_t& out);
// A scalar as text (texts as they are, numbers and flags in JSON form); false for null,
// arrays and objects.
bool ScalarText(const Json::Value& value, std::string& out);
// true, or a non-zero number; anything else false.
bool Truthy(const Json::Value& value);

}  // namespace kelmark::vn2::hubmodule::json
