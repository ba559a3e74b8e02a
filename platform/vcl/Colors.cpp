#include "platform/vcl/Colors.h"

namespace orbusta {

namespace {
// RGB values (red low byte) of the system colours in the light theme we stand in with.
constexpr uint32_t kSystemColors[COLOR_SYSTEM_COUNT] = {
    0xC8C8C8, 0x000000, 0xD1B499, 0xDBCDBF, 0xF0F0F0, 0xFFFFFF, 0x646464, 0x000000, 0x000000, 0x000000, 0xB4B4B4,
    0xFCF7F4, 0xABABAB, 0xFF9933, 0xFFFFFF, 0xF0F0F0, 0xA0A0A0, 0x6D6D6D, 0x000000, 0x000000, 0xFFFFFF, 0x696969,
    0xE3E3E3, 0x000000, 0xE1FFFF, 0x000000, 0xCC6600, 0xEAD1B9, 0xF2E4D7, 0xFF9933, 0xF0F0F0,
};
}  // namespace

uint32_t GetSysColor(int Index) {
    if (Index < 0 || Index >= COLOR_SYSTEM_COUNT) return 0;
    return kSystemColors[Index];
}

TColor ColorToRGB(TColor Color) {
    if (Color < 0) return static_cast<TColor>(GetSysColor(Color & 0xFF));
    return Color;
}

}  // namespace orbusta
