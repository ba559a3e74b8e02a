/*
 * Translates between the media-type enumeration, whose ordinals count up from 0, and the one-bit
 * codes used on the wire. One table indexed by ordinal serves both directions: member to code is a
 * lookup, code to member a scan. Shifting 1 by the ordinal is no substitute: zkmtFileData has
 * ordinal 3 but code 16, not 8.
 */
#include "foundation/base/MZkType.h"

namespace orbusta {

namespace {

// Wire code of each TZkMediaType member, indexed by ordinal.
constexpr uint16_t kWireCodeOfMember[] = {
    ZkDataTypeVideo,     // zkmtVideo
    ZkDataTypeAudio,     // zkmtAudio
    ZkDataTypeUserData,  // zkmtUserData
    ZkDataTypeFile,      // zkmtFileData
    ZkDataTypeCommand,   // zkmtCmdData
};
constexpr TZkMediaType kMembers[] = {zkmtVideo, zkmtAudio, zkmtUserData, zkmtFileData, zkmtCmdData};
// Compares lengths only; the order of both arrays must still follow the ordinals.
static_assert(std::size(kWireCodeOfMember) == std::size(kMembers));

}  // namespace

uint16_t ZkMediaTypeToDataType(TZkMediaType MediaType) {
    const auto ord = static_cast<size_t>(MediaType);
    // An ordinal past the table gives 0, which is no kind's code.
    return ord < std::size(kWireCodeOfMember) ? kWireCodeOfMember[ord] : 0;
}

std::optional<TZkMediaType> ZkDataTypeToMediaType(uint16_t DataType) {
    for (TZkMediaType m : kMembers)
        if (kWireCodeOfMember[m] == DataType) return m;
    return std::nullopt;
}

uint16_t ZkMediaTypesToDataTypes(TZkMediaTypes MediaTypes) {
    uint16_t bits = 0;
    for (TZkMediaType m : kMembers)
        if (MediaTypes.Contains(m)) bits |= kWireCodeOfMember[m];
    return bits;
}

TZkMediaTypes ZkDataTypesToMediaTypes(uint16_t DataTypes) {
    TZkMediaTypes set;
    for (TZkMediaType m : kMembers)
        if (DataTypes & kWireCodeOfMember[m]) set.Include(m);
    return set;
}

}  // namespace orbusta
