/*
 * Copies text piece by piece, swapping token values for a fixed mark.
 */
#include "hubmodule/shared/common/Core/LogMask.h"

namespace tarvik::Core {

std::string MaskToken(std::string_view text) {
  constexpr std::string_view kName = "token=";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // Looking at the preceding character leaves "mytoken=ab" alone, while "/?token=ab&x=1" becomes
    // "/?token=***&x=1".
    const bool atParam = (i == 0 || text[i - 1] == '?' || text[i - 1] == '&' || text[i - 1] == '/') &&
                         text.substr(i, kName.size()) == kName;
    if (!atParam) {
      out.push_back(text[i++]);
      continue;
    }
    out += kName;
    size_t end = text.find_first_of("&#", i + kName.size());
    if (end == std::string_view::npos) end = text.size();
    if (end > i + kName.size()) out += "***";
    i = end;
  }
  return out;
}

}  // namespace tarvik::Core
