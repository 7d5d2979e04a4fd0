/*
 * Turns message text into a VNRichText: HTML to display, plain text, and links as UTF-16 ranges in
 * that plain text. VNRichTextFromPlain escapes the whole text and makes web addresses clickable.
 * VNRichTextFromBotHtml runs a Sanitizer, which copies a short list of elements and escapes what
 * it does not accept. The Sanitizer works on UTF-8 bytes and grows html and plain side by side, so
 * its link offsets are converted at the end. Both results are wrapped by VNMessageSpan.
 */
#include "app/VNRichText.h"

#include <QRegularExpression>

#include <algorithm>
#include <cctype>
#include <map>

namespace {

const QRegularExpression& LinkPattern() {
  static const QRegularExpression re(QStringLiteral(R"((?:https?://|www\.)[^\s<>"]+)"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}

// Trailing punctuation that ends a sentence rather than the address.
int TrimLinkEnd(const QString& s, int start, int len) {
  while (len > 0) {
    QChar c = s[start + len - 1];
    if (QStringLiteral(".,;:!?)]}'").contains(c)) --len;
    else break;
  }
  return len;
}

QString EscapeWithBreaks(const QString& s) {
  // Escaping comes first, or the added breaks would be escaped as well. "\r\n" goes before the
  // single characters so that it makes one break, not two.
  QString e = s.toHtmlEscaped();
  e.replace(QStringLiteral("\r\n"), QStringLiteral("<br/>"));
  e.replace(QChar('\n'), QStringLiteral("<br/>"));
  e.replace(QChar('\r'), QStringLiteral("<br/>"));
  return e;
}

}  // namespace

QString VNMessageSpan(const QString& html) {
  // html goes in by the last arg(), since a "%1" in the message would otherwise be taken for a
  // place marker by a later one. The colour is padded to six hex digits.
  return QStringLiteral("<span style=\"font-size:%1pt;color:#%2\">%3</span>")
      .arg(kVNMessagePointSize)
      .arg(kVNMessageColor, 6, 16, QChar('0'))
      .arg(html);
}

VNRichText VNRichTextFromPlain(const QString& text) {
  VNRichText r;
  r.plain = text;
  QString body;
  int at = 0;
  auto it = LinkPattern().globalMatch(text);
  while (it.hasNext()) {
    auto m = it.next();
    int start = m.capturedStart();
    int len = TrimLinkEnd(text, start, m.capturedLength());
    if (len <= 4) continue;
    QString shown = text.mid(start, len);
    QString url = shown.startsWith(QStringLiteral("www."), Qt::CaseInsensitive) ? QStringLiteral("http://") + shown : shown;
    body += EscapeWithBreaks(text.mid(at, start - at));
    // Both values go into one arg() call, so a "%20" in the address is not taken for a marker of a
    // following call.
    body += QStringLiteral("<a href=\"%1\">%2</a>").arg(url.toHtmlEscaped(), shown.toHtmlEscaped());
    r.links.push_back({start, len, url});
    at = start + len;
  }
  body += EscapeWithBreaks(text.mid(at));
  r.html = VNMessageSpan(body);
  return r;
}

namespace {

// Holds a reference to the input, which must outlive it. The position i is not reset, so one
// object serves one Run().
struct Sanitizer {
  explicit Sanitizer(const std::string& text) : in(text) {}
  const std::string& in;
  size_t i = 0;
  std::string html, plain;
  std::vector<std::string> open;  // allowed elements still open
  struct ByteLink {
    size_t start, end;
    std::string url;
  };
  std::vector<ByteLink> links;
  // Start of the open link in plain, npos when none is open; this also keeps links from nesting.
  size_t linkStart = std::string::npos;
  std::string linkUrl;

  static std::string Escape(std::string_view s) {
    std::string out;
    for (char c : s) {
      switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
      }
    }
    return out;
  }

  static void AppendUtf8(std::string& out, uint32_t cp) {
    // Zero, surrogates and values above the Unicode range become U+FFFD. As an example of the
    // branches below, 0xA0 gives the bytes C2 A0.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  // A character reference at i ("&name;" or "&#...;"): its text, and i moved past it.
  bool Entity(std::string& decoded) {
    static const std::map<std::string, uint32_t> names = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0}};
    size_t semi = in.find(';', i + 1);
    // A ";" more than 12 bytes on belongs to other text. On false i is unchanged and the caller
    // writes the "&" itself.
    if (semi == std::string::npos || semi - i > 12) return false;
    std::string name = in.substr(i + 1, semi - i - 1);
    uint32_t cp = 0;
    if (name.size() >= 2 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string digits = name.substr(hex ? 2 : 1);
      // Eight digits, at most FFFFFFFF in hex, fit 32 bits, so std::stoul cannot throw and the
      // cast loses nothing.
      if (digits.empty() || digits.size() > 8) return false;
      for (char c : digits) {
        if (hex ? !isxdigit(static_cast<unsigned char>(c)) : !isdigit(static_cast<unsigned char>(c))) return false;
      }
      cp = static_cast<uint32_t>(std::stoul(digits, nullptr, hex ? 16 : 10));
    } else {
      auto it = names.find(name);
      if (it == names.end()) return false;
      cp = it->second;
    }
    decoded.clear();
    AppendUtf8(decoded, cp);
    i = semi + 1;
    return true;
  }

  void Text(std::string_view s) {
    html += Escape(s);
    plain += s;
  }

  void Break() {
    html += "<br/>";
    plain += '\n';
  }

  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // Parses "<name attr=value ...>" at i; false when it is not a well-formed tag (then
  // nothing is consumed).
  bool Tag(bool& closing, std::string& name, std::map<std::string, std::string>& attrs, bool& selfClosing) {
    // Works on j and moves i only at the end. The name must start with a letter directly after "<"
    // or "</", so "a < b" and "<3" stay text.
    size_t j = i + 1, n = in.size();
    closing = j < n && in[j] == '/';
    if (closing) ++j;
    size_t nameStart = j;
    while (j < n && isalnum(static_cast<unsigned char>(in[j]))) ++j;
    if (j == nameStart || !isalpha(static_cast<unsigned char>(in[nameStart]))) return false;
    name = Lower(in.substr(nameStart, j - nameStart));
    selfClosing = false;
    for (;;) {
      while (j < n && isspace(static_cast<unsigned char>(in[j]))) ++j;
      if (j >= n) return false;
      if (in[j] == '>') break;
      if (in[j] == '/' && j + 1 < n && in[j + 1] == '>') {
        selfClosing = true;
        ++j;
        break;
      }
      size_t a = j;
      while (j < n && !isspace(static_cast<unsigned char>(in[j])) && in[j] != '=' && in[j] != '>' && in[j] != '/') ++j;
      if (j == a) return false;
      std::string attr = Lower(in.substr(a, j - a));
      std::string value;
      while (j < n && isspace(static_cast<unsigned char>(in[j]))) ++j;
      if (j < n && in[j] == '=') {
        ++j;
        while (j < n && isspace(static_cast<unsigned char>(in[j]))) ++j;
        if (j >= n) return false;
        if (in[j] == '"' || in[j] == '\'') {
          char q = in[j++];
          size_t end = in.find(q, j);
          if (end == std::string::npos) return false;
          value = in.substr(j, end - j);
          j = end + 1;
        } else {
          // An unquoted value takes a "/" along, so one just before ">" belongs to the value and
          // does not make the tag self-closing.
          size_t v = j;
          while (j < n && !isspace(static_cast<unsigned char>(in[j])) && in[j] != '>') ++j;
          value = in.substr(v, j - v);
        }
      }
      attrs[attr] = value;
    }
    i = j + 1;
    return true;
  }

  static bool HttpUrl(std::string url) {
    while (!url.empty() && isspace(static_cast<unsigned char>(url.front()))) url.erase(0, 1);
    std::string l = Lower(url.substr(0, 8));
    return (l.rfind("http://", 0) == 0 && url.size() > 7) || (l.rfind("https://", 0) == 0 && url.size() > 8);
  }

  void Close(const std::string& name) {
    html += "</" + name + ">";
    if (name == "a" && linkStart != std::string::npos) {
      // A link without visible text gets no entry in links, though its tags are written to html.
      if (plain.size() > linkStart) links.push_back({linkStart, plain.size(), linkUrl});
      linkStart = std::string::npos;
    }
    if (name == "p" && !plain.empty() && plain.back() != '\n') plain += '\n';
  }

  void Run() {
    static const std::vector<std::string> simple = {"b", "i", "u", "em", "strong", "p", "span"};
    size_t n = in.size();
    while (i < n) {
      char c = in[i];
      if (c == '&') {
        std::string decoded;
        size_t at = i;
        if (Entity(decoded)) {
          html += Escape(decoded);
          plain += decoded;
        } else {
          i = at + 1;
          Text("&");
        }
        continue;
      }
      if (c != '<') {
        size_t next = in.find_first_of("<&", i);
        if (next == std::string::npos) next = n;
        Text(std::string_view(in).substr(i, next - i));
        i = next;
        continue;
      }
      size_t at = i;
      bool closing = false, selfClosing = false;
      std::string name;
      std::map<std::string, std::string> attrs;
      if (!Tag(closing, name, attrs, selfClosing)) {
        i = at + 1;
        Text("<");
        continue;
      }
      std::string_view raw = std::string_view(in).substr(at, i - at);
      if (name == "br") {
        Break();
        continue;
      }
      bool known = std::find(simple.begin(), simple.end(), name) != simple.end() || name == "a";
      if (!known) {
        Text(raw);  // shown as text: never an element
        continue;
      }
      if (closing) {
        // With b and then i open, a closing b ends i first, so html stays nested; a later closing
        // i finds no match and is shown as text.
        auto it = std::find(open.rbegin(), open.rend(), name);
        if (it == open.rend()) {
          Text(raw);
          continue;
        }
        // Close everything opened inside it, then it.
        while (!open.empty()) {
          std::string top = open.back();
          open.pop_back();
          Close(top);
          if (top == name) break;
        }
        continue;
      }
      if (name == "a") {
        auto href = attrs.find("href");
        std::string decodedHref;
        if (href != attrs.end()) decodedHref = href->second;
        // A refused link is not put on open, so its closing tag is shown as text too, unless an
        // outer link is open, which it then closes.
        if (href == attrs.end() || !HttpUrl(decodedHref) || linkStart != std::string::npos) {
          Text(raw);
          continue;
        }
        while (!decodedHref.empty() && isspace(static_cast<unsigned char>(decodedHref.front()))) decodedHref.erase(0, 1);
        html += "<a href=\"" + Escape(decodedHref) + "\">";
        linkStart = plain.size();
        linkUrl = decodedHref;
      } else {
        if (name == "p" && !plain.empty() && plain.back() != '\n') plain += '\n';
        // Attributes are dropped; of an accepted element only href on a link survives.
        html += "<" + name + ">";
      }
      if (selfClosing) {
        Close(name);
      } else {
        open.push_back(name);
      }
    }
    // Closes what the input left open, which also records a link that runs to the end.
    while (!open.empty()) {
      std::string top = open.back();
      open.pop_back();
      Close(top);
    }
  }
};

// UTF-16 length of a UTF-8 prefix.
int Utf16Length(const std::string& s, size_t bytes) {
  // Qt counts UTF-16 units: a two-byte "é" is 1, a four-byte emoji 2.
  return static_cast<int>(QString::fromUtf8(s.data(), static_cast<qsizetype>(std::min(bytes, s.size()))).size());
}

}  // namespace

VNRichText VNRichTextFromBotHtml(const std::string& text) {
  Sanitizer s(text);
  s.Run();
  VNRichText r;
  r.html = VNMessageSpan(QString::fromUtf8(s.html.data(), static_cast<qsizetype>(s.html.size())));
  r.plain = QString::fromUtf8(s.plain.data(), static_cast<qsizetype>(s.plain.size()));
  while (r.plain.endsWith('\n')) r.plain.chop(1);
  // Offsets come from s.plain, before the trailing line breaks were cut, so an end beyond the text
  // is pulled back and a link left without text is dropped. For "é ok" with a link on "ok", bytes
  // 3 to 5 become start 2, length 2.
  for (const auto& l : s.links) {
    int start = Utf16Length(s.plain, l.start);
    int end = Utf16Length(s.plain, l.end);
    if (end > r.plain.size()) end = static_cast<int>(r.plain.size());
    if (end > start) r.links.push_back({start, end - start, QString::fromStdString(l.url)});
  }
  return r;
}
