// Localised user-interface texts of the components in eight languages, and the font charset each
// language needs. Immutable compiled-in tables; every routine is read-only and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orbusta {

enum TZkMLanguage : uint8_t {
    zkmlEnglish,
    zkmlFrench,
    zkmlGerman,
    zkmlRussian,
    zkmlSpanish,
    zkmlPortugueseBr,
    zkmlChineseSimplified,
    zkmlChineseTraditional
};
inline constexpr int ZkMLanguageCount = 8;

struct TZkMLanguageStruct {
    uint32_t CodePage;
    uint8_t Charset;       // font character set: 0 Western, 204 Cyrillic, 134/136 Chinese
    uint32_t MessageBase;  // string-table number of the language's first message
};

// Indexed by TZkMLanguage. The bases do not follow the enumeration order.
inline constexpr TZkMLanguageStruct ZkMLanguageTable[ZkMLanguageCount] = {
    {1252, 0, 1000},    // zkmlEnglish
    {1252, 0, 4000},    // zkmlFrench
    {1252, 0, 3000},    // zkmlGerman
    {1251, 204, 2000},  // zkmlRussian
    {1252, 0, 5000},    // zkmlSpanish
    {1252, 0, 6000},    // zkmlPortugueseBr
    {936, 134, 7000},   // zkmlChineseSimplified
    {950, 136, 8000},   // zkmlChineseTraditional
};

enum TZkMMessageId : uint8_t {
    zkmmEnglishLanguageName,
    zkmmNativeLanguageName,
    zkmmAbort,
    zkmmAborting,
    zkmmAccessingCamera,
    zkmmSenderSent,
    zkmmReceiverReceived,
    zkmmCameraReceived,
    zkmmNoVideo,
    zkmmWebCamera,
    zkmmDesktop,
    zkmmTotal,
    zkmm_dlg_OK,
    zkmm_dlg_Cancel,
    zkmm_dlg_Apply,
    zkmm_dlg_Default,
    zkmm_wcd_Caption,
    zkmm_wcd_VideoProcAmp,
    zkmm_wcd_CameraControl,
    zkmm_wcd_Auto,
    zkmm_wcd_Pan,
    zkmm_wcd_Tilt,
    zkmm_wcd_Roll,
    zkmm_wcd_Zoom,
    zkmm_wcd_Exposure,
    zkmm_wcd_Iris,
    zkmm_wcd_Focus,
    zkmm_wcd_Brightness,
    zkmm_wcd_Contrast,
    zkmm_wcd_Hue,
    zkmm_wcd_Saturation,
    zkmm_wcd_Sharpness,
    zkmm_wcd_Gamma,
    zkmm_wcd_ColorEnable,
    zkmm_wcd_WhiteBalance,
    zkmm_wcd_BacklightCompensation,
    zkmm_wcd_Gain,
    zkmm_ld_Caption,
    zkmm_ld_Username,
    zkmm_ld_Password
};
inline constexpr int ZkMMessageCount = 40;

// Longest text a message read returns, in UTF-16 characters (a 200-character buffer less
// its terminator); longer texts are cut there.
inline constexpr size_t ZkMMaxMessageChars = 199;

// The string-table entry numbered ResourceId (a language's MessageBase + message ordinal, or one
// of the shared error texts), as UTF-8; "" when there is no such entry.
std::string ZkMLoadString(uint32_t ResourceId);

// The message of that language: entry MessageBase + ordinal, cut at ZkMMaxMessageChars
// characters; "" when the language or the entry is missing.
std::string ZkMGetMessage(TZkMLanguage Language, TZkMMessageId MessageId);

// The font character set of that language; 0 (the Western set) for an unknown language.
uint8_t ZkMGetCharset(TZkMLanguage Language);

// The longest prefix of a UTF-8 text that holds at most MaxChars UTF-16 characters, never
// splitting a character (a character outside the basic plane counts two).
std::string ZkMCutText(std::string_view Text, size_t MaxChars);

}  // namespace orbusta
