// Option groups of the streaming connections: read time-outs and blocking flags per data
// kind (sender and receiver variants) and the compression kind per data kind. Owned by the
// component that publishes them; set on the main thread, read by its worker threads.
#pragma once

#include <cstdint>

#include "foundation/base/MZkType.h"
#include "platform/rtl/Classes.h"

namespace orbusta {

class TZkConnectionProperties : public TPersistent {
public:
    explicit TZkConnectionProperties(TPersistent* AOwner = nullptr) : FOwner(AOwner) {}

    // Copies the six time-outs and the six flags from another TZkConnectionProperties (or the
    // receiver variant); any other source raises the class library's assignment error.
    void Assign(const TPersistent* Source) override;
    TPersistent* GetOwner() const override { return FOwner; }

    // Milliseconds.
    int32_t ConnectTimeout() const { return FConnectTimeout; }
    void SetConnectTimeout(int32_t V) { FConnectTimeout = V; }
    int32_t VideoTimeout() const { return FVideoTimeout; }
    void SetVideoTimeout(int32_t V) { FVideoTimeout = V; }
    int32_t AudioTimeout() const { return FAudioTimeout; }
    void SetAudioTimeout(int32_t V) { FAudioTimeout = V; }
    int32_t CmdTimeout() const { return FCmdTimeout; }
    void SetCmdTimeout(int32_t V) { FCmdTimeout = V; }
    int32_t DataTimeout() const { return FDataTimeout; }
    void SetDataTimeout(int32_t V) { FDataTimeout = V; }
    int32_t FileTimeout() const { return FFileTimeout; }
    void SetFileTimeout(int32_t V) { FFileTimeout = V; }

    // Connect with ConnectTimeout instead of without a time-out.
    bool UseBlockingSocketsForConnect() const { return FUseBlockingSocketsForConnect; }
    void SetUseBlockingSocketsForConnect(bool V) { FUseBlockingSocketsForConnect = V; }
    // Reads of the kind block instead of polling until the kind's time-out.
    bool UseBlockingSocketsForVideo() const { return FUseBlockingSocketsForVideo; }
    void SetUseBlockingSocketsForVideo(bool V) { FUseBlockingSocketsForVideo = V; }
    bool UseBlockingSocketsForAudio() const { return FUseBlockingSocketsForAudio; }
    void SetUseBlockingSocketsForAudio(bool V) { FUseBlockingSocketsForAudio = V; }
    bool UseBlockingSocketsForCmd() const { return FUseBlockingSocketsForCmd; }
    void SetUseBlockingSocketsForCmd(bool V) { FUseBlockingSocketsForCmd = V; }
    bool UseBlockingSocketsForData() const { return FUseBlockingSocketsForData; }
    void SetUseBlockingSocketsForData(bool V) { FUseBlockingSocketsForData = V; }
    bool UseBlockingSocketsForFile() const { return FUseBlockingSocketsForFile; }
    void SetUseBlockingSocketsForFile(bool V) { FUseBlockingSocketsForFile = V; }

private:
    TPersistent* FOwner;  // the publishing component; not owned

protected:
    int32_t FConnectTimeout = 3000;
    int32_t FVideoTimeout = 3000;
    int32_t FAudioTimeout = 3000;
    int32_t FCmdTimeout = 15000;
    int32_t FDataTimeout = 10000;
    int32_t FFileTimeout = 10000;
    bool FUseBlockingSocketsForConnect = false;
    bool FUseBlockingSocketsForVideo = false;
    bool FUseBlockingSocketsForAudio = false;
    bool FUseBlockingSocketsForCmd = true;
    bool FUseBlockingSocketsForData = false;
    bool FUseBlockingSocketsForFile = true;
};

// The receiver's variant: every read time-out is 15000 ms.
class TZkReceiverConnectionProperties : public TZkConnectionProperties {
public:
    explicit TZkReceiverConnectionProperties(TPersistent* AOwner = nullptr);
};

// The compression kind per data kind (zktcNone by default).
class TZkCompressionOptions : public TPersistent {
public:
    explicit TZkCompressionOptions(TPersistent* AParent = nullptr) : FParent(AParent) {}
    TPersistent* GetOwner() const override { return FParent; }

    TZkCompressionType Video() const { return FVideo; }
    void SetVideo(TZkCompressionType V) { FVideo = V; }
    TZkCompressionType Audio() const { return FAudio; }
    void SetAudio(TZkCompressionType V) { FAudio = V; }
    TZkCompressionType UserData() const { return FUserData; }
    void SetUserData(TZkCompressionType V) { FUserData = V; }
    TZkCompressionType Cmd() const { return FCmd; }
    void SetCmd(TZkCompressionType V) { FCmd = V; }
    TZkCompressionType FileData() const { return FFileData; }
    void SetFileData(TZkCompressionType V) { FFileData = V; }

private:
    TPersistent* FParent;  // not owned
    TZkCompressionType FVideo = zktcNone;
    TZkCompressionType FAudio = zktcNone;
    TZkCompressionType FUserData = zktcNone;
    TZkCompressionType FCmd = zktcNone;
    TZkCompressionType FFileData = zktcNone;
};

// The read time-out of a channel of the kind: video 1, audio 2, user data 4, command 8,
// file 16; any other word 15000.
int32_t GetTimeOut(const TZkConnectionProperties& Props, uint16_t DataType);
// Whether reads of the kind block, by the same mapping; any other word true.
bool GetUseBlocking(const TZkConnectionProperties& Props, uint16_t DataType);
// ConnectTimeout when UseBlockingSocketsForConnect is set, else 0 (no time-out of our own).
int32_t GetConnectTimeOut(const TZkConnectionProperties& Props);

}  // namespace orbusta
