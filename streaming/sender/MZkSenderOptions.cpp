/*
 * Picks the send type by exact match on the data kind's word, so a value combining two kinds
 * matches no case and means streaming.
 */
#include "streaming/sender/MZkSenderOptions.h"

namespace orbusta {

TZkMSendType SendTypeForDataType(const TZkSendOptions& Options, uint16_t DataType) {
    switch (DataType) {
        case ZkDataTypeVideo: return Options.Video();
        case ZkDataTypeAudio: return Options.Audio();
        case ZkDataTypeUserData: return Options.UserData();
        case ZkDataTypeCommand: return Options.Cmd();
        case ZkDataTypeFile: return Options.FileData();
        default: return zkmvstStream;
    }
}

}  // namespace orbusta
