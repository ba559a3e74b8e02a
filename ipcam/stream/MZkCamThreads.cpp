/*
 * Runs a camera's network streams and MJPEG file playback on worker threads and passes the frames
 * or raw bytes to the camera. A network worker plays through the stream engine when one was made
 * in its constructor; with no engine, or when the engine fails on an MJPEG stream, Run takes over
 * with the own HTTP or RTSP client. The HTTP client nests three loops: Run opens sessions and
 * reconnects, RequestLoop sends requests and handles logins, ReadLoop moves body bytes through the
 * part reader into the camera's intake. A stop can come from another thread at any time, so Abort
 * sets flags, reaches the session or engine under its lock and then wakes the waiting worker.
 * FTResult and FErrCode carry the outcome.
 */
#include "ipcam/stream/MZkCamThreads.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "camera/MZkCamera.h"
#include "camera/MZkThreads.h"
#include "foundation/base/MZkTypePosting.h"
#include "foundation/net/MZkInetUtils.h"
#include "ipcam/inet/MZkInet.h"
#include "ipcam/inet/MZkMJPEGPartReader.h"
#include "ipcam/stream/MZkIPCamList.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/Forms.h"

namespace orbusta {

using namespace MZkInet;

namespace {

// Texts of the stream workers' errors 1 to 13.
constexpr const char* kErrorTexts[] = {
    "Unable to initialize network connection",
    "Unable to start HTTP session to %s:%d",
    "Unable to start RTSP session to %s",
    "Unable to open HTTP request to get %s from %s; retry count exceeded",
    "Unable to send HTTP request for %s from %s; retry count exceeded",
    "Unable to retrieve HTTP header for %s from %s; retry count exceeded",
    "Authentication failed",
    "Proxy authentication failed",
    "HTTP error code %d",
    "Zero bytes received",
    "Too many invalid images",
    "Unable to open file %s",
    "Reconnect count exceeded",
};

// The values are positions in kErrorTexts counted from 1, as GetErrorCodeString reads entry Code -
// 1. A new error therefore needs its text at the same place in the table, and reordering one list
// without the other gives wrong messages.
enum : int32_t {
    kErrInit = 1,
    kErrHTTPSession = 2,
    kErrRTSPSession = 3,
    kErrOpenRequest = 4,
    kErrSendRequest = 5,
    kErrQueryHeader = 6,
    kErrAuth = 7,
    kErrProxyAuth = 8,
    kErrHTTPStatus = 9,
    kErrZeroBytes = 10,
    kErrInvalidImages = 11,
    kErrOpenFile = 12,
    kErrReconnects = 13
};

// Statuses that end the stream with error 9.
bool IsFatalStatus(uint32_t Status) {
    // Statuses outside this list go on to ReadLoop like a good answer, except 401 and 407, which
    // RequestLoop sends to LoginStep before it asks here.
    switch (Status) {
        case 400:
        case 403:
        case 404:
        case 405:
        case 500:
        case 501:
        case 503: return true;
        default: return false;
    }
}

// ms per frame, rounded; a rate of 0 or less counts as 1 frame per second.
int64_t FrameIntervalMs(double Fps, double PerSecond) {
    // The negated test also catches NaN, which a plain Fps <= 0 would let through to the division.
    // With PerSecond 1000, 30 frames per second give 33 ms; with PerSecond 800, 25 frames per
    // second give 32 ms. Very high rates round to 0, which means no wait.
    if (!(Fps > 0)) Fps = 1;
    return static_cast<int64_t>(std::llround(PerSecond / Fps));
}

// The proxy text of the client: "host:port" (only the host for port 0) with a manual proxy.
std::string ProxyTextOf(TZkProxyProperty& Proxy) {
    // An empty result stands for no manual proxy: any other proxy mode, or a manual one without a
    // host, ends here.
    if (Proxy.ProxyMode() != zkmManualSettings || Proxy.Host().empty()) return {};
    return Proxy.Port() == 0 ? Proxy.Host() : Proxy.Host() + ":" + IntToStr(Proxy.Port());
}

}  // namespace

// ---------------------------------------------------------------------------------------------

int32_t TZkReconnectCounter::Next(int64_t NowMs) {
    // The gap is measured from the previous call, not from the first of a series. Reconnects that
    // keep coming within kGapMs of each other count 1, 2, 3 and so on, while a stream that ran
    // longer than kGapMs before it broke starts again at 1.
    if (!FAny || NowMs - FLast > kGapMs) FCount = 1;
    else ++FCount;
    FAny = true;
    FLast = NowMs;
    return FCount;
}

// ---------------------------------------------------------------------------------------------
// TZkCamBaseThread

TZkCamBaseThread::TZkCamBaseThread(TZkCamera* Camera, bool CreateSuspended)
    : TZkCamStreamWorker(CreateSuspended, Camera), Camera(Camera) {
    // The thread object frees itself after Execute has ended, so a pointer to it is not valid
    // beyond that point.
    SetFreeOnTerminate(true);
}

// Returns the raw text with its %s and %d still in place; the caller fills them in. Codes outside
// the table give an empty string.
std::string TZkCamBaseThread::GetErrorCodeString(int32_t Code) {
    if (Code < 1 || Code > static_cast<int32_t>(std::size(kErrorTexts))) return {};
    return kErrorTexts[Code - 1];
}

// Returns true when a stop is requested, whether it came before, during or without a wait, so
// callers can leave their loop on the result alone. The predicate is tested before sleeping and
// after each wake, which covers early stops and spurious wakes. An Ms of 0 or less only asks for
// the state.
bool TZkCamBaseThread::WaitAbortable(int64_t Ms) {
    TZkUniqueLock lock(FWaitLock);
    if (Ms > 0) FWaitChanged.wait_for(lock.Std(), std::chrono::milliseconds(Ms), [this] { return IsStopRequested(); });
    return IsStopRequested();
}

// The stop flags are set without FWaitLock. Taking the lock once, even with nothing to do under
// it, makes sure that a worker which has just found no stop request is already asleep when the
// notification is sent; without it the wake could fall between test and sleep and be lost. Set the
// flag before calling this.
void TZkCamBaseThread::WakeWaits() {
    { TZkGuard lock(FWaitLock); }
    FWaitChanged.notify_all();
}

// ---------------------------------------------------------------------------------------------
// TZkCamThreadWithFFMPEG

TZkCamThreadWithFFMPEG::TZkCamThreadWithFFMPEG(TZkCamera* Camera, const TZkCamStreamParams& Params)
    : TZkCamBaseThread(Camera, true),
      FTAgent(Params.Agent),
      FTURL(Params.URL),
      FTProgress(Params.Progress),
      FHTTPPort(Params.Port),
      UserName(Params.UserName),
      Password(Params.Password) {
    SleepMSec.store(FrameIntervalMs(Params.FramePerSec, 1000));
    TZkProxyProperty& proxy = *Camera->ProxyProperty();
    FProxyText = ProxyTextOf(proxy);
    ProxyUserName = proxy.Username();
    ProxyPassword = proxy.Password();
    FLoginPrompt = Camera->LoginPrompt();
    FVideoFormat = Camera->VideoFormat();
    FUseFFMpeg = Camera->FFMpegProperty()->UseFFMpeg();
    {
        // UpdateFFmpegRemux writes the same two fields under this lock later, when the settings
        // change during a stream.
        TZkGuard lock(FEngineLock);
        FRemuxActive = Camera->FFMpegProperty()->Remuxing()->Active();
        FRemuxFileName = Camera->FFMpegProperty()->Remuxing()->FileName();
    }
    // Expanded with the camera's settings now, on the main thread, for the engine.
    FPreparedURL = PrepareURL(ZkCamURLSettingsOf(*Camera), FTURL);
}

TZkCamThreadWithFFMPEG::~TZkCamThreadWithFFMPEG() {
    // The engine ends with PlayVideo; the worker frees it before its end, so this is a guard
    // for a worker freed without having run.
    TZkGuard lock(FEngineLock);
    ffMPEG.reset();
}

// FTAbort is set before the handle's flag is looked up, which is the counterpart of the test in
// SetHandleAbort. The two locks are taken one after the other and never nested, and the wake comes
// last, when the flags are already visible to the worker.
void TZkCamThreadWithFFMPEG::Abort() {
    TZkCamBaseThread::Abort();
    FTAbort.store(true);
    {
        TZkGuard lock(FHandleLock);
        if (FHandleAbort != nullptr) FHandleAbort->store(true);
    }
    {
        TZkGuard lock(FEngineLock);
        if (ffMPEG) ffMPEG->Abort();
    }
    WakeWaits();
}

// Registers the abort flag of the current session, or null to withdraw it. An Abort that ran
// before the registration found no flag to set, so FTAbort is tested here and passed on; one that
// runs afterwards finds the flag itself. The flag belongs to the session, so it must be withdrawn
// before the session is freed.
void TZkCamThreadWithFFMPEG::SetHandleAbort(std::atomic<bool>* Flag) {
    TZkGuard lock(FHandleLock);
    FHandleAbort = Flag;
    if (Flag != nullptr && FTAbort.load()) Flag->store(true);
}

// ReadLoop loads SleepMSec anew for each block, so a new rate takes effect in a running stream
// without a restart.
void TZkCamThreadWithFFMPEG::SetFramePerSec(double Value) { SleepMSec.store(FrameIntervalMs(Value, 1000)); }

// The camera's properties are read before the lock is taken, which keeps the locked part short.
// The new settings are kept even without an engine; the result is then false.
bool TZkCamThreadWithFFMPEG::UpdateFFmpegRemux() {
    const bool active = Camera->FFMpegProperty()->Remuxing()->Active();
    std::string fileName = Camera->FFMpegProperty()->Remuxing()->FileName();
    TZkGuard lock(FEngineLock);
    FRemuxActive = active;
    FRemuxFileName = std::move(fileName);
    return ffMPEG && ffMPEG->ChangeRemuxing(FRemuxActive, FRemuxFileName);
}

// Null means that no engine maker is registered or that the camera has the engine turned off;
// Execute then goes straight to Run. The ports are passed at this moment, so they must be set
// before the call.
std::unique_ptr<IZkCamStreamEngine> TZkCamThreadWithFFMPEG::CreateFFmpegObject() {
    TZkCamStreamEngineMaker maker = ZkFindCamStreamEngine();
    if (!maker || !FUseFFMpeg) return nullptr;
    return maker(Camera, UserName, Password, FHTTPPort, FRTSPPort);
}

void TZkCamThreadWithFFMPEG::Execute() {
    IsState.store(zktsRun);
    SetName();
    Camera->ResetAbort();
    FTResult.store(false);
    try {
        bool haveEngine = false;
        {
            // The lock covers only the look at the pointer. Holding it during playback would block
            // Abort, which needs the same lock to reach the engine.
            TZkGuard lock(FEngineLock);
            haveEngine = static_cast<bool>(ffMPEG);
        }
        if (haveEngine) {
            RunFFmpeg();
            int32_t code = 0;
            {
                TZkGuard lock(FEngineLock);
                code = ffMPEG ? ffMPEG->ErrCode() : 0;
                ffMPEG.reset();
            }
            // The own client can read MJPEG, so an engine that failed on such a stream gets a
            // second chance through Run. RunFFmpeg leaves FTResult false on failure, and Run may
            // still set it. The engine was freed just before, so Abort no longer calls it.
            if (code != 0 && FVideoFormat == zkvfMJPEG && !IsStopRequested()) Run();
        } else {
            Run();
        }
    } catch (...) {
        // A failure the steps did not report: the stream ends as failed, and the thread keeps
        // the exception's text (FatalException).
        FTResult.store(false);
        IsState.store(zktsFinish);
        throw;
    }
    IsState.store(zktsFinish);
}

// Blocks until the engine has finished playing. An empty URL returns at once with FTResult still
// false.
void TZkCamThreadWithFFMPEG::RunFFmpeg() {
    if (FTURL.empty()) return;
    FIsFFmpegRunning.store(true);
    bool failed = false;
    if (!IsStopRequested()) {
        const std::string url = FPreparedURL;
        IZkCamStreamEngine* engine = nullptr;
        {
            // Only the pointer is fetched under the lock: PlayVideo lasts as long as the stream,
            // and Abort must be able to take the lock meanwhile.
            TZkGuard lock(FEngineLock);
            engine = ffMPEG.get();
        }
        // The engine is freed only by this thread, after PlayVideo returned.
        if (engine != nullptr) {
            engine->SetHooks(EngineHooks());
            engine->PlayVideo(url);
            failed = engine->ErrCode() != 0;
        }
    }
    // An aborted stream (also one aborted before it began) ended as the user wanted, as the own
    // client's does; one the engine could not open or play ended as failed, not normally.
    if (IsStopRequested()) {
        // A stop counts as success only when no error was recorded before it, so a stream that had
        // already failed stays failed.
        if (FErrCode.load() == 0) FTResult.store(true);
    } else if (!failed) {
        FTResult.store(true);
    }
    FIsFFmpegRunning.store(false);
}

// The hooks capture this worker, so they must not be called after it is gone; the worker owns the
// engine and frees it in Execute or in its destructor. Hooks that use Synchronize run the camera's
// events on the main thread while the engine's calling thread waits, which is why capturing the
// login and index arguments by reference is valid.
TZkCamStreamEngineHooks TZkCamThreadWithFFMPEG::EngineHooks() {
    TZkCamStreamEngineHooks hooks;
    hooks.OnFrame = [this](TZkMBitmap* Frame, double Time) {
        if (IsStopRequested()) return false;
        // A frame that is not wanted is dropped but still answered with true; false is kept for a
        // requested stop.
        if (!FFramesWanted.load() || !Camera->CanOutputFrames()) return true;
        Camera->CamDrawImage(Frame, Time);
        if (FTProgress) {
            const int32_t progress = static_cast<int32_t>(BytesRead);
            Synchronize([this, progress] {
                if (FTProgress) FTProgress(Camera, progress);
            });
        }
        return true;
    };
    hooks.OnPlaying = [this] { Synchronize([this] { Camera->DoOnStartVideoStream(); }); };
    // Stopping or failed: no frame is delivered any more.
    hooks.OnStopping = [this] { FFramesWanted.store(false); };
    // FLoginPrompt was copied in the constructor, so a change of the camera's setting applies to
    // the next stream, not to this one.
    if (FLoginPrompt) {
        hooks.OnLogin = [this](TObject*, const std::string& Realm, std::string& User, std::string& Pass,
                               bool& Proceed) {
            Synchronize([&] { Camera->DoGetLogin(this, Realm, User, Pass, Proceed); });
        };
    }
    hooks.OnLoginFailed = [this](TObject*, const std::string& URL) {
        const std::string shown = TZkCamera::MaskURLCredentials(URL);
        Synchronize([this, shown] {
            if (Camera->OnLoginFailed) Camera->OnLoginFailed(Camera, shown);
        });
    };
    hooks.OnError = [this](TObject*, TZkCamErrorSource Source, int32_t Code, const std::string& Text, bool& Critical) {
        const TZkCamErrorEvent& onError = Camera->GetOnError();
        if (onError) onError(Camera, Source, Code, TZkCamera::MaskURLCredentials(Text), Critical);
    };
    hooks.OnGetVideoStreamIndex = [this](TObject*, int32_t Count, int32_t& Index) {
        // Without a handler Index keeps the value the engine passed in.
        Synchronize([&] {
            if (Camera->OnGetVideoStreamIndex) Camera->OnGetVideoStreamIndex(Camera, Count, Index);
        });
    };
    return hooks;
}

// Synchronize returns after the main thread has run the lambda, so proceed, User and Pass can be
// captured by reference and are filled in on return. For a proxy the OnLogin handler starts with
// proceed true and the dialog appears only when there is no handler; for a server DoGetLogin
// decides, starting from false.
bool TZkCamThreadWithFFMPEG::PromptLogin(bool Proxy, const std::string& Realm, std::string& User, std::string& Pass) {
    bool proceed = false;
    Synchronize([&] {
        if (Proxy) {
            proceed = true;
            if (Camera->OnLogin) Camera->OnLogin(Camera, Realm, User, Pass, proceed);
            else proceed = Camera->ShowLoginDialog(Realm, User, Pass);
        } else {
            Camera->DoGetLogin(this, Realm, User, Pass, proceed);
        }
    });
    return proceed;
}

// ---------------------------------------------------------------------------------------------
// TZkCamHTTPGetThread

TZkCamHTTPGetThread::TZkCamHTTPGetThread(TZkCamera* Camera, const TZkCamStreamParams& Params)
    : TZkCamThreadWithFFMPEG(Camera, Params),
      CycleVideoImages(Params.CycleVideoImages),
      VideoImagesURLs(Params.VideoImagesURLs) {
    FVideoImageIndex.store(Params.VideoImageIndex);
    // A cycle of still images always uses the own client: with no engine made, Execute takes the
    // Run path. The engine is created before the lock is taken and only moved in under it.
    if (!CycleVideoImages) {
        std::unique_ptr<IZkCamStreamEngine> engine = CreateFFmpegObject();
        TZkGuard lock(FEngineLock);
        ffMPEG = std::move(engine);
    }
}

void TZkCamHTTPGetThread::Abort() {
    // The index event is not called any more once the camera stops the stream.
    OnChangeURLIndex = nullptr;
    TZkCamThreadWithFFMPEG::Abort();
}

// Each cycle works with a fresh session. Only orRetry from RequestLoop leads to another cycle;
// orSuccess sets FTResult and ends, orFail just ends, as does a session that could not be opened
// or connected. An empty URL or host returns without an error code.
void TZkCamHTTPGetThread::Run() {
    if (FTURL.empty()) return;
    std::string path;
    ParseURL2(FTURL, HostName, path, FHTTPPort, FHTTPPort);
    if (HostName.empty()) return;
    TZkReconnectCounter reconnects;
    bool first = true;
    // Every cycle either ends the thread or counts a reconnect, so this ends after at most
    // kMaxReconnects + 2 cycles within a minute.
    for (int cycle = 0; cycle < 100000 && !IsStopRequested(); ++cycle) {
        if (!first) {
            const int32_t n = reconnects.Next(ZkMGetTickCount());
            if (n > kMaxReconnects) {
                DoErrorSetCode(kErrReconnects, true);
                break;
            }
            // The pause grows with the number of reconnects in the series: the first waits one
            // step, the third three steps, up to kMaxReconnectPauseMs. A stop during the pause
            // ends the thread at once.
            if (WaitAbortable(std::min<int64_t>(kReconnectPauseStepMs * n, kMaxReconnectPauseMs))) break;
        }
        first = false;
        FInvalidImages = 0;
        FInvalidImageTime = ZkMGetTickCount();

        TZkInetHandle session(InternetOpen(FTAgent, 0, FProxyText, "", 0));
        if (!session) {
            DoErrorSetCode(kErrInit, true);
            break;
        }
        SetInetTimeOut(session.Get(), zktMedium);
        SetHandleAbort(session->Abort.get());
        if (!ProxyUserName.empty()) {
            InternetSetOption(session.Get(), INTERNET_OPTION_PROXY_USERNAME, ProxyUserName);
            InternetSetOption(session.Get(), INTERNET_OPTION_PROXY_PASSWORD, ProxyPassword);
        }
        TOperationResult outcome = orFail;
        if (InternetConnect(session.Get(), HostName, FHTTPPort, UserName, Password, INTERNET_SERVICE_HTTP, 0, 0) ==
            nullptr) {
            if (!IsStopRequested())
                DoErrorSetCodeEx(kErrHTTPSession, {HostName, static_cast<int32_t>(FHTTPPort)}, true);
        } else {
            CurFileName.clear();
            outcome = RequestLoop(session.Get(), path);
        }
        // The flag is withdrawn before Reset frees the session that owns it. In the reverse order
        // an Abort at this moment would write to freed memory.
        SetHandleAbort(nullptr);
        session.Reset();
        if (outcome == orSuccess) FTResult.store(true);
        if (outcome != orRetry) break;
    }
    // Aborted by the camera: the stream ended as the user wanted.
    if (FTAbort.load() && FErrCode.load() == 0) FTResult.store(true);
}

// Sends requests on one connected session until a body was read, an error is final or a stop
// comes. The return value tells Run what to do: orRetry asks for a new session, while failed steps
// and logins are repeated here on the same one. stepFailures counts failures in a row, as an
// answer from the server sets it back to 0.
TOperationResult TZkCamHTTPGetThread::RequestLoop(PInet Handle, const std::string& Path) {
    int32_t stepFailures = 0;
    int32_t loginCounter = std::max(1, glLoginAttemptCount.load());
    bool requestOpen = false;
    auto closeRequest = [&] {
        // InternetCloseHandle steps the record back by one stage, so calling it with no request
        // open would close the connection under it. The flag prevents this, and the local copy
        // keeps Handle unchanged whatever the call does to its argument.
        if (requestOpen) {
            PInet request = Handle;
            InternetCloseHandle(request);
            requestOpen = false;
        }
    };
    // Each round ends the loop or uses up a login or a step failure (both bounded) or
    // follows the image cycle, which the abort ends.
    for (int round = 0; round < 1000000 && !IsStopRequested(); ++round) {
        std::string path = Path;
        if (CycleVideoImages) {
            if (VideoImagesURLs != nullptr && VideoImagesURLs->Count() > 0) {
                const int32_t count = VideoImagesURLs->Count();
                int32_t index = FVideoImageIndex.load();
                // The list may have become shorter since the index was stored, so a value out of
                // range starts again at 0. The next index is stored before the request is sent:
                // with 3 images and index 2, this round uses the last entry and stores 0. A round
                // repeated after a failure therefore goes on with the next image.
                if (index < 0 || index >= count) index = 0;
                path += VideoImagesURLs->Strings(index);
                FVideoImageIndex.store((index + 1) % count);
            }
            // The event is read on the main thread only, where Abort clears it.
            Synchronize([this] {
                if (OnChangeURLIndex) OnChangeURLIndex(this);
            });
        }
        // Rounds that end in a failed step or a login leave their request open; it has to be
        // closed before a new one is opened on the same handle.
        closeRequest();
        // Stays -1 when an answer arrived, else holds the error code of the step that failed,
        // which is reported if the limit is reached. A failed HttpQueryInfo does not count as a
        // failure when the status is 401 or 407, because those belong to the login below.
        int32_t failedStep = -1;
        uint32_t status = 0, index = 0;
        if (HttpOpenRequest(Handle, "GET", path) == nullptr) {
            failedStep = kErrOpenRequest;
        } else {
            requestOpen = true;
            if (!HttpSendRequest(Handle)) {
                failedStep = kErrSendRequest;
            } else if (!HttpQueryInfo(Handle, HTTP_QUERY_STATUS_CODE_NUMBER, status, index) && status != 401 &&
                       status != 407) {
                failedStep = kErrQueryHeader;
            }
        }
        // An abort can make the calls above fail, so the stop is tested before a failure is
        // counted or reported.
        if (IsStopRequested()) break;
        if (failedStep >= 0) {
            if (++stepFailures >= kMaxStepFailures) {
                DoErrorSetCodeEx(failedStep, {path, HostName}, true);
                closeRequest();
                return orFail;
            }
            continue;
        }
        stepFailures = 0;
        if (status == 401 || status == 407) {
            const TOperationResult login = LoginStep(Handle, status, loginCounter);
            if (login != orRetry) {
                closeRequest();
                return orFail;
            }
            continue;
        }
        if (IsFatalStatus(status)) {
            DoErrorSetCodeEx(kErrHTTPStatus, {static_cast<int32_t>(status)}, true);
            // The error is reported before the flag is set. Run turns an abort into success only
            // while FErrCode is 0, so the order decides how the stream's end is seen.
            FTAbort.store(true);
            closeRequest();
            return orFail;
        }
        // An accepted request restores the full number of logins, so the limit applies to refusals
        // in a row and not to the whole life of an image cycle.
        loginCounter = std::max(1, glLoginAttemptCount.load());
        const TOperationResult outcome = ReadLoop(Handle);
        closeRequest();
        if (outcome == orSuccess && CycleVideoImages && !IsStopRequested()) continue;
        return outcome;
    }
    closeRequest();
    // Reached after a stop or when the round limit ran out; only the stop counts as success.
    return FTAbort.load() || Terminated() ? orSuccess : orFail;
}

// Each refusal uses up one attempt and asks for new credentials. With a counter of 3 there are
// three prompts, and the fourth refusal raises OnLoginFailed and ends with error 7, or 8 for a
// proxy. orRetry tells RequestLoop to send the request again with what was entered.
TOperationResult TZkCamHTTPGetThread::LoginStep(PInet Handle, uint32_t Status, int32_t& LoginCounter) {
    const bool proxy = Status == 407;
    const int32_t error = proxy ? kErrProxyAuth : kErrAuth;
    if (LoginCounter <= 0) {
        // The URL never carries credentials (they were taken out before the start). The
        // camera's events are read on the main thread.
        Synchronize([this] {
            if (Camera->OnLoginFailed) Camera->OnLoginFailed(Camera, FTURL);
        });
        DoErrorSetCode(error, true);
        return orFail;
    }
    --LoginCounter;
    FLoginResult = false;
    if (FLoginPrompt) {
        if (proxy) FLoginResult = PromptLogin(true, Handle->ProxyInfo.realm, ProxyUserName, ProxyPassword);
        else FLoginResult = PromptLogin(false, Handle->AuthInfo.realm, UserName, Password);
    }
    // Covers both a cancelled prompt and a camera with prompting turned off, where the first
    // refusal is final.
    if (!FLoginResult) {
        DoErrorSetCode(error, true);
        return orFail;
    }
    if (proxy) {
        InternetSetOption(Handle, INTERNET_OPTION_PROXY_USERNAME, ProxyUserName);
        InternetSetOption(Handle, INTERNET_OPTION_PROXY_PASSWORD, ProxyPassword);
        // The tries counted so far were made with the old credentials; the new ones start from 0.
        Handle->ProxyInfo.TryCount = 0;
    } else {
        InternetSetOption(Handle, INTERNET_OPTION_USERNAME, UserName);
        InternetSetOption(Handle, INTERNET_OPTION_PASSWORD, Password);
        Handle->AuthInfo.TryCount = 0;
    }
    return orRetry;
}

// Reads one response body to its end. A stop or a body that ended after some bytes gives
// orSuccess; a broken, silent or undecodable stream gives orRetry, unless DoError calls the error
// critical, which gives orFail. The part reader is local, so half a part from a broken connection
// is never joined to the next response.
TOperationResult TZkCamHTTPGetThread::ReadLoop(PInet Handle) {
    IZkCamStreamIntake& intake = *Camera;
    TZkMJPEGPartReader parts(TZkDecodeImage::kMaxImageBytes);
    // A response without a boundary parameter, such as a single still image, leaves the boundary
    // empty, and the reader then passes the bytes through unchanged.
    parts.SetBoundary(TZkMJPEGPartReader::BoundaryOf(GetHeaderValue(Handle->Header, "Content-Type")));
    auto sink = [&intake](const uint8_t* Data, int64_t Size) { intake.IntakeBuffer(Data, Size); };
    std::vector<uint8_t> buffer(kReadBlockBytes);
    uint64_t total = 0;
    int64_t lastPacing = ZkMGetTickCount();
    for (uint64_t block = 0; block < UINT64_MAX; ++block) {
        if (IsStopRequested()) break;
        uint32_t read = 0;
        const bool readOk = InternetReadFile(Handle, buffer.data(), kReadBlockBytes, read);
        if (IsStopRequested()) break;
        // A connection that broke (reset, body cut short) is a stream that stopped sending,
        // not one that ended well: it is reported and reconnected like a silent one.
        if (!readOk) read = 0;
        // A body that ended after its bytes came (a still image, a stream the camera closed)
        // is complete, not stalled.
        if (readOk && read == 0 && Handle->IsBodyEnd && total > 0) break;
        // What arrives here with 0 bytes broke, stalled or ended without any body. Earlier bytes
        // do not change the outcome, so a camera that goes silent in mid-stream is reconnected.
        if (read == 0) {
            const bool critical = DoError(kErrZeroBytes, false);
            if (critical) {
                FErrCode.store(kErrorBase + kErrZeroBytes);
                return orFail;
            }
            return orRetry;
        }
        if (OnDebugDataRead) ZkPostMessageDebug(Camera, read, HostName);
        if (!Terminated()) {
            const int64_t now = ZkMGetTickCount();
            // Pacing works per block read, not per frame. With an interval of 40 ms and 15 ms
            // already spent, the thread waits 25 ms; after 60 ms it does not wait. lastPacing is
            // taken after the wait, so lost time is not made up by faster reads.
            const int64_t interval = SleepMSec.load();
            const int64_t spent = now - lastPacing;
            if (interval > spent && WaitAbortable(std::max<int64_t>(1, interval - spent))) break;
            lastPacing = ZkMGetTickCount();
        }
        parts.Feed(buffer.data(), read, sink);
        // Back-pressure: a stream faster than the decoder waits (in short steps, bounded by
        // the receive wait) until the pipeline took what it was given, so the intake never
        // piles up; the camera's own pacing keeps ordinary streams well below this.
        const int64_t holdUntil = ZkMGetTickCount() + std::max<int64_t>(Handle->WaitRecv, kMinHoldBackMs);
        while (intake.IntakeHoldBack() && !IsStopRequested() && ZkMGetTickCount() < holdUntil)
            WaitAbortable(kHoldBackStepMs);
        if (intake.IntakeTakeBadImages() > 0) {
            // Several bad images found after one block count as a single step. More than kGapMs
            // without a bad image sets the count back to 0, so occasional damage in a long stream
            // never adds up to an error.
            const int64_t now = ZkMGetTickCount();
            if (now - FInvalidImageTime > TZkReconnectCounter::kGapMs) FInvalidImages = 0;
            else ++FInvalidImages;
            FInvalidImageTime = now;
            if (FInvalidImages > kMaxInvalidImages) {
                const bool critical = DoError(kErrInvalidImages, false);
                if (critical) {
                    FErrCode.store(kErrorBase + kErrInvalidImages);
                    return orFail;
                }
                return orRetry;
            }
        }
        // total covers this response and decides whether its end is a success; BytesRead runs on
        // over reconnects and feeds the progress event.
        total += read;
        BytesRead += read;
        if (FTProgress) {
            const int32_t progress = static_cast<int32_t>(BytesRead);
            Synchronize([this, progress] {
                if (FTProgress) FTProgress(Camera, progress);
            });
        }
    }
    if (total > 0 || IsStopRequested()) return orSuccess;
    DoErrorSetCode(kErrZeroBytes, true);
    return orFail;
}

// ---------------------------------------------------------------------------------------------
// TZkCamRTSPGetThread

TZkCamRTSPGetThread::TZkCamRTSPGetThread(TZkCamera* Camera, const TZkCamStreamParams& Params)
    : TZkCamThreadWithFFMPEG(Camera, Params) {
    // Must come before CreateFFmpegObject, which passes FRTSPPort to the engine's maker.
    FRTSPPort = Params.Port;
    std::unique_ptr<IZkCamStreamEngine> engine = CreateFFmpegObject();
    {
        TZkGuard lock(FEngineLock);
        ffMPEG = std::move(engine);
    }
    Event = std::make_unique<TEvent>(false, false);
}

void TZkCamRTSPGetThread::Run() {
    if (FRTSPPort == 0) FRTSPPort = kDefaultRTSPPort;
    std::string path;
    ParseURL2(FTURL, HostName, path, FRTSPPort, FRTSPPort);
    if (FTURL.empty() || HostName.empty()) return;
    TZkInetHandle session(InternetOpen(FTAgent, 0, FProxyText, "", 0));
    if (!session) {
        DoErrorSetCode(kErrInit, true);
        return;
    }
    SetInetTimeOut(session.Get(), zktMedium);
    SetHandleAbort(session->Abort.get());
    bool played = false;
    if (RtspInternetConnect(session.Get(), HostName, FRTSPPort, Password, UserName, path) != nullptr &&
        !IsStopRequested()) {
        CurFileName.clear();
        // The session is negotiated once; the client receives no media of its own, so a
        // stream whose channels cannot be played ends with the session error instead of
        // asking the camera again and again.
        if (SendRTSPCmd(session.Get(), "OPTIONS") && SendRTSPCmd(session.Get(), "DESCRIBE")) {
            // Video and audio are numbered separately: channels video, audio, video get the
            // indexes 0, 0 and 1.
            int32_t videoIndex = 0, audioIndex = 0;
            for (TZkMChannelRTSP& channel : session->ChannelRTSP) {
                if (channel.TypeMedia == "video") {
                    channel.ClientPort = VideoClientPort;
                    channel.Index = videoIndex++;
                } else if (channel.TypeMedia == "audio") {
                    channel.ClientPort = AudioClientPort;
                    channel.Index = audioIndex++;
                } else {
                    channel.ClientPort = 0;
                    channel.Index = -1;
                }
            }
            played = false;  // no channel has a client port: nothing is set up or played
        }
    }
    SetHandleAbort(nullptr);
    session.Reset();
    // Tested before the session error, so that a negotiation cut off by a stop is not reported as
    // a failure.
    if (IsStopRequested()) {
        if (FErrCode.load() == 0) FTResult.store(true);
        return;
    }
    if (!played) DoErrorSetCodeEx(kErrRTSPSession, {TZkCamera::MaskURLCredentials(FTURL)}, true);
}

// ---------------------------------------------------------------------------------------------
// TZkMJPEGMedia

TZkMJPEGMedia::TZkMJPEGMedia(TZkCamera* Camera, bool CreateSuspended) : TZkCamBaseThread(Camera, CreateSuspended) {}

TZkMJPEGMedia::~TZkMJPEGMedia() = default;

void TZkMJPEGMedia::Abort() {
    FTAbort.store(true);
    WakeWaits();
}

// An exception from PlayFile is held until the file is closed and the state is set to finished,
// and only then thrown again. Thrown directly, it would skip both, and others would go on seeing a
// running worker.
void TZkMJPEGMedia::Execute() {
    IsState.store(zktsRun);
    SetName();
    InitData();
    std::exception_ptr failure;
    try {
        PlayFile(FileStream.get());
    } catch (...) {
        FTResult.store(false);
        failure = std::current_exception();
    }
    DestroyData();
    // After a complete feed the worker lives until the pipeline decoded the file's data and
    // delivered its frames. The wait is bounded: when the pipeline makes no progress for
    // kMaxEndWaitMs it ends anyway.
    IZkCamStreamIntake& intake = *Camera;
    uint64_t passes = intake.IntakeDecodePasses();
    int64_t lastProgress = ZkMGetTickCount();
    for (int step = 0; step < 1000000; ++step) {
        // The wait makes sense only after a complete feed; a failed or aborted one leaves at once.
        // zktsFinish can also be set by DoEndFileDecode, which wakes this wait.
        if (!FTResult.load() || FTAbort.load() || Application()->Terminated() || IsState.load() == zktsFinish) break;
        if (!intake.IntakeFileDecoding()) {
            DoEndFileDecode(Camera);
            break;
        }
        WaitAbortable(kEndWaitStepMs);
        const uint64_t now = intake.IntakeDecodePasses();
        // Each new decode pass restarts the time limit, so slow decoding of a large backlog is not
        // cut off as long as it moves. Running into the limit leaves FTResult as it is.
        if (now != passes) {
            passes = now;
            lastProgress = ZkMGetTickCount();
        } else if (ZkMGetTickCount() - lastProgress > kMaxEndWaitMs) {
            break;
        }
    }
    IsState.store(zktsFinish);
    // The thread keeps the text of what went wrong (FatalException).
    if (failure) std::rethrow_exception(failure);
}

void TZkMJPEGMedia::InitData() {
    try {
        // Other programs may read the file during playback but not write to it. When opening
        // fails, the stream stays null and PlayFile returns without feeding anything.
        FileStream = std::make_unique<TFileStream>(Filename, fmOpenRead | fmShareDenyWrite);
        FileStream->SetPosition(0);
    } catch (const std::exception&) {
        FileStream.reset();
        DoErrorSetCodeEx(kErrOpenFile, {Filename}, true);
    }
}

void TZkMJPEGMedia::DestroyData() { FileStream.reset(); }

// Feeds the file in pieces as long as its first JPEG image. The pieces need not match the later
// images; their size only sets how much data goes in per frame interval. With a file of 1,000,000
// bytes and a first image of 30,000, there are 33 full pieces and a last one of 10,000.
void TZkMJPEGMedia::PlayFile(TStream* Stream) {
    if (Stream == nullptr) return;
    if (OnStartVideoFile)
        Synchronize([this] {
            if (OnStartVideoFile) OnStartVideoFile(Camera);
        });
    Stream->SetPosition(0);
    IZkCamStreamIntake& intake = *Camera;
    int64_t firstSize = 0;
    // A file without one complete image fails here, before file mode is switched on, so there is
    // nothing to undo.
    if (!GetFirstJpegSize(*Stream, firstSize)) {
        FTResult.store(false);
        return;
    }
    intake.IntakeFileMode(true);
    // GetFirstJpegSize left the position at the first image; going back to 0 also feeds whatever
    // precedes it.
    Stream->SetPosition(0);
    Camera->ResetAbort();
    try {
        const int64_t size = Stream->Size();
        // The step limit ends the loop even if the intake does not move the stream's position.
        for (int64_t step = 0; Stream->Position() < size && step <= size; ++step) {
            if (FTAbort.load() || Terminated()) break;
            const int64_t left = size - Stream->Position();
            intake.IntakeStream(*Stream, std::min(firstSize, left));
            // Based on 800 instead of 1000, so the feed runs ahead of the frame rate: at 25 frames
            // per second it waits 32 ms per piece, not 40.
            if (WaitAbortable(FrameIntervalMs(FramePerSec.load(), 800))) break;
        }
    } catch (...) {
        intake.IntakeFileMode(false);
        throw;
    }
    intake.IntakeFileMode(false);
    // Played means fed to its end, whether or not a stop came afterwards: the status does not
    // depend on when the stop request is seen.
    FTResult.store(Stream->Position() >= Stream->Size());
}

// Size covers both markers: with the start marker at offsets 10 and 11 and the end marker at 500
// and 501, it is 492. On success the stream is left at the start of the image; when no complete
// image is found it returns to where it was. A thread being terminated returns false without
// restoring the position.
bool TZkMJPEGMedia::GetFirstJpegSize(TStream& Stream, int64_t& Size) {
    const int64_t p = Stream.Position();
    const int64_t total = Stream.Size();
    if (total - p < 2) return false;
    // One pass: the first start marker, then the first end marker after it, give the same
    // pair as trying every end marker in order and searching its start from p.
    std::vector<uint8_t> chunk(65536);
    int64_t start = -1;
    // Carried over from one chunk to the next, so a marker whose two bytes fall into different
    // reads is still found.
    uint8_t prev = 0;
    bool havePrev = false;
    Stream.SetPosition(p);
    for (int64_t at = p; at < total;) {
        if (Terminated()) return false;
        const int64_t got = Stream.Read(chunk.data(),
                                        std::min<int64_t>(static_cast<int64_t>(chunk.size()), total - at));
        if (got <= 0) break;
        for (int64_t i = 0; i < got; ++i) {
            const uint8_t b = chunk[static_cast<size_t>(i)];
            if (havePrev && prev == kZkJpegMarker) {
                if (start < 0 && b == kZkJpegSOI) start = at + i - 1;
                else if (start >= 0 && b == kZkJpegEOI && at + i - 1 > start) {
                    Size = at + i + 1 - start;
                    Stream.SetPosition(start);
                    return true;
                }
            }
            prev = b;
            havePrev = true;
        }
        at += got;
    }
    Stream.SetPosition(p);
    return false;
}

// Ends the wait in Execute: the state is set first, then the sleeping worker is woken to see it.
void TZkMJPEGMedia::DoEndFileDecode(TObject* /*Sender*/) {
    IsState.store(zktsFinish);
    WakeWaits();
}

// ---------------------------------------------------------------------------------------------

namespace {

// The stream's credentials: those of the URL's user information (which leaves the URL), else
// the camera's.
TZkCamStreamParams WithoutURLCredentials(const TZkCamStreamParams& Params) {
    // Works on a copy, so the caller's parameters keep their URL. The credentials are taken out
    // before a worker is built because the worker passes its URL to events such as OnLoginFailed.
    // Without an '@' the URL and the camera's own credentials stay as they are.
    TZkCamStreamParams p = Params;
    if (p.URL.find('@') != std::string::npos) {
        ExtractUserFromURL(p.URL, p.UserName, p.Password);
        p.URL = DeleteUserFromURL(p.URL);
    }
    return p;
}

}  // namespace

// Registers one maker for each kind of stream. The workers are created suspended and returned
// unstarted, so starting them is up to the caller.
void ZkInstallCamStreamWorkers() {
    ZkRegisterCamStreamWorker(zkcskHTTP,
                              [](TZkCamera* Camera, const TZkCamStreamParams& Params) -> TZkCamStreamWorker* {
                                  return new TZkCamHTTPGetThread(Camera, WithoutURLCredentials(Params));
                              });
    ZkRegisterCamStreamWorker(zkcskRTSP,
                              [](TZkCamera* Camera, const TZkCamStreamParams& Params) -> TZkCamStreamWorker* {
                                  return new TZkCamRTSPGetThread(Camera, WithoutURLCredentials(Params));
                              });
    ZkRegisterCamStreamWorker(zkcskMJPEGFile,
                              [](TZkCamera* Camera, const TZkCamStreamParams& Params) -> TZkCamStreamWorker* {
                                  // Created suspended because the file name, rate and event are
                                  // set after construction; a running Execute could open the file
                                  // before Filename is filled in.
                                  auto* media = new TZkMJPEGMedia(Camera, true);
                                  media->Filename = Params.FileName;
                                  media->FramePerSec.store(Params.FramePerSec);
                                  media->OnStartVideoFile = Params.OnStartVideoFile;
                                  return media;
                              });
}

namespace {
// The stream workers are there as soon as the library is loaded.
const bool kInstalled = (ZkInstallCamStreamWorkers(), true);
}  // namespace

}  // namespace orbusta
