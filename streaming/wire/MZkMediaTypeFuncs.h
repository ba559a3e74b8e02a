// Data kinds between their wire word, their TZkMediaType member and their set, their names,
// and the choice of a block's addressee and group GUIDs by kind.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/base/MZkType.h"
#include "platform/rtl/Guid.h"

namespace orbusta {

// Member to word: video 1, audio 2, file 16, command 8, anything else 4.
uint16_t ConvertToDataType(TZkMediaType MediaType);
// Word 1, 2, 4, 8, 16 to its member; any other value gives zkmtVideo.
TZkMediaType ConvertToMediaType(uint16_t DataType);
// The low five bits of a flags word: 1 video, 2 audio, 8 command, 16 file, else user data.
TZkMediaType DataTypeToMediaType(uint16_t Flags);
// The low five bits of a flags word as a one-member set; any other value gives the empty set.
TZkMediaTypes ConvertToMediaTypes(uint16_t Flags);

// "Video", "Audio", "UserData", "FileData", "CmdData".
std::string ConvertMediaTypeToStr(TZkMediaType MediaType);
// The members' names joined by " / ", in the order video, audio, command, user data, file.
std::string ConvertMediaTypesToStr(TZkMediaTypes MediaTypes);
// Name alone when Text is empty, else Text + " / " + Name.
std::string AppendMediaTypeName(const std::string& Text, const std::string& Name);
// The first member present in the order video, audio, command, user data, file; the empty
// set gives zkmtVideo.
TZkMediaType ConvertSetToMediaType(TZkMediaTypes MediaTypes);

// Picks the addressee and group of a block by its kind (user data, commands and files their
// own pair, anything else the video pair); with UseGUID adds to DataType the flag of every
// non-zero GUID among GUIDFrom and the pair, and answers 16 per such flag.
uint8_t GetGUIDs(uint16_t& DataType, bool UseGUID, const TGUID& GUIDFrom, const TGUID& VideoTo, const TGUID& VideoGroup,
                 const TGUID& UserDataTo, const TGUID& UserDataGroup, const TGUID& FileTo, const TGUID& FileGroup,
                 const TGUID& CmdTo, const TGUID& CmdGroup, TGUID& GUIDTo, TGUID& GUIDGroup);

}  // namespace orbusta
