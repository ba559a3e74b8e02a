/*
 * Copies connection options from one object to another and looks up the time-out or blocking flag
 * that belongs to a data kind. The receiver variant differs only in the values its constructor
 * sets, so copying and lookups treat both classes alike. The lookups compare the whole word, so
 * they expect a bare kind such as 8 for commands, without addressing flags.
 */
#include "streaming/wire/MZkConnectionProp.h"

namespace orbusta {

// A null Source fails the cast just like a foreign type, so both reach the base class. The owner
// is left alone: the copy still belongs to its own component.
void TZkConnectionProperties::Assign(const TPersistent* Source) {
    const auto* src = dynamic_cast<const TZkConnectionProperties*>(Source);
    if (src == nullptr) {
        TPersistent::Assign(Source);
        return;
    }
    FConnectTimeout = src->FConnectTimeout;
    FVideoTimeout = src->FVideoTimeout;
    FAudioTimeout = src->FAudioTimeout;
    FCmdTimeout = src->FCmdTimeout;
    FDataTimeout = src->FDataTimeout;
    FFileTimeout = src->FFileTimeout;
    FUseBlockingSocketsForConnect = src->FUseBlockingSocketsForConnect;
    FUseBlockingSocketsForVideo = src->FUseBlockingSocketsForVideo;
    FUseBlockingSocketsForAudio = src->FUseBlockingSocketsForAudio;
    FUseBlockingSocketsForCmd = src->FUseBlockingSocketsForCmd;
    FUseBlockingSocketsForData = src->FUseBlockingSocketsForData;
    FUseBlockingSocketsForFile = src->FUseBlockingSocketsForFile;
}

// The base initialisers run first; the connect time-out therefore stays 3000 and the blocking
// flags keep the base defaults.
TZkReceiverConnectionProperties::TZkReceiverConnectionProperties(TPersistent* AOwner)
    : TZkConnectionProperties(AOwner) {
    FVideoTimeout = 15000;
    FAudioTimeout = 15000;
    FCmdTimeout = 15000;
    FDataTimeout = 15000;
    FFileTimeout = 15000;
}

int32_t GetTimeOut(const TZkConnectionProperties& Props, uint16_t DataType) {
    switch (DataType) {
        case ZkDataTypeVideo: return Props.VideoTimeout();
        case ZkDataTypeAudio: return Props.AudioTimeout();
        case ZkDataTypeUserData: return Props.DataTimeout();
        case ZkDataTypeCommand: return Props.CmdTimeout();
        case ZkDataTypeFile: return Props.FileTimeout();
        default: return 15000;
    }
}

bool GetUseBlocking(const TZkConnectionProperties& Props, uint16_t DataType) {
    switch (DataType) {
        case ZkDataTypeVideo: return Props.UseBlockingSocketsForVideo();
        case ZkDataTypeAudio: return Props.UseBlockingSocketsForAudio();
        case ZkDataTypeUserData: return Props.UseBlockingSocketsForData();
        case ZkDataTypeCommand: return Props.UseBlockingSocketsForCmd();
        case ZkDataTypeFile: return Props.UseBlockingSocketsForFile();
        default: return true;
    }
}

// With the default flag, false, the result is 0 even though ConnectTimeout holds 3000.
int32_t GetConnectTimeOut(const TZkConnectionProperties& Props) {
    return Props.UseBlockingSocketsForConnect() ? Props.ConnectTimeout() : 0;
}

}  // namespace orbusta
