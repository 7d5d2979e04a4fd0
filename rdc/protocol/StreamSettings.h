#pragma once
// What a viewer asks of the host's stream, and what the host answers it now streams: each
// field is either a value or absent, and an absent field leaves the setting as it is. The
// shell, the hub module and the rdc session and host pass this struct between them; only the
// protocol's Settings message turns it into bytes (an absent field travels as the byte 255,
// see MakeSettings and the Settings reader).
#include <cstdint>
#include <optional>

#include "rdc/codecs/EncodingType.h"

namespace kelmark::rdc::protocol {

// Each field has an initializer, so that a designated initializer naming only the fields
// that change draws no missing-initializer warning.
struct StreamSettings {
  std::optional<uint8_t> frameRate{};    // frames a second (the host takes 0 as 1)
  std::optional<uint8_t> pointerRate{};  // pointer updates a second; a viewer sends its frame rate
  std::optional<uint8_t> quality{};      // codec quality
  std::optional<bool> disableUIEffects{};
  std::optional<bool> adjustResolution{};
  std::optional<EncodingType> encoding{};  // the host keeps only one a viewer may choose
  bool operator==(const StreamSettings&) const = default;
};

}  // namespace kelmark::rdc::protocol
