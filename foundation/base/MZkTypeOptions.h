// Option objects that several components publish: the proxy settings, which call their owner back
// on every change, and the media server's buffer kind and size limit per data kind. Each is owned
// by the component that publishes it and used on that component's (main) thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/base/MZkType.h"
#include "platform/rtl/Classes.h"

namespace orbusta {

// What an owner of proxy settings offers them: re-apply the settings after a change.
class IProxyProperty {
public:
    virtual void UpdateProxy() = 0;

protected:
    ~IProxyProperty() = default;
};

// Proxy settings. Every setter stores its value and then calls the owner's UpdateProxy, also
// when the value did not change. The owner is a plain back reference: it owns this object.
class TZkProxyProperty : public TPersistent {
public:
    explicit TZkProxyProperty(IProxyProperty* Parent) : Parent(Parent) {}

    TZkMFProxyMode ProxyMode() const { return FProxyMode; }
    void SetProxyMode(TZkMFProxyMode Value);
    const std::string& Host() const { return FHost; }
    void SetHost(const std::string& Value);
    int32_t Port() const { return FPort; }
    void SetPort(int32_t Value);
    const std::string& Username() const { return FUsername; }
    void SetUsername(const std::string& Value);
    // A secret: never written to logs or error texts.
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& Value);

    // Another TZkProxyProperty is copied field by field without calling UpdateProxy.
    void Assign(const TPersistent* Source) override;

private:
    void Changed();

    IProxyProperty* Parent;  // not owned
    TZkMFProxyMode FProxyMode = zkmNoProxy;
    std::string FHost;
    int32_t FPort = 8080;
    std::string FUsername;
    std::string FPassword;
};

// Buffer kind and size limit per data kind, for the media server's client buffers.
class TZkBufferOptions : public TPersistent {
public:
    explicit TZkBufferOptions(TPersistent* Owner) : Parent(Owner) {}

    TPersistent* GetOwner() const override { return Parent; }
    // Another TZkBufferOptions: all eleven values are copied.
    void Assign(const TPersistent* Source) override;

    // The kind and limit for a data-kind code (1 video, 2 audio, 4 user data, 8 command,
    // 16 file); EZkMediaError "Unknown data type" for any other code.
    TZkStreamType GetStreamType(uint16_t DataType) const;
    uint32_t GetMaxBufferSize(uint16_t DataType) const;

    TZkStreamType Video() const { return FVideo; }
    void SetVideo(TZkStreamType Value) { FVideo = Value; }
    TZkStreamType Audio() const { return FAudio; }
    void SetAudio(TZkStreamType Value) { FAudio = Value; }
    TZkStreamType UserData() const { return FUserData; }
    void SetUserData(TZkStreamType Value) { FUserData = Value; }
    TZkStreamType Cmd() const { return FCmd; }
    void SetCmd(TZkStreamType Value) { FCmd = Value; }
    TZkStreamType FileData() const { return FFileData; }
    void SetFileData(TZkStreamType Value) { FFileData = Value; }

    uint32_t VideoBufferSize() const { return FVideoBufferSize; }
    void SetVideoBufferSize(uint32_t Value) { FVideoBufferSize = Value; }
    uint32_t AudioBufferSize() const { return FAudioBufferSize; }
    void SetAudioBufferSize(uint32_t Value) { FAudioBufferSize = Value; }
    uint32_t UserDataBufferSize() const { return FUserBufferSize; }
    void SetUserDataBufferSize(uint32_t Value) { FUserBufferSize = Value; }
    uint32_t CmdBufferSize() const { return FCmdBufferSize; }
    void SetCmdBufferSize(uint32_t Value) { FCmdBufferSize = Value; }
    uint32_t FileDataBufferSize() const { return FFileBufferSize; }
    void SetFileDataBufferSize(uint32_t Value) { FFileBufferSize = Value; }

    TZkBufferLimitType LimitType() const { return FLimitType; }
    void SetLimitType(TZkBufferLimitType Value) { FLimitType = Value; }

private:
    TPersistent* Parent;  // not owned: the object that publishes these options
    TZkStreamType FVideo = zkstMemory;
    TZkStreamType FAudio = zkstMemory;
    TZkStreamType FUserData = zkstMemory;
    TZkStreamType FCmd = zkstMemory;
    TZkStreamType FFileData = zkstFile;
    uint32_t FVideoBufferSize = 819200;
    uint32_t FAudioBufferSize = 1638400;
    uint32_t FUserBufferSize = 8192000;
    uint32_t FCmdBufferSize = 819200;
    uint32_t FFileBufferSize = 10485760;
    TZkBufferLimitType FLimitType = zkbltLimitMemory;
};

}  // namespace orbusta
