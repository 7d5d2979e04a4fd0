// The send helpers of the front ends: input from the window to the session.
#include "rdc/session/RDCClientFrontendBase.h"

#include <cstdio>

#include "rdc/session/RDCClientBackend.h"

// Turns window input into calls on the shared session object and keeps the key and button state
// those calls depend on. Key and button helpers update HeldKeys or ButtonMask first and send
// second, so the local state changes even when the send fails. Moves and scrolls read ButtonMask,
// which lets a drag report its held buttons. A null session counts as a failed send and is
// printed.
RDCClientFrontendBase::RDCClientFrontendBase(int /*monitorId*/, std::shared_ptr<RDCClientBackend> backend)
    : Backend(std::move(backend)) {}

RDCClientFrontendBase::~RDCClientFrontendBase() = default;

namespace {
// The helpers report failures on the standard output only; input is not retried.
void Failed(const char* text) { std::printf("%s\n", text); std::fflush(stdout); }
}  // namespace

void RDCClientFrontendBase::SendKeyDown(uint32_t usage) {
  // A release stores false and keeps the entry, so readers must test the value, not the key's
  // presence.
  HeldKeys[usage] = true;
  if (!Backend || !Backend->SendKeyboardEvent(usage, true)) {
    char text[64];
    std::snprintf(text, sizeof text, "SendKeyboardEvent(%d, true) failed", static_cast<int>(usage));
    Failed(text);
  }
}

void RDCClientFrontendBase::SendKeyUp(uint32_t usage) {
  HeldKeys[usage] = false;
  if (!Backend || !Backend->SendKeyboardEvent(usage, false)) {
    char text[64];
    std::snprintf(text, sizeof text, "SendKeyboardEvent(%d, false) failed", static_cast<int>(usage));
    Failed(text);
  }
}

namespace {
// Coordinates are narrowed to 16 bits for the session, while the failure text prints them as
// given: x = 40000 is sent as -25536.
void SendMouse(const std::shared_ptr<RDCClientBackend>& backend, int x, int y, uint16_t bits) {
  if (!backend || !backend->SendMouseEvent(static_cast<int16_t>(x), static_cast<int16_t>(y), bits)) {
    char text[96];
    std::snprintf(text, sizeof text, "SendMouseEvent(%d, %d, 0x%02x) failed", x, y, bits);
    Failed(text);
  }
}
// The delta already travels in x or y; the extra parameter only feeds the failure text.
void SendWheel(const std::shared_ptr<RDCClientBackend>& backend, int x, int y, uint16_t bits, int delta) {
  if (!backend || !backend->SendMouseEvent(static_cast<int16_t>(x), static_cast<int16_t>(y), bits)) {
    char text[64];
    std::snprintf(text, sizeof text, "SendMouseEvent(%d) failed", delta);
    Failed(text);
  }
}
}  // namespace

void RDCClientFrontendBase::SendMouseMove(RDCPoint p) { SendMouse(Backend, p.X, p.Y, ButtonMask); }

void RDCClientFrontendBase::SendMouseButtonDown(uint16_t bits) {
  ButtonMask |= bits;
  SendMouse(Backend, -1, -1, ButtonMask);
}

void RDCClientFrontendBase::SendMouseButtonUp(uint16_t bits) {
  // Clears only the given bits: 0x05 with bits 0x01 released leaves 0x04, which is then sent.
  ButtonMask &= static_cast<uint16_t>(~bits);
  SendMouse(Backend, -1, -1, ButtonMask);
}

// Sends the bits as given without storing them, so the next move reports ButtonMask again.
void RDCClientFrontendBase::SendMouseButtons(uint16_t bits) { SendMouse(Backend, -1, -1, bits); }

void RDCClientFrontendBase::SendVerticalScroll(int delta) {
  // The delta takes the place of y, and the wheel bit joins this message only: ButtonMask 0x01 and
  // delta 120 send (-1, 120, 0x09).
  SendWheel(Backend, -1, delta, static_cast<uint16_t>(ButtonMask | 0x08), delta);
}

void RDCClientFrontendBase::SendHorizontalScroll(int delta) {
  SendWheel(Backend, delta, -1, static_cast<uint16_t>(ButtonMask | 0x10), delta);
}

void RDCClientFrontendBase::SendFrameUpdateRequest(int monitor, RDCRect r) {
  // Each part of the rectangle must lie in 0 to 65535, since the casts wrap other values.
  if (!Backend || !Backend->SendFrameUpdateRequest(true, monitor, static_cast<uint16_t>(r.X), static_cast<uint16_t>(r.Y),
                                                   static_cast<uint16_t>(r.Width), static_cast<uint16_t>(r.Height))) {
    char text[128];
    std::snprintf(text, sizeof text, "SendFrameUpdateRequest(%d, %d, %d, %d, %d) failed", monitor, r.X, r.Y, r.Width,
                  r.Height);
    Failed(text);
  }
}

void RDCClientFrontendBase::SendClipboardFiles(int32_t streamId, const std::vector<SL::Clipboard_Lite::File::Ptr>& files) {
  if (!Backend || !Backend->SendClipboardChanged(streamId, files)) Failed("SendClipboardChanged failed");
}

void RDCClientFrontendBase::SendFileStream(int32_t streamId, const SL::Clipboard_Lite::File::Ptr& file, int flag) {
  if (!Backend || !Backend->SendFileStream(streamId, file, flag)) Failed("SendClipboardChanged failed");
}
