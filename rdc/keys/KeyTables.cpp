#include "rdc/keys/KeyTables.h"

#include <array>
#include <cstddef>

namespace kelmark::rdc::keys {
namespace {

constexpr uint8_t N = kUnmappedUsage;

// Indexed by virtual key code 0..126.
constexpr std::array<uint8_t, 127> kVirtualKeyToUsage = {
    // 0-15: A S D F H G Z X C V (ISO section) B Q W E R
    4, 22, 7, 9, 11, 10, 29, 27, 6, 25, N, 5, 20, 26, 8, 21,
    // 16-31: Y T 1 2 3 4 6 5 = 9 7 - 8 0 ] O
    28, 23, 30, 31, 32, 33, 35, 34, 46, 38, 36, 45, 37, 39, 48, 18,
    // 32-47: U [ I P Return L J ' K ; \ , / N M .
    24, 47, 12, 19, 40, 15, 13, 52, 14, 51, 49, 54, 56, 17, 16, 55,
    // 48-63: Tab Space ` Backspace - Esc RCmd Cmd Shift Caps Option Ctrl RShift ROption RCtrl Fn
    43, 44, 53, 42, N, 41, 231, 227, 225, 57, 226, 224, 229, 230, 228, 116,
    // 64-79: F17 KP. - KP* - KP+ - KPClear VolUp VolDown Mute KP/ KPEnter - KP- F18
    108, 99, N, 85, N, 87, N, N, N, N, N, 84, 88, N, 86, 109,
    // 80-95: F19 KP= KP0 KP1 KP2 KP3 KP4 KP5 KP6 KP7 F20 KP8 KP9 Yen Underscore KPComma
    110, 103, 98, 89, 90, 91, 92, 93, 94, 95, 111, 96, 97, N, N, N,
    // 96-111: F5 F6 F7 F3 F8 F9 Eisu F11 Kana F13 F16 F14 - F10 Application F12
    62, 63, 64, 60, 65, 66, N, 68, N, 104, 107, 105, N, 67, 118, 69,
    // 112-126: - F15 Help Home PageUp ForwardDelete F4 End F2 PageDown F1 Left Right Down Up
    N, 106, 117, 74, 75, 76, 61, 77, 59, 78, 58, 80, 79, 81, 82,
};

// The inverse, stored by (usage + 32) mod 256: usages 224..255 at 0..31, 0..118 at 32..150.
constexpr std::size_t kInverseSize = 151;
constexpr std::array<uint16_t, kInverseSize> MakeInverse() {
  std::array<uint16_t, kInverseSize> inverse{};
  for (auto& v : inverse) v = kUnmappedVirtualKey;
  for (std::size_t code = 0; code < kVirtualKeyToUsage.size(); ++code) {
    uint8_t usage = kVirtualKeyToUsage[code];
    if (usage == N) continue;
    inverse[(usage + 32u) & 0xFFu] = static_cast<uint16_t>(code);
  }
  return inverse;
}
constexpr std::array<uint16_t, kInverseSize> kUsageToVirtualKey = MakeInverse();

// X11 key codes (evdev numbering) -> virtual key codes; keys of the same place and meaning.
struct X11Key {
  uint8_t x11;
  uint8_t virtualKey;
};
constexpr X11Key kX11Keys[] = {
    {9, 53},     // Escape
    {10, 18},  {11, 19},  {12, 20},  {13, 21},  {14, 23},  // 1 2 3 4 5
    {15, 22},  {16, 26},  {17, 28},  {18, 25},  {19, 29},  // 6 7 8 9 0
    {20, 27},    // minus
    {21, 24},    // equal
    {22, 51},    // BackSpace
    {23, 48},    // Tab
    {24, 12},  {25, 13},  {26, 14},  {27, 15},  {28, 17},  // Q W E R T
    {29, 16},  {30, 32},  {31, 34},  {32, 31},  {33, 35},  // Y U I O P
    {34, 33},    // bracketleft
    {35, 30},    // bracketright
    {36, 36},    // Return
    {37, 59},    // Control_L
    {38, 0},   {39, 1},   {40, 2},   {41, 3},   {42, 5},   // A S D F G
    {43, 4},   {44, 38},  {45, 40},  {46, 37},             // H J K L
    {47, 41},    // semicolon
    {48, 39},    // apostrophe
    {49, 50},    // grave
    {50, 56},    // Shift_L
    {51, 42},    // backslash
    {52, 6},   {53, 7},   {54, 8},   {55, 9},   {56, 11},  // Z X C V B
    {57, 45},  {58, 46},                                   // N M
    {59, 43},    // comma
    {60, 47},    // period
    {61, 44},    // slash
    {62, 60},    // Shift_R
    {63, 67},    // KP_Multiply
    {64, 58},    // Alt_L -> option
    {65, 49},    // space
    {66, 57},    // Caps_Lock
    {67, 122}, {68, 120}, {69, 99},  {70, 118}, {71, 96},  // F1 F2 F3 F4 F5
    {72, 97},  {73, 98},  {74, 100}, {75, 101}, {76, 109}, // F6 F7 F8 F9 F10
    {77, 71},    // Num_Lock: the keypad clear key sits there
    {79, 89},  {80, 91},  {81, 92},                        // KP_7 KP_8 KP_9
    {82, 78},    // KP_Subtract
    {83, 86},  {84, 87},  {85, 88},                        // KP_4 KP_5 KP_6
    {86, 69},    // KP_Add
    {87, 83},  {88, 84},  {89, 85},  {90, 82},             // KP_1 KP_2 KP_3 KP_0
    {91, 65},    // KP_Decimal
    {94, 10},    // the ISO key beside the left shift
    {95, 103},   // F11
    {96, 111},   // F12
    {97, 94},    // Japanese ro (underscore)
    {100, 104},  // Henkan -> kana
    {102, 102},  // Muhenkan -> eisu
    {103, 95},   // KP_Separator (Japanese keypad comma)
    {104, 76},   // KP_Enter
    {105, 62},   // Control_R
    {106, 75},   // KP_Divide
    {108, 61},   // Alt_R -> right option
    {110, 115},  // Home
    {111, 126},  // Up
    {112, 116},  // Prior
    {113, 123},  // Left
    {114, 124},  // Right
    {115, 119},  // End
    {116, 125},  // Down
    {117, 121},  // Next
    {118, 114},  // Insert: the help key sits there
    {119, 117},  // Delete (forward)
    {121, 74},   // XF86AudioMute
    {122, 73},   // XF86AudioLowerVolume
    {123, 72},   // XF86AudioRaiseVolume
    {125, 81},   // KP_Equal
    {132, 93},   // yen
    {133, 55},   // Super_L -> command
    {134, 54},   // Super_R -> right command
    {135, 110},  // Menu -> application key
    {146, 114},  // Help
    {191, 105}, {192, 107}, {193, 113}, {194, 106},        // F13 F14 F15 F16
    {195, 64},  {196, 79},  {197, 80},  {198, 90},         // F17 F18 F19 F20
};

constexpr std::array<uint16_t, 256> MakeX11Table() {
  std::array<uint16_t, 256> table{};
  for (auto& v : table) v = kUnmappedVirtualKey;
  for (const X11Key& k : kX11Keys) table[k.x11] = k.virtualKey;
  return table;
}
constexpr std::array<uint16_t, 256> kX11ToVirtualKey = MakeX11Table();

// Usage -> X11 key code, composed from the two tables above; walking the X11 codes upwards
// lets the lower code keep a usage that two keys share.
constexpr std::array<uint8_t, 256> MakeUsageToX11() {
  std::array<uint8_t, 256> table{};
  for (std::size_t x11 = 0; x11 < kX11ToVirtualKey.size(); ++x11) {
    const uint16_t virtualKey = kX11ToVirtualKey[x11];
    if (virtualKey >= kVirtualKeyToUsage.size()) continue;
    const uint8_t usage = kVirtualKeyToUsage[virtualKey];
    if (usage != N && table[usage] == 0) table[usage] = static_cast<uint8_t>(x11);
  }
  return table;
}
constexpr std::array<uint8_t, 256> kUsageToX11 = MakeUsageToX11();

}  // namespace

uint8_t VirtualKeyToUsage(uint32_t virtualKey) {
  return virtualKey < kVirtualKeyToUsage.size() ? kVirtualKeyToUsage[virtualKey] : kUnmappedUsage;
}

uint16_t UsageToVirtualKey(uint32_t usage) {
  if (usage > 0xFF) return kUnmappedVirtualKey;  // would otherwise wrap onto another usage
  std::size_t index = (usage + 32u) & 0xFFu;
  return index < kInverseSize ? kUsageToVirtualKey[index] : kUnmappedVirtualKey;
}

uint16_t X11KeyCodeToVirtualKey(uint32_t x11KeyCode) {
  return x11KeyCode < kX11ToVirtualKey.size() ? kX11ToVirtualKey[x11KeyCode] : kUnmappedVirtualKey;
}

uint32_t UsageToX11KeyCode(uint32_t usage) { return usage < kUsageToX11.size() ? kUsageToX11[usage] : 0; }

}  // namespace kelmark::rdc::keys
