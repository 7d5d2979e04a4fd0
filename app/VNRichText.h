#pragma once
// Chat texts as the chat cells show them: HTML for Qt's rich-text rendering, built only
// from our own markup and escaped peer text, with the plain text and the link ranges
// beside it. Plain C++ over Qt value types; any thread.
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

struct VNRichText {
  struct Link {
    int start = 0, length = 0;  // in UTF-16 units of plain
    QString url;                // absolute URL
  };
  QString html;       // safe to hand to a rich-text label
  QString plain;      // the text without markup
  std::vector<Link> links;
  bool truncateTail = false;  // shown on one line, its tail cut off
};

// The chat message font and colour.
constexpr int kVNMessagePointSize = 14;
constexpr uint32_t kVNMessageColor = 0x2E2F30;

// A peer's plain text: escaped, line breaks kept, and every web address (http, https or
// "www." forms) a link to its absolute URL ("www." gains "http://").
VNRichText VNRichTextFromPlain(const QString& text);

// The demo bot's HTML reduced to an allow-list: b, i, u, em, strong, br, p, span (its
// attributes dropped) and a with an http(s) href (other attributes dropped). Every other
// tag, comment or stray "<" is shown as text; unbalanced tags are closed. Nothing is
// fetched and no style or script survives.
VNRichText VNRichTextFromBotHtml(const std::string& html);

// Wraps html in the message font and colour.
QString VNMessageSpan(const QString& html);
