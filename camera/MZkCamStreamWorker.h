// What the camera knows of its stream workers (the HTTP and RTSP stream threads and the MJPEG
// file thread, which live with the IP-camera client): a common base the camera drives, the
// values it hands a new worker, the intake through which a worker feeds the camera, and the
// registry through which the unit that provides a kind of worker makes it. The camera owns nothing here: the workers
// free themselves when they end and clear the camera's reference through their end handler (main thread). Abort and the
// frame-rate setter are called on the main thread while the worker runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/base/MZkThreadBase.h"
#include "foundation/base/MZkType.h"
#include "foundation/net/MZkTypeNet.h"

namespace orbusta {

class TStream;
class TStringList;
class TZkCamera;

// The camera's intake for its stream workers' compressed bytes: all a worker uses of the
// camera's frame pipeline. The camera implements it; workers call it on their own thread.
class IZkCamStreamIntake {
public:
    // Copies Size bytes at Data into the pipeline.
    virtual void IntakeBuffer(const uint8_t* Data, int64_t Size) = 0;
    // Copies min(Size, what is left) bytes of Stream from its position into the pipeline.
    virtual void IntakeStream(TStream& Stream, int64_t Size) = 0;
    // True while so much waits in the pipeline that the worker should hold back.
    virtual bool IntakeHoldBack() = 0;
    // The images that did not decode since the last call; the count starts again at 0.
    virtual int32_t IntakeTakeBadImages() = 0;
    // A played file: on, every image is decoded in order; off, behind the bytes handed in.
    virtual void IntakeFileMode(bool Value) = 0;
    // Whether the pipeline still decodes a played file or delivers frames decoded from it, and
    // its decoding passes so far (a worker waiting for the end of the file watches them for
    // progress).
    virtual bool IntakeFileDecoding() = 0;
    virtual uint64_t IntakeDecodePasses() = 0;

protected:
    ~IZkCamStreamIntake() = default;
};

enum TZkCamStreamKind : uint8_t { zkcskHTTP, zkcskRTSP, zkcskMJPEGFile };

// The values a camera hands a new stream worker. A URL with user information: its maker takes
// the credentials out of it (they replace UserName and Password) before the worker exists.
struct TZkCamStreamParams {
    std::string Agent;
    std::string URL;
    uint16_t Port = 0;
    std::string UserName;
    std::string Password;  // never logged or shown
    TZkCamProgressEvent Progress;
    double FramePerSec = 25;
    // HTTP only: cycled still images.
    bool CycleVideoImages = false;
    int32_t VideoImageIndex = 0;
    TStringList* VideoImagesURLs = nullptr;  // the camera's, not owned
    // MJPEG file only.
    std::string FileName;
    TNotifyEvent OnStartVideoFile;
};

// The base of every stream worker: created suspended, self-freeing, reporting errors to the
// camera with the worker kind's codes.
class TZkCamStreamWorker : public TZkBaseThreadWithErrorHandling {
public:
    // The stream workers' error codes are 5000 + n.
    static constexpr int32_t kStreamErrorBase = 5000;

    TZkCamStreamWorker(bool CreateSuspended, IZkStreamOwner* Camera)
        : TZkBaseThreadWithErrorHandling(CreateSuspended, Camera) {}

    // FTAbort: an abort was requested (written by Abort on the main thread). FTResult: the
    // stream ended normally; the camera sets it before it stops a stream it aborts.
    std::atomic<bool> FTAbort{false};
    std::atomic<bool> FTResult{false};

    virtual void SetFramePerSec(double Value) = 0;
    // Passes the camera's remux settings to a running FFmpeg object; false without one.
    virtual bool UpdateFFmpegRemux() { return false; }
    // HTTP: the index of the next cycled image.
    virtual int32_t VideoImageIndex() const { return 0; }
    // HTTP: the index of the next cycled image, set by the camera (main thread).
    virtual void SetVideoImageIndex(int32_t /*Value*/) {}
    // HTTP: runs (synchronised) after the cycled-image index advanced.
    TNotifyEvent OnChangeURLIndex;
    // Debug notices of the bytes read; set by the camera before the start.
    TZkDataReadDebugEvent OnDebugDataRead;
};

// ---------------------------------------------------------------------------------------------
// The engine seam: a media engine that plays a stream URL by itself (FFmpeg) and delivers its
// frames through the camera. The unit that provides one installs a maker; without one the
// stream threads use the suite's own client.

class TZkMBitmap;

// What a stream worker gives its engine before PlayVideo: where frames, state changes, logins
// and errors go. Frames and state changes come on the engine's playing thread.
struct TZkCamStreamEngineHooks {
    // One decoded frame (valid during the call); false stops the play.
    std::function<bool(TZkMBitmap* Frame, double Time)> OnFrame;
    // The play started / is stopping or failed.
    std::function<void()> OnPlaying;
    std::function<void()> OnStopping;
    // Asked when the server wants credentials; empty when the camera does not prompt.
    TZkOnLoginEvent OnLogin;
    TZkOnLoginFailedEvent OnLoginFailed;
    TZkCamErrorEvent OnError;
    TZkGetMediaStreamIndexEvent OnGetVideoStreamIndex;
};

class IZkCamStreamEngine {
public:
    virtual ~IZkCamStreamEngine() = default;
    // Installed once, before PlayVideo.
    virtual void SetHooks(const TZkCamStreamEngineHooks& Hooks) = 0;
    // Plays URL until the stream ends or Abort is called; frames go to the camera. Blocking.
    virtual void PlayVideo(const std::string& URL) = 0;
    // Ends PlayVideo within a second; any thread.
    virtual void Abort() = 0;
    // The last error code of the engine; 0 = none.
    virtual int32_t ErrCode() const = 0;
    // Switches the remux target of a playing stream; false when it cannot.
    virtual bool ChangeRemuxing(bool Active, const std::string& FileName) = 0;
};

// Makes an engine configured from the camera (its FFmpeg options, proxy, frame rate) and the
// stream's credentials; null when it cannot.
using TZkCamStreamEngineMaker = std::function<std::unique_ptr<IZkCamStreamEngine>(
    TZkCamera* Camera, const std::string& UserName, const std::string& Password, uint16_t HTTPPort, uint16_t RTSPPort)>;
// Usable, when given, says whether the engine can play at all (asked by
// ZkCamStreamEngineInstalled, outside the registry's lock); an empty maker removes the engine.
void ZkRegisterCamStreamEngine(TZkCamStreamEngineMaker Maker, std::function<bool()> Usable = {});
TZkCamStreamEngineMaker ZkFindCamStreamEngine();
// Whether an engine is installed and usable (FFmpeg can be used).
bool ZkCamStreamEngineInstalled();

// Makes a stream worker of one kind for a camera, created suspended; null when it cannot.
using TZkCamStreamWorkerMaker = std::function<TZkCamStreamWorker*(TZkCamera* Camera, const TZkCamStreamParams& Params)>;

// The makers by kind. The unit that provides a kind installs its maker at load time; an empty
// maker removes it. Thread-safe.
void ZkRegisterCamStreamWorker(TZkCamStreamKind Kind, TZkCamStreamWorkerMaker Maker);
TZkCamStreamWorkerMaker ZkFindCamStreamWorker(TZkCamStreamKind Kind);

// The login form the camera's ShowLoginDialog shows (caption Realm, fields filled with the
// given values; true and the fields copied back on OK). The unit that provides the form
// installs it at load time; an application or a test may install its own answer.
using TZkLoginDialogFunc =
    std::function<bool(TZkCamera* Camera, const std::string& Realm, std::string& UserName, std::string& Password)>;
void ZkRegisterLoginDialog(TZkLoginDialogFunc Dialog);
TZkLoginDialogFunc ZkFindLoginDialog();

}  // namespace orbusta
