// The camera's stream workers: the HTTP stream thread (the suite's own MJPEG client, or an
// FFmpeg engine where one is installed), the RTSP stream thread (FFmpeg, else the client's own
// session negotiation) and the MJPEG file thread. The camera creates one suspended per stream
// through the worker registry and starts it; each frees itself when it ends and tells the
// camera through its end handler (main thread). Frames and errors are delivered on the worker
// (compressed bytes only through the camera's IZkCamStreamIntake); progress, login prompts and
// the image-index change run as synchronised calls.
// Lock order: docs/threads.md.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "camera/MZkCamStreamWorker.h"
#include "foundation/base/MZkType.h"
#include "ipcam/inet/MZkInetTypes.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

class TFileStream;
class TStream;
class TStringList;
class TZkCamera;

// ---------------------------------------------------------------------------------------------

enum TOperationResult : uint8_t { orSuccess, orFail, orRetry };

// Counts reconnects: the count starts again at 1 when more than GapMs passed since the
// previous reconnect, else it rises by 1.
class TZkReconnectCounter {
public:
    static constexpr int64_t kGapMs = 60000;
    int32_t Next(int64_t NowMs);
    int32_t Count() const { return FCount; }

private:
    int32_t FCount = 0;
    int64_t FLast = 0;
    bool FAny = false;
};

// Base of the stream workers: error texts 5001-5013, and waits that Abort ends at once.
class TZkCamBaseThread : public TZkCamStreamWorker {
public:
    static constexpr int32_t kErrorBase = kStreamErrorBase;

    TZkCamBaseThread(TZkCamera* Camera, bool CreateSuspended);

    std::string GetErrorCodeString(int32_t Code) override;
    int32_t GetErrorCodeBaseValue() override { return kErrorBase; }

    TZkCamera* const Camera;  // the owner, not owned; outlives the worker

protected:
    // Waits up to Ms; true when an abort or termination ended it (or was already requested).
    bool WaitAbortable(int64_t Ms);
    bool IsStopRequested() const { return FTAbort.load() || Terminated(); }
    void WakeWaits();
    void TerminatedSet() override { WakeWaits(); }

private:
    TZkMutex FWaitLock;  // with FWaitChanged: the abortable waits (guards no data)
    std::condition_variable FWaitChanged;
};

// A network stream worker: an engine first, the own client (Run) when there is none or when
// it failed on an MJPEG camera.
class TZkCamThreadWithFFMPEG : public TZkCamBaseThread {
public:
    TZkCamThreadWithFFMPEG(TZkCamera* Camera, const TZkCamStreamParams& Params);
    ~TZkCamThreadWithFFMPEG() override;

    // Requests termination, sets FTAbort and aborts the engine and the client's waits.
    void Abort() override;
    void SetFramePerSec(double Value) override;
    bool UpdateFFmpegRemux() override;

    int64_t SleepMSecValue() const { return SleepMSec.load(); }

protected:
    void Execute() override;
    // The suite's own client.
    virtual void Run() = 0;
    void RunFFmpeg();
    std::unique_ptr<IZkCamStreamEngine> CreateFFmpegObject();
    // Where the engine's frames, state changes, logins and errors go.
    TZkCamStreamEngineHooks EngineHooks();

    // Runs the camera's login prompt (main thread, synchronised); false when the user cancels.
    bool PromptLogin(bool Proxy, const std::string& Realm, std::string& User, std::string& Pass);
    // Gives the client handle's abort flag to Abort (null: none).
    void SetHandleAbort(std::atomic<bool>* Flag);

    std::atomic<bool> FIsFFmpegRunning{false};
    std::atomic<bool> FFramesWanted{true};  // cleared when the engine stops or fails
    std::string FTAgent;
    std::string FTURL;
    std::string HostName;
    std::string CurFileName;
    TZkCamProgressEvent FTProgress;
    uint32_t BytesToRead = 0;
    uint32_t BytesRead = 0;
    uint16_t FHTTPPort = 0;
    uint16_t FRTSPPort = 0;
    std::atomic<int64_t> SleepMSec{40};
    bool FLoginResult = false;
    std::string UserName;
    std::string Password;  // never logged or shown
    std::string ProxyUserName;
    std::string ProxyPassword;  // never logged or shown
    // Copied from the camera when the worker is made (main thread).
    std::string FProxyText;  // "host:port" with a manual proxy, else empty
    bool FLoginPrompt = false;
    TZkVideoFormat FVideoFormat = zkvfMJPEG;
    bool FUseFFMpeg = true;
    std::string FPreparedURL;  // FTURL with the camera's templates expanded

    // Guards the engine (made in the constructor, freed by the worker after it played, aborted
    // by Abort and told remux changes from the main thread) and the remux settings handed to
    // it. The engine's Abort and ChangeRemuxing run under it: both only set flags the playing
    // engine reads, and neither calls back into the worker.
    TZkMutex FEngineLock;
    std::unique_ptr<IZkCamStreamEngine> ffMPEG ZK_GUARDED_BY(FEngineLock);
    bool FRemuxActive ZK_GUARDED_BY(FEngineLock) = false;
    std::string FRemuxFileName ZK_GUARDED_BY(FEngineLock);
    // Guards FHandleAbort: the client handle's abort flag while the own client runs (set by the
    // worker, raised by Abort).
    TZkMutex FHandleLock;
    std::atomic<bool>* FHandleAbort ZK_GUARDED_BY(FHandleLock) = nullptr;
};

class TZkCamHTTPGetThread : public TZkCamThreadWithFFMPEG {
public:
    // Bytes read at a time by the own client.
    static constexpr uint32_t kReadBlockBytes = 1048576;
    // Reconnects and invalid images beyond this count end the stream.
    static constexpr int32_t kMaxReconnects = 5;
    static constexpr int32_t kMaxInvalidImages = 5;
    // Failed open/send/query steps in a row that end the stream.
    static constexpr int32_t kMaxStepFailures = 5;
    // The pause before reconnect n is n times this, at most kMaxReconnectPauseMs.
    static constexpr int64_t kReconnectPauseStepMs = 250;
    static constexpr int64_t kMaxReconnectPauseMs = 1000;
    // While the pipeline's intake is full the reader waits in steps of this, at least
    // kMinHoldBackMs in all (else the client's receive wait).
    static constexpr int64_t kHoldBackStepMs = 1;
    static constexpr int64_t kMinHoldBackMs = 1000;

    TZkCamHTTPGetThread(TZkCamera* Camera, const TZkCamStreamParams& Params);

    void Abort() override;
    int32_t VideoImageIndex() const override { return FVideoImageIndex.load(); }
    void SetVideoImageIndex(int32_t Value) override { FVideoImageIndex.store(Value); }

    bool CycleVideoImages = false;
    TStringList* VideoImagesURLs = nullptr;  // the camera's, not owned

protected:
    void Run() override;

private:
    // One connection cycle's request loop; orRetry asks for a new connection.
    TOperationResult RequestLoop(PInet Handle, const std::string& Path);
    TOperationResult ReadLoop(PInet Handle);
    // 401/407: asks for new credentials; orRetry with them set, orFail after the error.
    TOperationResult LoginStep(PInet Handle, uint32_t Status, int32_t& LoginCounter);

    std::atomic<int32_t> FVideoImageIndex{0};
    int32_t FInvalidImages = 0;
    int64_t FInvalidImageTime = 0;
};

class TZkCamRTSPGetThread : public TZkCamThreadWithFFMPEG {
public:
    static constexpr uint16_t kDefaultRTSPPort = 554;

    TZkCamRTSPGetThread(TZkCamera* Camera, const TZkCamStreamParams& Params);

    int32_t VideoClientPort = 0;
    int32_t AudioClientPort = 0;
    int32_t VideoChannel = 0;
    int32_t AudioChannel = 0;

protected:
    void Run() override;
};

// Plays an MJPEG file (concatenated JPEG images) through the camera's pipeline at the camera's
// frame rate.
class TZkMJPEGMedia : public TZkCamBaseThread {
public:
    // The final wait for the pipeline's end of the file looks again this often, and gives
    // up after kMaxEndWaitMs without the decoder making progress.
    static constexpr int64_t kEndWaitStepMs = 20;
    static constexpr int64_t kMaxEndWaitMs = 10000;

    TZkMJPEGMedia(TZkCamera* Camera, bool CreateSuspended);
    ~TZkMJPEGMedia() override;

    void Abort() override;
    void SetFramePerSec(double Value) override { FramePerSec.store(Value); }

    std::string Filename;
    std::atomic<double> FramePerSec{25};
    TNotifyEvent OnStartVideoFile;

    // From the stream's current position: the first complete image (FF D8 .. FF D9); Size and
    // the position are set to it. False when there is none.
    bool GetFirstJpegSize(TStream& Stream, int64_t& Size);

protected:
    void Execute() override;

private:
    void InitData();
    void DestroyData();
    void PlayFile(TStream* Stream);
    void DoEndFileDecode(TObject* Sender);

    std::unique_ptr<TFileStream> FileStream;
};

// Installs the three stream workers in the camera's registry (done at load time).
void ZkInstallCamStreamWorkers();

}  // namespace orbusta
