#include "rdc/keys/KeyTables.h"

#include <gtest/gtest.h>

#include <set>

using namespace kelmark::rdc::keys;

TEST(KeyTables, VirtualKeyToUsageTable) {
  // The whole table, row by row (virtual key codes 0..126).
  const uint8_t rows[8][16] = {
      {4, 22, 7, 9, 11, 10, 29, 27, 6, 25, 255, 5, 20, 26, 8, 21},
      {28, 23, 30, 31, 32, 33, 35, 34, 46, 38, 36, 45, 37, 39, 48, 18},
      {24, 47, 12, 19, 40, 15, 13, 52, 14, 51, 49, 54, 56, 17, 16, 55},
      {43, 44, 53, 42, 255, 41, 231, 227, 225, 57, 226, 224, 229, 230, 228, 116},
      {108, 99, 255, 85, 255, 87, 255, 255, 255, 255, 255, 84, 88, 255, 86, 109},
      {110, 103, 98, 89, 90, 91, 92, 93, 94, 95, 111, 96, 97, 255, 255, 255},
      {62, 63, 64, 60, 65, 66, 255, 68, 255, 104, 107, 105, 255, 67, 118, 69},
      {255, 106, 117, 74, 75, 76, 61, 77, 59, 78, 58, 80, 79, 81, 82, 0},
  };
  for (uint32_t code = 0; code < 127; ++code) EXPECT_EQ(VirtualKeyToUsage(code), rows[code / 16][code % 16]) << code;
  for (uint32_t code : {127u, 128u, 255u, 0xFFFFu, 0xFFFFFFFFu}) EXPECT_EQ(VirtualKeyToUsage(code), 255) << code;

  std::set<uint32_t> unmapped;
  for (uint32_t code = 0; code < 127; ++code)
    if (VirtualKeyToUsage(code) == 255) unmapped.insert(code);
  EXPECT_EQ(unmapped, (std::set<uint32_t>{10, 52, 66, 68, 70, 71, 72, 73, 74, 77, 93, 94, 95, 102, 104, 108, 112}));
}

TEST(KeyTables, UsageToVirtualKeyIsTheExactInverse) {
  int mapped = 0;
  for (uint32_t code = 0; code < 127; ++code) {
    uint8_t usage = VirtualKeyToUsage(code);
    if (usage == 255) continue;
    ++mapped;
    EXPECT_EQ(UsageToVirtualKey(usage), code) << "usage " << int(usage);
  }
  EXPECT_EQ(mapped, 110);
  std::set<uint32_t> usages;
  for (uint32_t code = 0; code < 127; ++code) usages.insert(VirtualKeyToUsage(code));
  for (uint32_t usage = 0; usage < 256; ++usage) {
    if (!usages.count(usage)) {
      EXPECT_EQ(UsageToVirtualKey(usage), 255) << usage;
    }
  }
  // Beyond 8 bits nothing wraps onto a real key (256 + 4 is not "A").
  for (uint32_t usage : {256u + 4u, 512u + 224u, 0xFFFFFFFFu}) EXPECT_EQ(UsageToVirtualKey(usage), 255) << usage;
  // Telling rows: modifiers, function, application and help keys.
  struct {
    uint32_t usage;
    uint16_t code;
  } rows[] = {{224, 59}, {225, 56}, {226, 58}, {227, 55}, {228, 62}, {229, 60}, {230, 61}, {231, 54},
              {116, 63}, {118, 110}, {117, 114}, {76, 117}, {4, 0}};
  for (auto r : rows) EXPECT_EQ(UsageToVirtualKey(r.usage), r.code) << r.usage;
}

// X11 key codes (evdev) of a PC keyboard against the USB HID usage each key has by the
// HID usage tables: the two tables together must send what the key is.
TEST(KeyTables, X11KeyCodesGiveTheUsbUsageOfTheKey) {
  struct Row {
    const char* key;
    uint32_t x11;
    uint8_t usage;
  } rows[] = {
      {"Escape", 9, 41},    {"1", 10, 30},         {"5", 14, 34},        {"9", 18, 38},
      {"0", 19, 39},        {"minus", 20, 45},     {"equal", 21, 46},    {"BackSpace", 22, 42},
      {"Tab", 23, 43},      {"Q", 24, 20},         {"T", 28, 23},        {"Y", 29, 28},
      {"P", 33, 19},        {"bracketleft", 34, 47}, {"bracketright", 35, 48}, {"Return", 36, 40},
      {"Control_L", 37, 224}, {"A", 38, 4},        {"G", 42, 10},        {"H", 43, 11},
      {"L", 46, 15},        {"semicolon", 47, 51}, {"apostrophe", 48, 52}, {"grave", 49, 53},
      {"Shift_L", 50, 225}, {"backslash", 51, 49}, {"Z", 52, 29},        {"B", 56, 5},
      {"M", 58, 16},        {"comma", 59, 54},     {"period", 60, 55},   {"slash", 61, 56},
      {"Shift_R", 62, 229}, {"KP_Multiply", 63, 85}, {"Alt_L", 64, 226}, {"space", 65, 44},
      {"Caps_Lock", 66, 57}, {"F1", 67, 58},       {"F4", 70, 61},       {"F10", 76, 67},
      {"KP_7", 79, 95},     {"KP_Subtract", 82, 86}, {"KP_5", 84, 93},   {"KP_Add", 86, 87},
      {"KP_1", 87, 89},     {"KP_0", 90, 98},      {"KP_Decimal", 91, 99}, {"F11", 95, 68},
      {"F12", 96, 69},      {"KP_Enter", 104, 88}, {"Control_R", 105, 228}, {"KP_Divide", 106, 84},
      {"Alt_R", 108, 230},  {"Home", 110, 74},     {"Up", 111, 82},      {"Prior", 112, 75},
      {"Left", 113, 80},    {"Right", 114, 79},    {"End", 115, 77},     {"Down", 116, 81},
      {"Next", 117, 78},    {"Delete", 119, 76},   {"KP_Equal", 125, 103}, {"Super_L", 133, 227},
      {"Super_R", 134, 231}, {"Menu", 135, 118},   {"F13", 191, 104},    {"F20", 198, 111},
  };
  for (const Row& r : rows) EXPECT_EQ(X11KeyCodeToUsage(r.x11), r.usage) << r.key;

  // Keys with no place in the tables are sent as 255; so is anything out of range.
  for (uint32_t x11 : {0u, 8u, 78u /*Scroll_Lock*/, 107u /*Print*/, 127u /*Pause*/, 256u, 0xFFFFFFFFu})
    EXPECT_EQ(X11KeyCodeToUsage(x11), 255) << x11;
  // Every X11 key that maps somewhere maps to a distinct virtual key, but Insert and Help,
  // which share the help key.
  std::set<uint16_t> seen;
  for (uint32_t x11 = 0; x11 < 256; ++x11) {
    uint16_t code = X11KeyCodeToVirtualKey(x11);
    if (code == 255 || x11 == 146) continue;
    EXPECT_TRUE(seen.insert(code).second) << "x11 " << x11 << " -> " << code;
  }
}

// The host injects, for each usage, the X11 key the viewer sent it from: the round trip
// X11 key -> usage (the viewer's two steps) -> X11 key (the host's one) over every key.
TEST(KeyTables, EveryUsageTheViewerSendsMapsBackToItsX11Key) {
  std::set<uint32_t> sent;
  for (uint32_t x11 = 0; x11 < 256; ++x11) {
    const uint8_t usage = VirtualKeyToUsage(X11KeyCodeToVirtualKey(x11));
    if (usage == 255) continue;
    sent.insert(usage);
    // Insert and Help share the help key: its usage comes back as Insert, the key a PC
    // keyboard has.
    EXPECT_EQ(UsageToX11KeyCode(usage), x11 == 146 ? 118u : x11) << "x11 " << x11 << " usage " << int(usage);
  }
  // X11 keys send every usage of the table but the Fn key's, which a PC keyboard lacks.
  std::set<uint32_t> mapped;
  for (uint32_t code = 0; code < 127; ++code)
    if (VirtualKeyToUsage(code) != 255 && code != 63) mapped.insert(VirtualKeyToUsage(code));
  EXPECT_EQ(sent, mapped);
  // The keys the window sends by virtual key (held modifiers on entering, Ctrl-Alt-Del)
  // come back as X11 keys of the same virtual key.
  for (uint32_t code : {56u, 60u, 59u, 62u, 58u, 61u, 55u, 54u, 110u, 117u}) {
    const uint32_t x11 = UsageToX11KeyCode(VirtualKeyToUsage(code));
    EXPECT_NE(x11, 0u) << code;
    EXPECT_EQ(X11KeyCodeToVirtualKey(x11), code) << code;
  }
  // A usage no X11 key sends has no key on the host; nothing beyond 8 bits wraps onto one.
  for (uint32_t usage = 0; usage < 256; ++usage)
    if (!sent.count(usage)) EXPECT_EQ(UsageToX11KeyCode(usage), 0u) << usage;
  for (uint32_t usage : {256u + 4u, 512u + 224u, 0xFFFFFFFFu}) EXPECT_EQ(UsageToX11KeyCode(usage), 0u) << usage;
}
