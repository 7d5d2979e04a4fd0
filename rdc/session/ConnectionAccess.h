#pragma once
// The session's access to the fields of its RDCConnection, gathered in one place.
#include <cstdint>
#include <optional>
#include <vector>

#include "rdc/connection/RDCConnection.h"
#include "rdc/protocol/Messages.h"

namespace kelmark::rdc::session::conn {

inline int PeerVersion(const RDCConnection& c) { return c.PeerVersion; }
inline bool PointerDisabled(const RDCConnection& c) { return c.PointerDisabled; }
inline bool KeyboardDisabled(const RDCConnection& c) { return c.KeyboardDisabled; }
inline bool ClipboardEnabled(const RDCConnection& c) { return c.ClipboardEnabled; }
inline int Quality(const RDCConnection& c) { return c.Quality; }
inline uint32_t Serial(const RDCConnection& c) { return c.SerialNumber; }
inline std::vector<SL::Clipboard_Lite::File::Ptr>& ReceivedFiles(RDCConnection& c) { return c.ReceivedFiles; }
// The host's current file stream; none until one began (0xFFFFFFFF is an id like any other).
inline std::optional<int32_t> CurrentStream(const RDCConnection& c) {
  return c.HasCurrentStream ? std::optional<int32_t>(c.CurrentStreamId) : std::nullopt;
}
inline void SetCurrentStream(RDCConnection& c, int32_t id) {
  c.CurrentStreamId = id;
  c.HasCurrentStream = true;
}

inline void ApplyLaunchSettings(RDCConnection& c, kelmark::rdc::protocol::EncodingType encoding, int quality,
                                bool grayscale) {
  c.Encoding = encoding;
  c.Quality = quality;
  c.JpegGrayscale = grayscale;
}
// A received Settings message: absent fields leave theirs as they are.
inline void ApplyHostSettings(RDCConnection& c, const kelmark::rdc::protocol::StreamSettings& s) {
  if (s.frameRate) c.FrameRate = *s.frameRate;
  if (s.quality) c.Quality = *s.quality;
  if (s.disableUIEffects) c.DisableUIEffects = *s.disableUIEffects;
  if (s.encoding) c.Encoding = *s.encoding;
}

}  // namespace kelmark::rdc::session::conn
