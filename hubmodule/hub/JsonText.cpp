/*
 * Turns JSON values into compact text and text back into values, and reads single members without
 * trusting their kind. Writing first scans the whole tree for invalid UTF-8 and makes a repaired
 * copy only when the scan finds some; parsing uses a strict reader. The member readers go through
 * Member, whose null result covers both a value that is not an object and an absent key.
 */
#include "hubmodule/hub/JsonText.h"

#include <json/reader.h>
#include <json/writer.h>

#include <exception>
#include <memory>

#include "deps/utf8/Utf8.h"

namespace kelmark::vn2::hubmodule::json {

namespace {

namespace utf8 = vn::utf8;

bool NeedsRepair(const Json::Value& v) {
  switch (v.type()) {
    case Json::stringValue: {
      const char *b, *e;
      // The begin and end pointers give the true length, so text after an embedded zero byte is
      // checked too.
      v.getString(&b, &e);
      return !utf8::IsValid(std::string_view(b, static_cast<size_t>(e - b)));
    }
    case Json::arrayValue:
    case Json::objectValue:
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (v.isObject()) {
          if (!utf8::IsValid(it.name())) return true;
        }
        if (NeedsRepair(*it)) return true;
      }
      return false;
    default:
      return false;
  }
}

Json::Value Repaired(const Json::Value& v) {
  switch (v.type()) {
    case Json::stringValue: {
      const char *b, *e;
      v.getString(&b, &e);
      return Json::Value(ValidUtf8(std::string_view(b, static_cast<size_t>(e - b))));
    }
    case Json::arrayValue: {
      Json::Value out(Json::arrayValue);
      for (const auto& item : v) out.append(Repaired(item));
      return out;
    }
    case Json::objectValue: {
      Json::Value out(Json::objectValue);
      // Keys that differ only in invalid bytes can become equal here, and the later one then
      // replaces the earlier: "a" followed by byte FE and "a" followed by byte FF both end as "a"
      // plus U+FFFD.
      for (auto it = v.begin(); it != v.end(); ++it) out[ValidUtf8(it.name())] = Repaired(*it);
      return out;
    }
    default:
      return v;
  }
}

// The builders are made once and never destroyed: a thread still reading or writing JSON
// while the process exits (a network thread ending) must not find them gone.
const Json::StreamWriterBuilder& Builder() {
  static const auto* builder = [] {
    auto* b = new Json::StreamWriterBuilder;
    (*b)["indentation"] = "";
    (*b)["emitUTF8"] = true;
    return b;
  }();
  return *builder;
}

const Json::CharReaderBuilder& ReaderBuilder() {
  static const auto* builder = [] {
    auto* b = new Json::CharReaderBuilder;
    (*b)["collectComments"] = false;
    (*b)["allowComments"] = false;
    (*b)["failIfExtra"] = true;
    (*b)["allowTrailingCommas"] = false;
    (*b)["stackLimit"] = kMaxDepth;
    return b;
  }();
  return *builder;
}

}  // namespace

std::string ValidUtf8(std::string_view text) { return utf8::Repaired(text); }

std::string Write(const Json::Value& value) {
  try {
    if (NeedsRepair(value)) return Json::writeString(Builder(), Repaired(value));
    return Json::writeString(Builder(), value);
  } catch (const std::exception&) {
    // Empty text marks the failure: even a null value is written as "null", so no successful write
    // yields it.
    return std::string();
  }
}

bool Parse(std::string_view text, Json::Value& out, std::string* error) {
  try {
    std::unique_ptr<Json::CharReader> reader(ReaderBuilder().newCharReader());
    std::string errs;
    Json::Value v;
    // Nesting beyond stackLimit makes the reader throw instead of returning false; the handler
    // below turns that into the same false result.
    if (!reader->parse(text.data(), text.data() + text.size(), &v, &errs)) {
      if (error) *error = errs;
      return false;
    }
    // Assigned only after success, so a failed parse leaves the caller's value as it was.
    out = std::move(v);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

const Json::Value* Member(const Json::Value& object, const char* key) {
  if (!object.isObject()) return nullptr;
  // The pointer refers into the object itself and must not be used once that object is changed or
  // gone.
  return object.find(key, key + std::char_traits<char>::length(key));
}

std::string Text(const Json::Value& object, const char* key, const std::string& def) {
  const Json::Value* m = Member(object, key);
  return m && m->isString() ? m->asString() : def;
}

bool IsText(const Json::Value& object, const char* key) {
  const Json::Value* m = Member(object, key);
  return m && m->isString();
}

bool Int(const Json::Value& object, const char* key, int64_t& out) {
  const Json::Value* m = Member(object, key);
  // A real without a fraction passes, so 3.0 is read as 3, while 3.5 and 2^63 are refused and
  // leave out untouched.
  if (!m || !m->isIntegral() || !m->isInt64()) return false;
  out = m->asInt64();
  return true;
}

bool ScalarText(const Json::Value& value, std::string& out) {
  switch (value.type()) {
    case Json::stringValue:
      out = value.asString();
      return true;
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
    case Json::booleanValue:
      out = Write(value);
      return true;
    default:
      return false;
  }
}

bool Truthy(const Json::Value& value) {
  if (value.isBool()) return value.asBool();
  // Texts get past both tests, so even "true" or "1" counts as false.
  if (value.isNumeric()) return value.asDouble() != 0.0;
  return false;
}

}  // namespace kelmark::vn2::hubmodule::json
