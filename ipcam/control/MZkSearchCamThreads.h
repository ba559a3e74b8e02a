// Camera type detection: given a host and port, the maker probes find which control interface
// answers (and which Foscam generation, and how much the camera's user may do), the table
// probe tries the stream URLs of the model tables, and the preparation reads every settings
// group once. The search thread owns its probes and joins each before it ends; its results
// wait in its fields for the camera's end handler, which applies them on the main thread
// (the maker set, generation and level are atomic stores made on the thread itself). Probe
// levels stay in the probes: the search keeps the first positive maker's level.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "camera/MZkCameraCommand.h"
#include "camera/MZkCameraParameters.h"
#include "foundation/base/MZkType.h"
#include "ipcam/stream/MZkIPCamList.h"

namespace orbusta {

class TZkCamera;

// What the probes' replies say (lower-case texts, compared by substring); pure functions.
namespace ZkProbe {
bool FoscamStatus(const std::string& Reply);             // first generation: "sys_ver="
bool Grants(const std::string& Reply);                   // not empty, not an HTML page
bool FoscamProxyFront(const std::string& Reply);         // the CGI-proxy generation's front page
TZkUserAccess PanasonicLevel(const std::string& Reply);  // uaNone: not a Panasonic page
bool DLinkDevicePage(const std::string& Reply);
bool DLinkParamPage(const std::string& Reply);
bool DLinkNamePage(const std::string& Reply);
TZkUserAccess AxisLevel(const std::string& ParamList);  // uaNone: not an Axis parameter list
bool AxisAdmin(const std::string& Groups);
bool MobotixMoves(const std::string& Reply);
}  // namespace ZkProbe

// Base of the detection workers: requests that the thread's abort cuts short.
class TZkDetectThread : public TZkBaseCamThread {
public:
    using TZkBaseCamThread::TZkBaseCamThread;

protected:
    // The body of a GET with the camera's login, in lower case ("" when it failed or the thread
    // was aborted).
    std::string Get(const std::string& URL);
    // Whether URL delivers JPEG data.
    bool ProbeMJPEG(const std::string& URL);
    bool Stopped() const { return FTAbort.load() || Terminated(); }
};

// A maker probe of one host and port; FLevel is the level the camera's login reached.
class TCamThread : public TZkDetectThread {
public:
    TCamThread(TZkCamera* ACamera, const std::string& AIP, uint16_t APort);
    virtual TZkProtocolVersion GetProtocolVersion() const { return zkpvVer1; }

    const std::string FIP;
    const uint16_t FPort;
    std::atomic<TZkUserAccess> FLevel{uaNone};

protected:
    void Execute() override;
    // True when the maker answers; raises FLevel as the requests succeed.
    virtual bool Probe() = 0;
    std::string Base() const;
    // Camera's user name and password, copied at creation.
    std::string FUser, FPassword;
};

class TIsFoscamThread : public TCamThread {
public:
    using TCamThread::TCamThread;
    TZkProtocolVersion GetProtocolVersion() const override { return FProtocolVersion.load(); }
    std::atomic<TZkProtocolVersion> FProtocolVersion{zkpvVer1};

protected:
    bool Probe() override;
};

class TIsPanasonicThread : public TCamThread {
public:
    using TCamThread::TCamThread;

protected:
    bool Probe() override;
};

class TIsDLinkThread : public TCamThread {
public:
    using TCamThread::TCamThread;
    std::atomic<int32_t> FModelIndex{0};

protected:
    bool Probe() override;
};

class TIsAxisThread : public TCamThread {
public:
    using TCamThread::TCamThread;

protected:
    bool Probe() override;
};

class TIsMobotixThread : public TCamThread {
public:
    using TCamThread::TCamThread;

protected:
    bool Probe() override;
};

// What the templates of the model tables read of a camera under detection: its own settings,
// with the host, ports and channel it was given (not those of its URL).
TZkCamURLSettings ZkDetectURLSettings(TZkCamera& Camera);

// One row of the model tables: its URL expanded and probed.
class TIsCamDeviceThread : public TZkDetectThread {
public:
    TIsCamDeviceThread(TZkCamera* ACamera, const TZkCamURLSettings& Settings, const TZkCamFormat& Row);
    std::string URL;  // expanded
    std::string Models;
    TZkCameraTypes Devices;

protected:
    void Execute() override;

private:
    TZkCamURLSettings FSettings;
};

// The table probe: every applicable row, at most P rows at once (P = the smaller of the
// camera's MaxCameraSearchThreadCount and the client's connection count).
class TIsCamDevicesThread : public TZkDetectThread {
public:
    TIsCamDevicesThread(TZkCamera* ACamera, TZkCameraTypes ATypes, TZkVideoFormat AVideoFormat,
                        const TZkCamURLSettings& Settings);
    void Abort() override;

    const TZkCameraTypes CameraTypes;
    const TZkVideoFormat VideoFormat;
    std::string URL;  // the result ("" for none)
    std::string Models;
    TZkCameraTypes Devices;

protected:
    void Execute() override;

private:
    TZkMutex FSlotsLock;  // guards FSlots
    std::vector<std::unique_ptr<TIsCamDeviceThread>> FSlots ZK_GUARDED_BY(FSlotsLock);
    TZkCamURLSettings FSettings;
};

// The search: reachability, the maker probes at once, the table probe when no maker answered,
// then the preparation of the camera found.
class TSearchCameraThread : public TZkDetectThread {
public:
    TSearchCameraThread(TZkCamera* ACamera, TZkCameraTypes ATypes, TZkProtocolVersion AVersion,
                        TZkVideoFormat AVideoFormat);
    ~TSearchCameraThread() override;
    void Abort() override;

    const TZkCameraTypes CameraTypes;
    const TZkVideoFormat VideoFormat;

    // Results for the end handler (valid once the thread finished).
    TZkCameraTypes FoundTypes;
    TZkProtocolVersion ProtocolVersion = zkpvVer1;
    TZkUserAccess Level = uaNone;
    std::string TableURL, TableModels;  // a table row's URL and models ("" when a maker answered)
    bool Prepared = false;              // Prepared values hold every group read
    std::unique_ptr<TZkCamReadResult> PreparedValues;

    // Applies the results to the camera (main thread).
    void Apply();

protected:
    void Execute() override;

private:
    TZkCameraTypes SearchCameraToIP(const std::string& Host, uint16_t Port);
    bool Prepare();
    // Joins Thread (aborting it first when Abort is set), then frees it.
    template <class T>
    void Join(std::unique_ptr<T> TSearchCameraThread::*Field);

    std::string FHost;
    uint16_t FPort;
    std::string FAgent, FUser, FPassword;
    TZkTimeOut FPreset;
    TZkCamURLSettings FSettings;
    TZkMutex FProbesLock;  // guards the probe fields while Abort may read them
    std::unique_ptr<TIsFoscamThread> FFoscam ZK_GUARDED_BY(FProbesLock);
    std::unique_ptr<TIsPanasonicThread> FPanasonic ZK_GUARDED_BY(FProbesLock);
    std::unique_ptr<TIsDLinkThread> FDLink ZK_GUARDED_BY(FProbesLock);
    std::unique_ptr<TIsAxisThread> FAxis ZK_GUARDED_BY(FProbesLock);
    std::unique_ptr<TIsMobotixThread> FMobotix ZK_GUARDED_BY(FProbesLock);
    std::unique_ptr<TIsCamDevicesThread> FTable ZK_GUARDED_BY(FProbesLock);
    int32_t FDLinkModelIndex = 0;
};

// A preparation on its own: every settings group of CameraTypes' maker read into a copy, which
// the camera's end handler stores (Apply, main thread) when every read succeeded.
class TPrepareThread : public TZkDetectThread {
public:
    TPrepareThread(TZkCamera* ACamera, TZkCameraTypes ATypes, TZkProtocolVersion AVersion);

    const TZkCameraTypes CameraTypes;
    const TZkProtocolVersion ProtocolVersion;
    std::unique_ptr<TZkCamReadResult> PreparedValues;

    void Apply();

protected:
    void Execute() override;
};

}  // namespace orbusta
