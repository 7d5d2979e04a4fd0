// Feeds the demo bot's text to the HTML sanitiser and checks what it promises: no element
// outside the allow-list, no attribute but an http(s) href, and link ranges inside the text.
#include <QRegularExpression>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/VNRichText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VNRichText r = VNRichTextFromBotHtml(std::string(reinterpret_cast<const char*>(data), size));
  static const QRegularExpression tag(QStringLiteral("<(/?)([a-zA-Z0-9]+)([^>]*)>"));
  auto it = tag.globalMatch(r.html);
  while (it.hasNext()) {
    auto m = it.next();
    const QString name = m.captured(2), attrs = m.captured(3).trimmed();
    static const QStringList allowed = {"b", "i", "u", "em", "strong", "br", "p", "span", "a"};
    if (!allowed.contains(name)) abort();
    bool ourSpan = name == "span" && attrs.startsWith(QStringLiteral("style=\"font-size:"));  // the message wrapper
    bool link = name == "a" && (attrs.startsWith(QStringLiteral("href=\"http://"), Qt::CaseInsensitive) ||
                                attrs.startsWith(QStringLiteral("href=\"https://"), Qt::CaseInsensitive));
    if (!attrs.isEmpty() && attrs != "/" && !ourSpan && !link) abort();
  }
  for (const auto& l : r.links)
    if (l.start < 0 || l.length <= 0 || l.start + l.length > r.plain.size()) abort();
  return 0;
}
