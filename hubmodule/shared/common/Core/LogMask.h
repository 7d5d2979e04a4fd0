#pragma once
// Masking of login secrets in texts bound for log lines. Pure functions, any thread.
#include <string>
#include <string_view>

namespace tarvik::Core {

// The text with the value of every "token" parameter replaced by "***": a "token=" at the
// start or after "?", "&" or "/", up to the next "&", "#" or the end. An empty value stays
// empty.
std::string MaskToken(std::string_view text);

}  // namespace tarvik::Core
