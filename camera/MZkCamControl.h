// What the camera needs of the IP-camera control layer, which sits above it: one HTTP request
// run on the calling thread, and the control facade that picks the maker's interface. The unit
// that provides them (ipcam/control) installs them at load time; without them an IP camera
// sends nothing and its control queries answer empty. Installing is thread-safe; every call
// runs on its caller's thread (main thread, command thread, settings writer, detection).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/base/MZkType.h"
#include "foundation/net/MZkInetSettings.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

class TZkCamera;
class TZkBaseCamThread;
class TStringList;
struct TZkCamFormat;
struct TZkCamReadResult;

// The change made to the camera's user collection.
enum TZkCollectionItemOperation : uint8_t { zkcioAdd, zkcioDelete, zkcioModify };

// Cuts short the requests that listen to it, from any thread: Abort raises the flag and the
// abort flag of every client handle attached at that moment; a request attached later sees the
// raised flag at once. Reset lowers the flag for the next requests.
class TZkCamAbortSignal {
public:
    void Abort();
    void Reset() { FAborted.store(false); }
    bool Aborted() const { return FAborted.load(); }
    // A request in flight attaches its handle's flag for as long as it runs.
    void Attach(std::atomic<bool>* HandleFlag);
    void Detach(std::atomic<bool>* HandleFlag);

private:
    std::atomic<bool> FAborted{false};
    TZkMutex FLock;  // guards FHandles
    std::vector<std::atomic<bool>*> FHandles ZK_GUARDED_BY(FLock);
};

// One GET to a camera, with everything it is built from (copied from the camera when it was
// made, so that the request reads no camera field while it runs).
struct TZkCamRequest {
    enum TKind : uint8_t {
        rkCommand,  // the outcome alone matters
        rkBody,     // the body is read (up to MaxSize bytes)
        rkProbe     // one block is read and tested for JPEG data
    };
    TKind Kind = rkCommand;
    std::string URL;
    uint16_t DefaultPort = 80;  // for a URL that names no port
    std::string Agent;          // empty: the client's own
    std::string UserName;
    std::string Password;  // never logged or shown
    TZkMFProxyMode ProxyMode = zkmNoProxy;
    std::string ProxyHost;
    uint16_t ProxyPort = 0;
    std::string ProxyUserName;
    std::string ProxyPassword;  // never logged or shown
    TZkTimeOut Preset = zktMedium;
    // rkBody: reading stops once at least this many bytes arrived.
    uint32_t MaxSize = 0xFFFFFFFFu;
    // rkBody: a "404 not found" text in the body ends the reading (a camera's error page);
    // a file download turns this off, since a file may hold that text.
    bool StopAtNotFoundText = true;
    // Any of these raised stops the request (not owned; they outlive it).
    std::vector<TZkCamAbortSignal*> Abort;
    // The caller's own flag, honoured like an abort; may be null.
    const std::atomic<bool>* Flag = nullptr;
    // Body reads: called with the byte count of each block read (the host is the URL's).
    std::function<void(int32_t Size, const std::string& Host)> OnDataRead;
};

struct TZkCamResponse {
    bool Success = false;  // the exchange worked and its final status was not a failure
    uint32_t Status = 0;   // the final status; 0 when none came
    bool Aborted = false;
    bool Truncated = false;  // rkBody: reading stopped at MaxSize
    bool IsJPEG = false;     // rkProbe: the block held JPEG data
    std::string Body;        // rkBody: the bytes read; rkProbe: empty
    std::string Error;       // why it failed, without credentials
};

// The control layer. Every operation takes the camera first and answers empty (false, "",
// the empty set) when the camera is not an IP camera, has no maker with a control interface
// or has its commands locked.
class IZkIPCamControl {
public:
    virtual ~IZkIPCamControl() = default;

    // One request on the calling thread.
    virtual void Request(const TZkCamRequest& Request, TZkCamResponse& Response) = 0;

    // The facade.
    virtual TZkCamProperties GetAvailableProperties(TZkCamera* Camera, TZkCamPropertyGroup Group) = 0;
    virtual TZkCamProperties GetAccessibleProperties(TZkCamera* Camera, TZkCamPropertyGroup Group) = 0;
    virtual TZkCamMethods GetAvailableMethods(TZkCamera* Camera, TZkCamPropertyGroup Group) = 0;
    virtual TZkCamMethods GetAccessibleMethods(TZkCamera* Camera, TZkCamPropertyGroup Group) = 0;
    // Reads one group into the camera (on the main thread; from another thread the values are
    // handed to the main thread and stored there). False, and nothing changed, on failure.
    virtual bool GetFromCamera(TZkCamera* Camera, TZkCamPropertyGroup Group) = 0;
    // Reads one group into Into without touching the camera's settings (any thread).
    virtual bool ReadFromCamera(TZkCamera* Camera, TZkCamPropertyGroup Group, TZkCamReadResult& Into) = 0;
    virtual std::string SetToCameraURL(TZkCamera* Camera, TZkCamPropertyGroup Group, int32_t Index) = 0;
    virtual bool CallMethod(TZkCamera* Camera, TZkCamMethod Method, const std::string& Param, std::string& Result) = 0;
    virtual std::string SetPropURL(TZkCamera* Camera, TZkCamProperty Property, const std::string& Value) = 0;
    virtual std::string GetMJpegURL(TZkCamera* Camera) = 0;
    virtual std::string GetH264URL(TZkCamera* Camera) = 0;
    virtual bool GetColorControlPropertyRange(TZkCamera* Camera, TZkColorControlProperty Property, int32_t& Min,
                                              int32_t& Max, int32_t& Default, int32_t& Step) = 0;
    virtual void GetMoveURLs(TZkCamera* Camera, TZkCamMovementEx Direction, std::string& URL, std::string& URL2) = 0;
    virtual std::string GetStopURL(TZkCamera* Camera, TZkCamMovementEx Direction) = 0;
    virtual bool NeedsMoveTimer(TZkCamera* Camera, TZkCamMovementEx Direction) = 0;
    virtual bool ChangeUsers(TZkCamera* Camera, TZkCollectionItemOperation Operation, int32_t Index) = 0;

    // Detection: a search thread (suspended, not started) for Types at the camera's host and
    // port, null when the layer has none; and, on the main thread once it ended, its results
    // applied to the camera.
    virtual TZkBaseCamThread* MakeSearchThread(TZkCamera* /*Camera*/, TZkCameraTypes /*Types*/,
                                               TZkProtocolVersion /*Version*/, TZkVideoFormat /*Format*/) {
        return nullptr;
    }
    virtual void ApplySearch(TZkCamera* /*Camera*/, TZkBaseCamThread* /*Thread*/) {}
    // A single maker probe at Host:Port (zkctFoscam, zkctPanasonic, zkctDLink or zkctAxis),
    // suspended, null for another maker; once it ended, whether the maker answered.
    virtual TZkBaseCamThread* MakeProbeThread(TZkCamera* /*Camera*/, TZkCameraType /*Maker*/,
                                              const std::string& /*Host*/, uint16_t /*Port*/) {
        return nullptr;
    }
    // The table probe for Types, suspended; once it ended, the URL, models and makers it found.
    virtual TZkBaseCamThread* MakeDevicesThread(TZkCamera* /*Camera*/, TZkCameraTypes /*Types*/,
                                                TZkVideoFormat /*Format*/) {
        return nullptr;
    }
    virtual void DevicesResult(TZkBaseCamThread* /*Thread*/, std::string& /*URL*/, std::string& /*Models*/,
                               TZkCameraTypes& /*Devices*/) {}
    // A preparation (every settings group read) for Types, suspended; on the main thread once
    // it ended, what it read applied to the camera.
    virtual TZkBaseCamThread* MakePrepareThread(TZkCamera* /*Camera*/, TZkCameraTypes /*Types*/,
                                                TZkProtocolVersion /*Version*/) {
        return nullptr;
    }
    virtual void ApplyPrepare(TZkCamera* /*Camera*/, TZkBaseCamThread* /*Thread*/) {}
    // The model table a camera of Format reads (High: its last row), and its rows 0..High that
    // apply to Types (all when Types is empty) expanded for the camera and appended to List.
    virtual const TZkCamFormat* CamFormatTable(TZkVideoFormat /*Format*/, int32_t& High) {
        High = -1;
        return nullptr;
    }
    virtual void FillCamURLs(TZkCamera* /*Camera*/, TStringList& /*List*/, const TZkCamFormat* /*Table*/,
                             int32_t /*High*/, TZkCameraTypes /*Types*/) {}
    // Whether an RTSP URL answers, with the camera's agent, login, RTSP preset and port.
    virtual bool CheckRTSP(TZkCamera* /*Camera*/, const std::string& /*URL*/) { return false; }
};

// Installs the control layer (null removes it); the object must outlive every camera.
void ZkRegisterIPCamControl(IZkIPCamControl* Control);
// The installed layer, or null.
IZkIPCamControl* ZkIPCamControl();

}  // namespace orbusta
