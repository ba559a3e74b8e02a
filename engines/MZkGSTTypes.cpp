/*
 * Turns a raw format's ordinal into GStreamer's spelling by indexing a constant table.
 */
#include "engines/MZkGSTTypes.h"

namespace orbusta {

std::string ZkGFormatNameText(TZkGFormatName Name) {
    static const char* const kNames[] = {
        "",     "I420",  "YV12",   "YUY2",   "UYVY",  "AYUV",      "RGBx",      "BGRx",      "xRGB",
        "xBGR", "RGBA",  "BGRA",   "ARGB",   "ABGR",  "RGB",       "BGR",       "Y41B",      "Y42B",
        "YVYU", "Y444",  "v210",   "v216",   "NV12",  "NV21",      "GRAY8",     "GRAY16_BE", "GRAY16_LE",
        "v308", "RGB16", "BGR16",  "RGB15",  "BGR15", "UYVP",      "A420",      "RGB8P",     "YUV9",
        "YVU9", "IYU1",  "ARGB64", "AYUV64", "r210",  "I420_10LE", "I420_10BE", "I422_10LE", "I422_10BE"};
    // Only the count is checked: two swapped entries still compile, so keep the texts in the
    // enum's order.
    static_assert(sizeof(kNames) / sizeof(kNames[0]) == zkgfnI422_10BE + 1);
    // A value beyond the last member gets "", as zkgfnNone does.
    return Name <= zkgfnI422_10BE ? kNames[Name] : "";
}

}  // namespace orbusta
