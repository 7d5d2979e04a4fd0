/*
 * Turns JSON text into a tree of messages and a tree back into text. Parser goes through the text
 * once by recursive descent: its methods share one cursor, and each leaves it just past what it
 * has read. A failure goes up the calls as a null pointer or false, while its reason stays in the
 * parser for Run to report. Write descends a tree the same way, appending to one output string.
 * Names and texts pass the same UTF-8 repair in both directions.
 */
#include "deps/socketio/sio_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "deps/utf8/Utf8.h"

namespace sio {

// These readers return references, so the empty value must outlive the call. A function-local
// static does, and its initialization is thread-safe.
const std::string& message::get_string() const {
  static const std::string empty;
  return empty;
}
const message::list& message::get_vector() const {
  static const list empty;
  return empty;
}
const sio_map_t& message::get_map() const {
  static const sio_map_t empty;
  return empty;
}

namespace {

// Appends one code point as one to four bytes. U+20AC takes the three-byte branch and gives E2 82
// AC. Surrogates must be replaced before the call, as String does, or the output would not be
// valid UTF-8.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one mark for a broken
// sequence and its stray continuation bytes). Texts are kept valid from the parser on, so
// keys compare and sort the same way before and after they are written out again.
std::string ValidUtf8(std::string_view s) { return vn::utf8::Repaired(s, vn::utf8::Repair::WithContinuation); }

// Good for one Run, since the cursor and the reason are not reset. It holds a view, so the text
// must outlive it. The cursor i_ stays within 0 to s_.size(), which the substr and subtraction
// below rely on.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  message::ptr Run(std::string* error) {
    SkipSpace();
    message::ptr v = Value(0);
    if (v) {
      SkipSpace();
      // Without this check a valid beginning would pass for the whole: "1 2" fails here at offset
      // 2.
      if (i_ != s_.size()) v = Fail("bytes after the value");
    }
    // The offset is where the cursor stopped, which can lie just past the offending byte, since
    // String steps over a byte before judging it. On success error is left untouched.
    if (!v && error) *error = error_ + " at offset " + std::to_string(i_);
    return v;
  }

 private:
  message::ptr Fail(const char* why) {
    if (error_.empty()) error_ = why;
    return nullptr;
  }
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Literal(std::string_view word) {
    // substr shortens itself at the end of the text, so a cut-off word compares unequal. The
    // cursor then has not moved and the next word can be tried.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  message::ptr Value(int depth) {
    if (i_ >= s_.size()) return Fail("unexpected end");
    const char c = s_[i_];
    if (c == '{' || c == '[') {
      // depth counts the containers already open. Run starts at 0, so 64 nested ones pass and the
      // 65th is refused, which bounds the recursion and so the stack used.
      if (depth >= kMaxJsonDepth) return Fail("nesting too deep");
      return c == '{' ? Object(depth + 1) : Array(depth + 1);
    }
    if (c == '"') {
      std::string text;
      if (!String(text)) return nullptr;
      return string_message::create(std::move(text));
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    if (Literal("true")) return bool_message::create(true);
    if (Literal("false")) return bool_message::create(false);
    if (Literal("null")) return null_message::create();
    return Fail("unexpected character");
  }

  message::ptr Object(int depth) {
    ++i_;
    auto obj = std::make_shared<object_message>();
    SkipSpace();
    // The empty object is settled before the loop; inside it a name must follow, so {"a":1,} is
    // refused.
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return obj;
    }
    for (;;) {
      SkipSpace();
      if (i_ >= s_.size() || s_[i_] != '"') return Fail("member name expected");
      std::string key;
      if (!String(key)) return nullptr;
      SkipSpace();
      if (i_ >= s_.size() || s_[i_] != ':') return Fail("':' expected");
      ++i_;
      SkipSpace();
      auto v = Value(depth);
      if (!v) return nullptr;
      // Names are compared after their repair, so two that differ just in broken bytes can fall
      // together, and the later value replaces the earlier.
      obj->get_map()[key] = std::move(v);
      SkipSpace();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return obj;
      }
      return Fail("',' or '}' expected");
    }
  }

  message::ptr Array(int depth) {
    ++i_;
    auto arr = std::make_shared<array_message>();
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return arr;
    }
    for (;;) {
      SkipSpace();
      auto v = Value(depth);
      if (!v) return nullptr;
      arr->push(std::move(v));
      SkipSpace();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return arr;
      }
      return Fail("',' or ']' expected");
    }
  }

  // Reads four hex digits, high digit first. On a bad digit the cursor stays past the bytes read,
  // so a caller that wants to go on must restore it.
  bool Hex4(uint32_t& out) {
    if (s_.size() - i_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_++];
      out <<= 4;
      if (h >= '0' && h <= '9') out |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') out |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') out |= static_cast<uint32_t>(h - 'A' + 10);
      else return false;
    }
    return true;
  }

  // Expects the cursor on the opening quote and out empty, as it appends. Repair waits for the
  // closing quote because a multi-byte sequence arrives here one byte at a time.
  bool String(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      if (i_ >= s_.size()) return Fail("unterminated text"), false;
      // Unsigned, because where char is signed the bytes from 0x80 up would be negative and count
      // as control characters below.
      const unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') {
        out = ValidUtf8(out);
        return true;
      }
      if (c < 0x20) return Fail("control character in text"), false;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (i_ >= s_.size()) return Fail("unterminated escape"), false;
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(cp)) return Fail("bad \\u escape"), false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate needs its low half; alone it stands for U+FFFD.
            uint32_t low = 0;
            const size_t save = i_;
            if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u' && (i_ += 2, Hex4(low)) && low >= 0xDC00 &&
                low <= 0xDFFF) {
              // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              i_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          return Fail("bad escape"), false;
      }
    }
  }

  // Checks the JSON grammar by hand first, since from_chars alone would also take forms JSON
  // lacks, such as "inf" or leading zeros.
  message::ptr Number() {
    const size_t start = i_;
    bool integral = true;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || !(s_[i_] >= '0' && s_[i_] <= '9')) return Fail("digit expected");
    // A leading zero stands alone: of "01" the 1 is left over, and the caller refuses it.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (i_ >= s_.size() || !(s_[i_] >= '0' && s_[i_] <= '9')) return Fail("digit expected");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !(s_[i_] >= '0' && s_[i_] <= '9')) return Fail("digit expected");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    // An integer beyond 64 bits fails here and falls through to the double: 9223372036854775808,
    // one above the largest, becomes a double.
    if (integral) {
      int64_t v = 0;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) return int_message::create(v);
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) d = (*first == '-') ? -HUGE_VAL : HUGE_VAL;
    else if (r.ec != std::errc()) return Fail("bad number");
    return double_message::create(d);
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string error_;
};

// Appends the text as a JSON string; the text is valid UTF-8 (see ValidUtf8).
void WriteString(std::string& out, const std::string& text) {
  // Repaired again because a tree built by the program has not been through the parser.
  const std::string s = ValidUtf8(text);
  out += '"';
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Appends the value to out, calling itself for elements and members. The tree must not contain
// itself, or the descent would not end.
void Write(std::string& out, const message* v) {
  if (!v) {
    out += "null";
    return;
  }
  switch (v->get_flag()) {
    case message::flag_integer:
      out += std::to_string(v->get_int());
      break;
    case message::flag_double: {
      const double d = v->get_double();
      // JSON has no notation for infinity or NaN; to_chars would write words that parse_json
      // refuses.
      if (!std::isfinite(d)) {
        out += "null";
        break;
      }
      // Negative zero would print as "-0", which reads back as the integer 0 and then
      // writes as "0"; writing "0" at once keeps a read-write-read cycle stable.
      if (d == 0) {
        out += '0';
        break;
      }
      char buf[32];
      // Gives the shortest digits that read back as the same double, whatever the locale, without
      // a terminating zero, hence the append by range. A whole double loses its kind: 2.0 is
      // written as 2 and reads back as an integer.
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, r.ptr);
      break;
    }
    case message::flag_string:
      WriteString(out, v->get_string());
      break;
    case message::flag_boolean:
      out += v->get_bool() ? "true" : "false";
      break;
    case message::flag_null:
      out += "null";
      break;
    case message::flag_array: {
      out += '[';
      // The comma goes before each element but the first, so an empty array gives [] and none
      // trails.
      bool first = true;
      for (const auto& e : v->get_vector()) {
        if (!first) out += ',';
        first = false;
        Write(out, e.get());
      }
      out += ']';
      break;
    }
    case message::flag_object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v->get_map()) {
        if (!first) out += ',';
        first = false;
        WriteString(out, k);
        out += ':';
        Write(out, e.get());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

// The tree holds its own copies of the texts, so the input may go away afterwards.
message::ptr parse_json(std::string_view text, std::string* error) { return Parser(text).Run(error); }

std::string write_json(const message::ptr& value) {
  std::string out;
  Write(out, value.get());
  return out;
}

}  // namespace sio
