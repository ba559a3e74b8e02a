// The sender's send options: per data kind, whether its send thread keeps streaming or sends
// only the data at hand and disconnects. Owned by the sender; set on the main thread, read
// when a send thread is made.
#pragma once

#include <cstdint>

#include "foundation/base/MZkType.h"
#include "platform/rtl/Classes.h"

namespace orbusta {

enum TZkMSendType : uint8_t {
    zkmvstOnlyCurrentData,  // connect, send one batch of queued data, disconnect
    zkmvstStream            // stay connected and keep sending, with keep-alives when idle
};

class TZkSendOptions : public TPersistent {
public:
    explicit TZkSendOptions(TPersistent* AParent = nullptr) : FParent(AParent) {}
    TPersistent* GetOwner() const override { return FParent; }

    TZkMSendType Video() const { return FVideo; }
    void SetVideo(TZkMSendType V) { FVideo = V; }
    TZkMSendType Audio() const { return FAudio; }
    void SetAudio(TZkMSendType V) { FAudio = V; }
    TZkMSendType UserData() const { return FUserData; }
    void SetUserData(TZkMSendType V) { FUserData = V; }
    TZkMSendType Cmd() const { return FCmd; }
    void SetCmd(TZkMSendType V) { FCmd = V; }
    TZkMSendType FileData() const { return FFileData; }
    void SetFileData(TZkMSendType V) { FFileData = V; }

private:
    TPersistent* FParent;  // not owned
    TZkMSendType FVideo = zkmvstStream;
    TZkMSendType FAudio = zkmvstStream;
    TZkMSendType FUserData = zkmvstStream;
    TZkMSendType FCmd = zkmvstStream;
    TZkMSendType FFileData = zkmvstStream;
};

// The option of the kind's word (1, 2, 4, 8, 16); any other word zkmvstStream.
TZkMSendType SendTypeForDataType(const TZkSendOptions& Options, uint16_t DataType);

}  // namespace orbusta
