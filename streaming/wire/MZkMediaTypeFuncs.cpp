/*
 * Translates between media types, the data-kind words used on the wire and display text, and picks
 * the addressing for an outgoing block. The low five bits of a word name the kind, and three
 * higher bits tell which GUIDs accompany it. Conversions that mask the word accept these flags;
 * ConvertToMediaType compares it whole. Fallbacks for unknown input differ between functions, so
 * they are not interchangeable.
 */
#include "streaming/wire/MZkMediaTypeFuncs.h"

namespace orbusta {

namespace {
// Covers the kinds 1, 2, 4, 8 and 16; the address flags lie above it and never disturb the kind.
constexpr uint16_t kKindMask = 0x001F;
constexpr uint16_t kFlagFrom = 0x0100;
constexpr uint16_t kFlagTo = 0x0200;
constexpr uint16_t kFlagGroup = 0x0400;

// The order in which sets are named and searched.
constexpr TZkMediaType kSetOrder[] = {zkmtVideo, zkmtAudio, zkmtCmdData, zkmtUserData, zkmtFileData};

bool IsNull(const TGUID& G) { return G == TGUID{}; }
}  // namespace

uint16_t ConvertToDataType(TZkMediaType MediaType) {
    switch (MediaType) {
        case zkmtVideo: return ZkDataTypeVideo;
        case zkmtAudio: return ZkDataTypeAudio;
        case zkmtFileData: return ZkDataTypeFile;
        case zkmtCmdData: return ZkDataTypeCommand;
        default: return ZkDataTypeUserData;
    }
}

// Expects a bare kind: 0x0002 gives audio, but 0x0202 matches no case and gives video.
// DataTypeToMediaType answers audio for both.
TZkMediaType ConvertToMediaType(uint16_t DataType) {
    switch (DataType) {
        case ZkDataTypeAudio: return zkmtAudio;
        case ZkDataTypeUserData: return zkmtUserData;
        case ZkDataTypeCommand: return zkmtCmdData;
        case ZkDataTypeFile: return zkmtFileData;
        default: return zkmtVideo;
    }
}

TZkMediaType DataTypeToMediaType(uint16_t Flags) {
    switch (Flags & kKindMask) {
        case ZkDataTypeVideo: return zkmtVideo;
        case ZkDataTypeAudio: return zkmtAudio;
        case ZkDataTypeCommand: return zkmtCmdData;
        case ZkDataTypeFile: return zkmtFileData;
        default: return zkmtUserData;
    }
}

// Exactly one kind bit yields a set of one. Combined bits, such as 3 for video and audio, match no
// case and yield the empty set.
TZkMediaTypes ConvertToMediaTypes(uint16_t Flags) {
    switch (Flags & kKindMask) {
        case ZkDataTypeVideo: return {zkmtVideo};
        case ZkDataTypeAudio: return {zkmtAudio};
        case ZkDataTypeUserData: return {zkmtUserData};
        case ZkDataTypeCommand: return {zkmtCmdData};
        case ZkDataTypeFile: return {zkmtFileData};
        default: return {};
    }
}

std::string ConvertMediaTypeToStr(TZkMediaType MediaType) {
    switch (MediaType) {
        case zkmtVideo: return "Video";
        case zkmtAudio: return "Audio";
        case zkmtUserData: return "UserData";
        case zkmtFileData: return "FileData";
        case zkmtCmdData: return "CmdData";
    }
    return {};
}

std::string AppendMediaTypeName(const std::string& Text, const std::string& Name) {
    return Text.empty() ? Name : Text + " / " + Name;
}

// Names follow kSetOrder, so video and file data give "Video / FileData". An empty set gives empty
// text.
std::string ConvertMediaTypesToStr(TZkMediaTypes MediaTypes) {
    std::string text;
    for (TZkMediaType m : kSetOrder)
        if (MediaTypes.Contains(m)) text = AppendMediaTypeName(text, ConvertMediaTypeToStr(m));
    return text;
}

// When several types are present the earliest in kSetOrder wins. Video is also the answer for an
// empty set, so callers who care must test for that first.
TZkMediaType ConvertSetToMediaType(TZkMediaTypes MediaTypes) {
    for (TZkMediaType m : kSetOrder)
        if (MediaTypes.Contains(m)) return m;
    return zkmtVideo;
}

// GUIDTo and GUIDGroup are filled even when UseGUID is false. Audio has no case of its own and
// shares the video addressing.
uint8_t GetGUIDs(uint16_t& DataType, bool UseGUID, const TGUID& GUIDFrom, const TGUID& VideoTo, const TGUID& VideoGroup,
                 const TGUID& UserDataTo, const TGUID& UserDataGroup, const TGUID& FileTo, const TGUID& FileGroup,
                 const TGUID& CmdTo, const TGUID& CmdGroup, TGUID& GUIDTo, TGUID& GUIDGroup) {
    switch (DataType & kKindMask) {
        case ZkDataTypeUserData:
            GUIDTo = UserDataTo;
            GUIDGroup = UserDataGroup;
            break;
        case ZkDataTypeCommand:
            GUIDTo = CmdTo;
            GUIDGroup = CmdGroup;
            break;
        case ZkDataTypeFile:
            GUIDTo = FileTo;
            GUIDGroup = FileGroup;
            break;
        default:
            GUIDTo = VideoTo;
            GUIDGroup = VideoGroup;
            break;
    }
    // Flags are only added, never cleared: bits already set in DataType on entry stay and are
    // counted below.
    if (UseGUID) {
        if (!IsNull(GUIDFrom)) DataType |= kFlagFrom;
        if (!IsNull(GUIDTo)) DataType |= kFlagTo;
        if (!IsNull(GUIDGroup)) DataType |= kFlagGroup;
    }
    // Counts 16 bytes per flagged GUID. A command (8) with a sender and a group but a null target
    // becomes 0x0508 and returns 32; the maximum is 48.
    uint8_t bytes = 0;
    for (uint16_t bit : {kFlagFrom, kFlagTo, kFlagGroup})
        if ((DataType & bit) != 0) bytes += 16;
    return bytes;
}

}  // namespace orbusta
