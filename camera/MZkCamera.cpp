/*
 * Runs a camera's video from the choice of a source to its teardown. InitDevice makes the worker a
 * device type needs, and PlayVideoStream or PlayVideoFile starts it or makes a network or file
 * worker for that one run. Stream workers feed bytes through the intake methods into the pipeline
 * thread, whose decode and draw stages serve the registered views, senders and recorders. Raw
 * pointers to running stream workers double as the playing state and are cleared in
 * ThreadDoneVideo. Abort only asks a source to stop, so code that needs it gone must also call the
 * matching wait.
 */
#include "camera/MZkCamera.h"

#include "camera/MZkCameraCommand.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>
#include <utility>

#include "camera/MZkCameraCommand.h"
#include "camera/MZkCustomBase.h"
#include "camera/MZkCustomWebCam.h"
#include "camera/MZkUserVideoPlayer.h"
#include "engines/MZkGSTObject.h"
#include "foundation/base/MZkMessages.h"
#include "foundation/base/MZkStr.h"
#include "foundation/base/MZkTypePosting.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "foundation/net/MZkInetUtils.h"
#include "platform/rtl/Log.h"
#include "platform/vcl/ExtCtrls.h"
#include "platform/vcl/Graphics.h"

namespace orbusta {

namespace {

// Intervals of the IP-camera timers (movement, search animation).
constexpr uint32_t kMoveTimerMs = 100;
constexpr uint32_t kSearchAnimationTimerMs = 250;
// The class the camera accepts as its sound source.
constexpr const char* kCamSoundClass = "TZkCamSound";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and destruction

TZkCamera::TZkCamera(TComponent* AOwner) : TZkVideoSource(AOwner) {
    // Option objects.
    FGStreamerProperty = std::make_unique<TZkGStreamerProperty>(this);
    FFFMpegProperty = std::make_unique<TZkFFMpegProperty>(this);
    FProxyProperty = std::make_unique<TZkProxyProperty>(this);
    FMotionDetectorProperties = std::make_unique<TZkGlobalMotionDetectorProperties>(this);
    FVideoImagesURLs = std::make_unique<TStringList>();
    FParameters = std::make_unique<TZkCameraParameters>(this);
    FUsers = std::make_unique<TZkCamUserCollection>(this);
    InstallUserHooks();
    ZkInitFPS(_FPS);

    // At design time neither the timers nor the message handler exist, so FTimerMove and
    // FTimerSearchAnimation stay null. The pipeline below is created in both cases.
    if (!Designing()) {
        // The result is kept so that the destructor unregisters only a handler that was really
        // registered.
        if (ZkMessages != nullptr)
            FMessagesRegistered = ZkMessages->RegisterMessageHandler2(
                this, kMsgDebugNotice, [this](TMessage& Message) { HandleDebugNotice(Message); });
        FTimerMove = std::make_unique<TTimer>();
        FTimerMove->SetEnabled(false);
        FTimerMove->SetInterval(kMoveTimerMs);
        FTimerSearchAnimation = std::make_unique<TTimer>();
        FTimerSearchAnimation->SetEnabled(false);
        FTimerSearchAnimation->SetInterval(kSearchAnimationTimerMs);
        FTimerSearchAnimation->SetOnTimer([this](TObject* Sender) { DoTimerSearchAnimation(Sender); });
    }

    SetAgent("IP Camera");
    // FGetDataThread is still null here, so this call merely stores the 0. The null test inside
    // SetLatency is what permits this order.
    SetLatency(0);

    // The pipeline, created suspended; the first PlayVideoStream starts it.
    FGetDataThread = std::make_unique<TZkGetData>(this, FCamViews, FCamSenders, FCamRecorders, TGUID{},
                                                  kPipelineDataSize);
    // Set while the pipeline thread has not started yet, so its first pass already works with
    // these values. Later changes are pushed by the individual setters.
    FGetDataThread->Paint()->SetMotionDetectorProperties(this);
    FGetDataThread->Paint()->SetOnGetRegions(FOnGetRegions);
    FGetDataThread->Decode()->SetFramePerSec(FFramePerSec);
}

TZkCamera::~TZkCamera() {
    Destroying_();
    // Command, settings and detection workers call back into the camera: each is aborted and
    // waited for (their end handlers, the camera being destroyed, only let go of them).
    StopControlWorkers();
    // Stream workers deliver into the pipeline and call back into the camera: they end first.
    StopStreamWorkers();
    // The search timer's callback holds a bare pointer to the camera, so it has to go while the
    // camera is still whole.
    FTimerMove.reset();
    FTimerSearchAnimation.reset();
    // The local workers deliver into the pipeline: they go first, without end events.
    DestroyWorkers();
    // Every thread of the pipeline is stopped and joined here, before anything they use goes.
    ZkMFreeThread(FGetDataThread);
    if (FMessagesRegistered && ZkMessages != nullptr) ZkMessages->UnRegister2(this);
    // Goes through the setter, which also withdraws the free notification. Otherwise the control
    // would keep a reference to a destroyed camera.
    SetCameraControl(nullptr);
    if (FCamSound != nullptr) {
        // The sound forgets this camera now that its workers have ended, before the links go.
        NotifyRemoval(FCamSound);
        FCamSound->RemoveFreeNotification(this);
    }
    FCamSound = nullptr;
}

void TZkCamera::Loaded() {
    TZkVideoSource::Loaded();
    // While properties are being loaded, SetDeviceType and SetVideoFormat only store their values.
    // The device is made here once, from the final pair, instead of being rebuilt for each
    // property read.
    if (!Designing()) InitDevice(FDeviceType, FVideoFormat);
}

void TZkCamera::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove && FGetDataThread) {
        // A consumer freed without unregistering leaves the registries under the display lock.
        ChangeRegistry([&] { TZkVideoSource::Notification(AComponent, Operation); });
    } else {
        TZkVideoSource::Notification(AComponent, Operation);
    }
    // What follows concerns removals only: the two linked components are compared by address and
    // let go of, whichever path the base call above took.
    if (Operation != opRemove) return;
    if (AComponent == FCameraControl) SetCameraControl(nullptr);
    if (AComponent == FCamSound) FCamSound = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Registries

template <class F>
void TZkCamera::ChangeRegistry(F&& Change) {
    // The registries wait for a delivery to a consumer they remove; only whether anybody
    // takes frames is brought up to date here.
    struct TUpdate {
        TZkCamera* Camera;
        // Done in a destructor so that the draw stage is updated after Change has finished, and
        // also when Change throws. A registration that went around ChangeRegistry would leave the
        // draw stage with an outdated answer to whether it has consumers.
        ~TUpdate() {
            if (Camera->FGetDataThread) Camera->FGetDataThread->Paint()->UpdateConsumers();
        }
    } update{this};
    Change();
}

// This and the five methods below leave the bookkeeping to the base class and add only the
// consumer update of ChangeRegistry.
void TZkCamera::RegisterCamRecorder(IZkRecorderIntake* Recorder) {
    ChangeRegistry([&] { TZkVideoSource::RegisterCamRecorder(Recorder); });
}

void TZkCamera::UnRegisterCamRecorder(IZkRecorderIntake* Recorder) {
    ChangeRegistry([&] { TZkVideoSource::UnRegisterCamRecorder(Recorder); });
}

void TZkCamera::RegisterCamView(TComponent* View) {
    ChangeRegistry([&] { TZkVideoSource::RegisterCamView(View); });
}

void TZkCamera::UnRegisterCamView(TComponent* View) {
    ChangeRegistry([&] { TZkVideoSource::UnRegisterCamView(View); });
}

void TZkCamera::RegisterCamSender(IZkSenderIntake* Sender) {
    ChangeRegistry([&] { TZkVideoSource::RegisterCamSender(Sender); });
}

void TZkCamera::UnRegisterCamSender(IZkSenderIntake* Sender) {
    ChangeRegistry([&] { TZkVideoSource::UnRegisterCamSender(Sender); });
}

// ---------------------------------------------------------------------------------------------
// Linked components

void TZkCamera::SetCameraControl(TComponent* Value) {
    // Setting the same component again must not run the release and link steps below. With a real
    // change, the free notification makes a dying component call Notification, which comes back
    // here with null.
    if (Value == FCameraControl) return;
    if (FCameraControl != nullptr) FCameraControl->RemoveFreeNotification(this);
    FCameraControl = Value;
    if (FCameraControl != nullptr) FCameraControl->FreeNotification(this);
}

void TZkCamera::SetCamSound(TZkAudioSource* Value) {
    if (Value == FCamSound) return;
    // Both checks come before any change, so an exception leaves the present link as it was. The
    // test compares the class name itself, so a descendant that reports another name is refused as
    // well.
    if (Value != nullptr && Value->ClassName() != kCamSoundClass)
        throw EZkMediaError(mzkmsgErrorTZkCamSoundExpected.Text);
    // One sound source cannot directly replace another. With A linked, setting A again returns
    // early and setting B throws; setting null first and then B works.
    if (Value != nullptr && FCamSound != nullptr) throw EZkMediaError(mzkmsgErrorTZkCamSoundAlreadyAssigned.Text);
    if (FCamSound != nullptr) FCamSound->RemoveFreeNotification(this);
    FCamSound = Value;
    // Held with free notification, so a freed sound source never leaves a dangling link.
    if (FCamSound != nullptr) FCamSound->FreeNotification(this);
}

// ---------------------------------------------------------------------------------------------
// Stream notices

void TZkCamera::CallBeginVideoStream() {
    if (FGetDataThread) FGetDataThread->Decode()->ResetStartVideo();
    // A consumer may unregister from its notice.
    FCamViews.ForEachOf<IZkCamViewer>([this](IZkCamViewer& View) { View.ViewerBeginVideoStream(this); });
    // Views hear of the stream first and senders second. Recorders get no notice from here.
    FCamSenders.ForEachOf<IZkSenderIntake>([this](IZkSenderIntake& Sender) { Sender.SenderBeginVideoStream(this); });
}

// ThreadDoneVideo passes 0 for a stream that ended normally and 1 for any other end.
void TZkCamera::CallDoneVideoStream(int32_t Status) {
    FCamViews.ForEachOf<IZkCamViewer>([&](IZkCamViewer& View) { View.ViewerDoneVideoStream(this, Status); });
    FCamSenders.ForEachOf<IZkSenderIntake>(
        [&](IZkSenderIntake& Sender) { Sender.SenderDoneVideoStream(this, Status); });
}

void TZkCamera::CallClearLastFrame() {
    FCamViews.ForEachOf<IZkCamViewer>([](IZkCamViewer& View) { View.ClearLastFrame(true); });
}

void TZkCamera::DoOnStartVideoStream() {
    if (FOnStartVideoStream) FOnStartVideoStream(this);
}

void TZkCamera::DoOnEndVideoStream() {
    // The sound level is dropped before the handler runs, so a handler that reads it already finds
    // silence.
    if (FCamSound != nullptr) FCamSound->SetLevelNoSound();
    if (FOnEndVideoStream) FOnEndVideoStream(this, FLastStatus);
}

void TZkCamera::DoPostMessage(uint32_t Msg, intptr_t WParam, intptr_t LParam) {
    if (ZkMessages != nullptr) ZkMessages->PostMessage2(this, Msg, WParam, LParam);
}

void TZkCamera::HandleDebugNotice(TMessage& Message) {
    std::unique_ptr<TZkDebugText> text = Message.TakePayload<TZkDebugText>();
    // The payload is freed either way. A notice still queued while the camera is destroyed
    // (its threads are joined pumping the main loop) reaches no handler: the application may
    // already have freed what the handler uses.
    if (!F_DebugDataRead || Destroying()) return;
    // The size is cut to 32 bits and read as unsigned before it is widened, so 0x80000000 arrives
    // as 2147483648 and not as a negative number. The text may hold a URL with user information,
    // so it is masked before the application sees it. A notice without a payload gives an empty
    // text.
    F_DebugDataRead(this, static_cast<int64_t>(static_cast<uint32_t>(Message.WParam)),
                    MaskURLCredentials(text ? text->Text : std::string()));
}

std::string TZkCamera::MaskURLCredentials(const std::string& Text) { return orbusta::MaskURLCredentials(Text); }

double TZkCamera::GetFPS() {
    // Even a query takes the lock, because ZkRecalcFPS works on the same _FPS record that frame
    // deliveries update. The query passes 0 where HookGetFPS and CamDrawImage pass 1 for a frame.
    TZkGuard lock(FFPSLock);
    return ZkRecalcFPS(0, _FPS);
}

void TZkCamera::HookGetFPS(TObject* /*Sender*/) {
    TZkGuard lock(FFPSLock);
    ZkRecalcFPS(1, _FPS);
}

// ---------------------------------------------------------------------------------------------
// Source selection and start

namespace {

// The makers of the local workers, by device type. The application-fed player is built in;
// other units add theirs at load time.
struct TLocalWorkerMakers {
    // Guards Makers. A maker is copied out and called after the lock is given up.
    TZkMutex Lock;
    std::map<TZkDeviceType, TZkLocalWorkerMaker> Makers ZK_GUARDED_BY(Lock);
    // Writes Makers without taking the lock. That is allowed because the object is built as a
    // function-local static: one thread runs this constructor while any other caller waits for it
    // to finish.
    TLocalWorkerMakers() {
        Makers[zkdtUserData] = [](const std::string& Alias, TZkCamera* Camera) -> std::unique_ptr<TZkCustomBase> {
            return std::make_unique<TZkUserVideoPlayer>(true, Alias, Camera);
        };
    }
};

TLocalWorkerMakers& LocalWorkerMakers() {
    static TLocalWorkerMakers makers;
    return makers;
}

TZkLocalWorkerMaker FindLocalWorkerMaker(TZkDeviceType Kind) {
    TLocalWorkerMakers& makers = LocalWorkerMakers();
    TZkGuard lock(makers.Lock);
    auto it = makers.Makers.find(Kind);
    // An empty maker stands for a device type nobody registered; CreateLocalWorker tests for it
    // before calling.
    return it != makers.Makers.end() ? it->second : TZkLocalWorkerMaker();
}

// The longest slice a wait of the camera sleeps before it looks at its condition again.
constexpr uint32_t kWaitSliceMs = 10;
// Rounds of the stop protocol for local workers.
constexpr uint32_t kWorkerStopRoundMs = 500;

// The scheme test of stream URLs: the scheme is a prefix, compared without regard to case.
bool HasScheme(const std::string& URL, std::string_view Scheme) {
    if (URL.size() < Scheme.size()) return false;
    for (size_t i = 0; i < Scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(URL[i])) != Scheme[i]) return false;
    return true;
}

// Stops and frees a pacing worker: its callbacks to the camera are cleared first, so its end
// fires nothing; then the stop protocol ends the loop and the thread is joined.
template <class T>
void DestroyPacingWorker(std::unique_ptr<T>& Worker) {
    if (!Worker) return;
    // The unique_ptr owns the worker. If the thread also freed itself on ending, the object would
    // be deleted twice.
    Worker->SetFreeOnTerminate(false);
    Worker->FBeginDoneVideo = nullptr;
    Worker->FStartVideoStream = nullptr;
    Worker->FEndVideoStream = nullptr;
    Worker->OnTerminate = nullptr;
    Worker->SetDebugDataRead(nullptr);
    Worker->WaitFinish(Worker, kWorkerStopRoundMs, true);
    // Moving the pointer out empties the camera's member before the join. Code that runs during
    // the wait and asks for the current worker then finds none, instead of one that is about to be
    // deleted.
    std::unique_ptr<T> doomed = std::move(Worker);
    doomed->WaitFor();
    doomed.reset();
}

}  // namespace

void TZkCamera::RegisterLocalWorker(TZkDeviceType DeviceType, TZkLocalWorkerMaker Maker) {
    // The table is shared by the cameras of the whole process. A change takes effect when a worker
    // is next created; workers that already exist are untouched.
    TLocalWorkerMakers& makers = LocalWorkerMakers();
    TZkGuard lock(makers.Lock);
    if (Maker) makers.Makers[DeviceType] = std::move(Maker);
    else makers.Makers.erase(DeviceType);
}

void TZkCamera::WaitWhile(const std::function<bool()>& Busy) {
    // On the main thread the wait has to run synchronised calls, because the end handlers that
    // clear the awaited references arrive that way; a plain sleep would wait forever. Application
    // handlers can therefore run inside this loop, so callers must not assume that the camera's
    // state is unchanged when it returns. Busy is asked again after each slice of at most 10 ms.
    while (Busy()) {
        if (IsMainThread()) CheckSynchronize(kWaitSliceMs);
        else ZkMWait(kWaitSliceMs);
    }
}

void TZkCamera::InitDevice(TZkDeviceType ADeviceType, TZkVideoFormat AVideoFormat) {
    // Must come before FDeviceType changes: Abort picks what to stop by the device type, so under
    // the new type it would look for the wrong worker and leave the old one running.
    if (IsVideoPlaying()) {
        Abort();
        WaitForVideoStream();
        WaitForVideoFile();
    }
    FDeviceType = ADeviceType;
    FVideoFormat = AVideoFormat;
    if (Designing()) return;
    // Existing workers are destroyed even when the type stays the same, so a call with unchanged
    // values still gives a fresh worker.
    DestroyWorkers();
    // The Abort above may have left FAbort set. If it stayed set, the next Abort would return
    // early and the new source could not be stopped.
    ResetAbort();
    switch (ADeviceType) {
        case zkdtWebCamera: CreateWebCamera(); break;
        case zkdtDesktop:
        case zkdtUserData: CreateLocalWorker(ADeviceType); break;
        // Only the GStreamer worker is prepared in advance for these two types. Whether it is used
        // at all is decided at each start in PlayVideoStream.
        case zkdtRTSP:
        case zkdtHTTP: CreateGStreamer(); break;
        default:
            // The file player and the stream threads have no worker here: they are made when
            // a stream starts, or are sources that are not available.
            break;
    }
}

void TZkCamera::DestroyWorkers() {
    DestroyGStreamer();
    DestroyWebCamera();
    DestroyPacingWorker(FUserThread);
    DestroyPacingWorker(FDesktop);
}

void TZkCamera::ConfigureLocalWorker(TZkCustomBase& Worker) {
    Worker.SetVideoResolution(FVideoResolution);
    Worker.SetZoomPercent(FDesktopZoomPercent);
    Worker.SetCamera(this);
    Worker.SetFramePerSec(FFramePerSec);
    // The worker gets copies of the handlers. A handler replaced later reaches it through the
    // property setters near the end, such as SetOnStartVideoStream.
    Worker.FStartVideoStream = FOnStartVideoStream;
    Worker.FEndVideoStream = FOnEndVideoStream;
    Worker.FBeginDoneVideo = FVideoStart;
    Worker.SetDebugDataRead(F_DebugDataRead);
    // The list has to exist before a device is selected, because the selection is an index. The
    // worker's own current index is then applied to the fresh list.
    Worker.CreateVideoDeviceList();
    Worker.SetVideoDevice(Worker.VideoDeviceIndex());
}

void TZkCamera::CreateLocalWorker(TZkDeviceType Kind) {
    // A worker that already exists is kept. A caller that wants a new one destroys the old one
    // first, as UpdateVideoDeviceList does.
    if (Kind == zkdtUserData && FUserThread) return;
    if (Kind == zkdtDesktop && FDesktop) return;
    TZkLocalWorkerMaker maker = FindLocalWorkerMaker(Kind);
    if (!maker) return;
    std::unique_ptr<TZkCustomBase> worker = maker(FSourceFileName, this);
    if (!worker) return;
    ConfigureLocalWorker(*worker);
    if (Kind == zkdtUserData) {
        // The type is checked while the unique_ptr still owns the object, so the early return
        // below frees a worker of the wrong class. Ownership passes to FUserThread only after the
        // check, by release and reset.
        auto* player = dynamic_cast<TZkUserVideoPlayer*>(worker.get());
        if (player == nullptr) return;  // a maker that made something else: not this kind
        worker.release();
        FUserThread.reset(player);
        StartThread(FUserThread.get());
    } else {
        FDesktop = std::move(worker);
        StartThread(FDesktop.get());
    }
}

// Null has two meanings: the device type has no local worker, or its worker could not be made.
// PlayVideoStream tells them apart by the device type.
TZkCustomBase* TZkCamera::CurrentLocalWorker() const {
    switch (FDeviceType) {
        case zkdtUserData: return FUserThread.get();
        case zkdtDesktop: return FDesktop.get();
        default: return nullptr;
    }
}

// Worker is the one that wants to play. Any other local worker blocks it merely by existing, even
// when idle, and so does a running stream or file. Null, as passed for the web camera, means that
// no local worker may exist at all: with FDesktop present the answer is false.
bool TZkCamera::IsFreeFor(const TZkCustomBase* Worker) const {
    if (FAborting.load()) return false;
    const TZkCustomBase* workers[] = {FUserThread.get(), FDesktop.get()};
    for (const TZkCustomBase* w : workers)
        if (w != nullptr && w != Worker) return false;
    return !IsFilePlaying() && !IsStreamPlaying();
}

bool TZkCamera::IsFilePlaying() const { return MJPEG != nullptr; }

// The pointers are the state. They stay set after Abort and until ThreadDoneVideo clears them, so
// a stream that is still winding down counts as playing and blocks a new start.
bool TZkCamera::IsStreamPlaying() const { return FThreadHTTP != nullptr || FThreadRTSP != nullptr; }

bool TZkCamera::IsVideoPlaying() {
    // Asked before the device type, because PlayVideoFile can run under any type.
    if (IsFilePlaying()) return true;
    switch (FDeviceType) {
        // A device that is being stopped still counts as playing, so InitDevice waits for it
        // before it destroys the worker.
        case zkdtWebCamera: return (FWebCam && FWebCam->IsVideoPlaying()) || IsStoppingDevice;
        case zkdtDesktop:
        case zkdtUserData: {
            TZkCustomBase* worker = CurrentLocalWorker();
            return worker != nullptr && worker->IsVideoPlaying();
        }
        case zkdtRTSP:
        case zkdtHTTP: return IsStreamPlaying() || GstPlaying();
        case zkdtIPCamera: return IsStreamPlaying();
        default: return false;
    }
}

bool TZkCamera::IsSupportedFFMPEG() { return ZkCamStreamEngineInstalled(); }

bool TZkCamera::IsSupportedGStreamer() { return orbusta::IsSupportedGStreamer(); }

void TZkCamera::InitGetDataThread() {
    TZkDecodeImage* decode = FGetDataThread->Decode();
    decode->SetOnStartVideoStream(FOnStartVideoStream);
    decode->ResetStartVideo();
    TZkDrawImage* paint = FGetDataThread->Paint();
    paint->SetFrameEvents(OnGetImage, OnGetImageEx);
    paint->SetSmoothImage(FSmoothImage);
    paint->SetRotation(FRotation);
}

void TZkCamera::StartGetDataThread() {
    // The pipeline is started once and kept for later streams; further plays return here. Its
    // settings are handed over just before that first run.
    if (!FGetDataThread || FGetDataThread->Started()) return;
    InitGetDataThread();
    FGetDataThread->Run();
}

void TZkCamera::PlayVideoStream() {
    if (Designing()) return;
    // A camera played by its URL alone is not controlled through a maker's interface.
    if (!FURL.empty() && CameraHost().empty()) DoSetUserAccess(uaNone);
    // The pipeline must be running before any branch below starts a source that feeds it.
    StartGetDataThread();
    ResetAbort();
    // The type is changed directly and not through SetDeviceType, which would call InitDevice and
    // rebuild the worker. InitDevice makes the same GStreamer worker for both types, so an
    // existing one stays valid. The new type remains after the call.
    if (FDeviceType == zkdtHTTP && HasScheme(FURL, "rtsp://")) FDeviceType = zkdtRTSP;
    switch (FDeviceType) {
        case zkdtIPCamera: PlayNetworkStream(); return;
        case zkdtDesktop:
        case zkdtUserData: {
            TZkCustomBase* worker = CurrentLocalWorker();
            // IsFreeFor also refuses while an abort is under way, so a start that races with Abort
            // ends in the else branch and just clears the picture.
            if (worker != nullptr && IsFreeFor(worker)) {
                worker->PlayVideoStream();
            } else {
                if (worker == nullptr && FDeviceType == zkdtDesktop)
                    ZkLog(zkllWarning, zklcCamera, "desktop playback is not available");
                CallClearLastFrame();
            }
            return;
        }
        case zkdtFile:
            // The file player would be made here; without one the source is not available.
            ZkLog(zkllWarning, zklcCamera, "file playback is not available");
            InitDevice(zkdtFile, FVideoFormat);
            CallClearLastFrame();
            return;
        case zkdtRTSP:
            // Through FFmpeg's stream thread, else the GStreamer worker.
            if (!FAborting.load() && FFFMpegProperty->UseFFMpeg() && IsSupportedFFMPEG()) {
                PlayNetworkStream();
            } else if (!FAborting.load() && GST && FGStreamerProperty->UseGStreamer() && IsSupportedGStreamer()) {
                SetGStreamer(true);
            } else {
                // During an abort the picture is cleared without an error, since the start was
                // called off and did not fail. The code reported otherwise is 5003.
                CallClearLastFrame();
                // No engine can play it: said, not silently dropped.
                if (!FAborting.load())
                    ReportUnavailableSource(TZkCamStreamWorker::kStreamErrorBase + 3,
                                            "Unable to start RTSP session to " + MaskURLCredentials(FURL));
            }
            return;
        // FFmpeg goes before GStreamer here: with both enabled and usable, the URL is played by
        // PlayNetworkStream. Cycled images take that way too, whatever engines are enabled.
        case zkdtHTTP:
            // Cycled still images and FFmpeg start a network stream; then GStreamer, when its
            // worker exists; else the suite's own MJPEG client.
            if (FAborting.load()) CallClearLastFrame();
            else if (!FCycleVideoImages && !(FFFMpegProperty->UseFFMpeg() && IsSupportedFFMPEG()) && GST &&
                     FGStreamerProperty->UseGStreamer() && IsSupportedGStreamer())
                SetGStreamer(true);
            else PlayNetworkStream();
            return;
        case zkdtWebCamera:
            if (FWebCam && IsFreeFor(nullptr)) FWebCam->PlayVideoStream();
            else CallClearLastFrame();
            return;
        default:
            ZkLog(zkllWarning, zklcCamera, "this kind of source has no player yet");
            CallClearLastFrame();
            return;
    }
}

TZkCamStreamWorker* TZkCamera::MakeStreamWorker(TZkCamStreamKind Kind, const TZkCamStreamParams& Params) {
    TZkCamStreamWorkerMaker maker = ZkFindCamStreamWorker(Kind);
    // A kind without a maker and a maker that fails both give null, which callers turn into an
    // error report.
    TZkCamStreamWorker* worker = maker ? maker(this, Params) : nullptr;
    if (worker == nullptr) return nullptr;
    // Set while the worker is still suspended, so even one that ends at once reports to
    // ThreadDoneVideo. The worker frees itself, so the returned pointer carries no ownership and
    // must not be used once that handler has cleared the reference.
    worker->OnTerminate = [this](TObject* Sender) { ThreadDoneVideo(Sender); };
    worker->OnDebugDataRead = F_DebugDataRead;
    return worker;
}

void TZkCamera::ReportUnavailableSource(int32_t Code, const std::string& Text) {
    // Text reaches the log and the handler as it is given, so a caller that puts a URL into it
    // must mask the credentials first. The log entry is written even when no handler is set.
    ZkLog(zkllWarning, zklcCamera, Text);
    if (!OnError) return;
    bool critical = true;
    OnError(this, zkcesFFmpeg, Code, Text, critical);
}

void TZkCamera::PlayNetworkStream() {
    // Allows one stream or file at a time. This also protects the pointers below: overwriting one
    // that is in use would lose the only way to stop its worker.
    if (FAborting.load() || IsStreamPlaying() || IsFilePlaying()) return;
    // Without a URL the maker's interface names the stream; an empty answer starts nothing
    // and fires nothing.
    std::string url = FURL;
    if (url.empty()) {
        if (IZkIPCamControl* control = ZkIPCamControl())
            url = FVideoFormat != zkvfMJPEG ? control->GetH264URL(this) : control->GetMJpegURL(this);
    }
    if (url.empty()) return;
    // Fires before the worker is made, so the application hears of the attempt even when it fails
    // further down.
    if (FVideoStart) FVideoStart(this);
    // A URL with user information gives the stream its credentials instead of UserName and
    // UserPassword; the maker takes them out of the URL before the worker exists.
    TZkCamStreamParams params;
    params.UserName = UserName();
    params.Password = UserPassword();
    params.Agent = Agent();
    params.URL = url;
    params.Port = 0;
    params.Progress = OnProgress;
    params.FramePerSec = FFramePerSec;
    // The URL decides the kind of worker, not the device type, so an IP camera can be played over
    // either protocol.
    const bool rtsp = HasScheme(url, "rtsp://");
    if (!rtsp) {
        params.CycleVideoImages = FCycleVideoImages;
        params.VideoImageIndex = FVideoImageIndex;
        // The worker gets a bare pointer to the camera's own list. It stays valid because the
        // destructor ends the stream workers before the members are destroyed.
        params.VideoImagesURLs = FVideoImagesURLs.get();
    }
    TZkCamStreamWorker* worker = MakeStreamWorker(rtsp ? zkcskRTSP : zkcskHTTP, params);
    if (worker == nullptr) {
        CallClearLastFrame();
        // The code is 5003 for RTSP and 5001 for HTTP. The reference was never set at this point,
        // so a later start is not blocked.
        ReportUnavailableSource(TZkCamStreamWorker::kStreamErrorBase + (rtsp ? 3 : 1),
                                rtsp ? "Unable to start RTSP session to " + MaskURLCredentials(url)
                                     : "Unable to initialize network connection");
        return;
    }
    // The reference is stored before the thread starts. ThreadDoneVideo finds a worker by
    // comparing these pointers, so one that ended before it was recorded would be ignored and its
    // pointer would then stay set for good.
    if (rtsp) {
        FThreadRTSP = worker;
    } else {
        worker->OnChangeURLIndex = [this](TObject* Sender) { ChangeIndexURL(Sender); };
        FThreadHTTP = worker;
    }
    // Consumers are told before the thread starts, so the notice precedes the stream's first data.
    CallBeginVideoStream();
    StartThread(worker);
    // Blocks until the end handler has cleared the reference. The worker may already have freed
    // itself by then, so the captured pointer is only compared and never followed.
    if (FWaitThread) WaitWhile([this, worker] { return FThreadHTTP == worker || FThreadRTSP == worker; });
}

void TZkCamera::ChangeIndexURL(TObject* Sender) {
    // The sender is compared so that a notice from anything but the current HTTP worker changes
    // nothing. The index is kept in the camera, and the next stream continues the image cycle from
    // it.
    if (FThreadHTTP != nullptr && Sender == FThreadHTTP) FVideoImageIndex = FThreadHTTP->VideoImageIndex();
}

void TZkCamera::PlayVideoFile(const std::string& FileName) {
    if (Designing() || FAborting.load() || IsStreamPlaying() || IsFilePlaying()) return;
    if (FVideoStart) FVideoStart(this);
    ResetAbort();
    // The pipeline runs before the file is fed into it.
    StartGetDataThread();
    TZkCamStreamParams params;
    params.FileName = FileName;
    params.FramePerSec = FFramePerSec;
    params.OnStartVideoFile = OnStartVideoFile;
    TZkCamStreamWorker* worker = MakeStreamWorker(zkcskMJPEGFile, params);
    if (worker == nullptr) {
        CallClearLastFrame();
        // Reported as code 5012. FVideoStart has already fired at this point, just as with a
        // network stream that cannot be made.
        ReportUnavailableSource(TZkCamStreamWorker::kStreamErrorBase + 12, "Unable to open file " + FileName);
        return;
    }
    // As with network streams, the reference is set before the start. This method returns while
    // the file plays; WaitForVideoFile waits for its end.
    MJPEG = worker;
    CallBeginVideoStream();
    StartThread(worker);
}

void TZkCamera::ThreadDoneVideo(TObject* Sender) {
    // Holds the addresses of the members rather than their values, so the matching one can be set
    // to null through the table.
    TZkCamStreamWorker** refs[] = {&FThreadHTTP, &FThreadRTSP, &MJPEG};
    // During destruction the worker is only let go of. Events or consumer notices would reach
    // application code while the camera is being taken apart.
    if (FStreamsDestroying) {
        for (TZkCamStreamWorker** ref : refs)
            if (*ref != nullptr && *ref == Sender) *ref = nullptr;
        return;
    }
    ResetAbort();
    TZkCamStreamWorker** found = nullptr;
    for (TZkCamStreamWorker** ref : refs)
        if (*ref != nullptr && *ref == Sender) found = ref;
    if (found == nullptr) return;
    const bool isFile = found == &MJPEG;
    // The result has to be fetched while the reference is still set. The reference is then cleared
    // before any event fires, so a handler may start the next stream at once; otherwise the
    // playing test in PlayNetworkStream would refuse it.
    FResult = (*found)->FTResult.load();
    *found = nullptr;
    const int32_t status = FResult ? 0 : 1;
    // The file and stream events exclude each other, while the consumers' notice below is sent in
    // both cases and comes after the application's handler.
    if (isFile) {
        if (OnEndVideoFile) OnEndVideoFile(this, status);
    } else {
        if (FOnEndVideoStream) FOnEndVideoStream(this, status);
    }
    CallDoneVideoStream(status);
}

void TZkCamera::StopStreamWorkers() {
    // Set before the first wait, because the end handlers run during it and must already find the
    // flag to stay silent.
    FStreamsDestroying = true;
    // Loops over the addresses of the members, since ThreadDoneVideo clears the members themselves
    // while the wait is running.
    for (TZkCamStreamWorker** ref : {&FThreadHTTP, &FThreadRTSP, &MJPEG}) {
        if (*ref == nullptr) continue;
        (*ref)->FTAbort.store(true);
        ZkMTerminateThreadAndWaitForFreeing(*ref, kWaitSliceMs);
    }
}

void TZkCamera::DoGetLogin(TObject* Sender, const std::string& Realm, std::string& AUserName, std::string& APassword,
                           bool& Proceed) {
    // An installed handler replaces the dialog completely: whatever it leaves in Proceed stands,
    // and no form is shown after it.
    if (OnLogin) OnLogin(Sender, Realm, AUserName, APassword, Proceed);
    else Proceed = ShowLoginDialog(Realm, AUserName, APassword);
}

bool TZkCamera::ShowLoginDialog(const std::string& Realm, std::string& AUserName, std::string& APassword) {
    TZkLoginDialogFunc dialog = ZkFindLoginDialog();
    // Without a registered dialog the answer is false, the same as a cancelled login.
    return dialog && dialog(this, Realm, AUserName, APassword);
}

void TZkCamera::Abort() {
    // Stands before the early return, so a camera search is stopped even when the video itself is
    // already aborted.
    if (FSearchCameraThread != nullptr) FSearchCameraThread->Abort();
    // Ignores a call made while another abort is running, and one made after a completed abort
    // that ResetAbort has not cleared yet.
    if (FAborting.load() || FAbort.load()) return;
    // While this is set, IsFreeFor, PlayNetworkStream and PlayVideoFile refuse to start, so a
    // handler called during the abort cannot bring up a new source.
    FAborting.store(true);
    bool stopped = false;
    switch (FDeviceType) {
        case zkdtDesktop:
        case zkdtUserData:
            if (TZkCustomBase* worker = CurrentLocalWorker()) {
                worker->Stop();
                stopped = true;
            }
            break;
        case zkdtIPCamera:
            for (TZkCamStreamWorker* worker : {FThreadHTTP, FThreadRTSP}) {
                if (worker == nullptr) continue;
                // This only requests the stop. The pointers stay set until the workers end, which
                // is why InitDevice follows Abort with the wait methods.
                worker->Abort();
                worker->FTResult.store(true);  // an aborted stream ends with status 0
                stopped = true;
            }
            if (MJPEG != nullptr) {
                // The file worker reports itself whether the file was fed to its end.
                MJPEG->Abort();
                MJPEG->Terminate();
            }
            // Commands, settings writes and detection stop too.
            for (TZkBaseCamThread* worker : FControlWorkers) {
                worker->Abort();
                stopped = true;
            }
            break;
        case zkdtWebCamera:
            if (FWebCam) {
                FWebCam->Stop();
                stopped = true;
            }
            break;
        case zkdtRTSP:
        case zkdtHTTP:
            // One worker at most has to be handled, because PlayNetworkStream does not start a
            // second stream beside a running one. GStreamer is stopped only when no stream thread
            // plays.
            if (TZkCamStreamWorker* worker = FThreadHTTP != nullptr ? FThreadHTTP : FThreadRTSP) {
                worker->Abort();
                worker->FTResult.store(true);
                stopped = true;
            } else if (GST && FGStreamerProperty->UseGStreamer()) {
                StopGStreamer();
                stopped = true;
            }
            break;
        default:
            // File player: none exists to stop.
            break;
    }
    ClearVideo();
    // Set only when something was told to stop. If an abort of an idle camera set it, the guard at
    // the top would swallow the next one. It is stored before FAborting is cleared, so there is no
    // moment in between when neither flag shows the abort.
    FAbort.store(stopped);
    FAborting.store(false);
}

void TZkCamera::WaitForVideo() {
    // Stream and file threads end by themselves; a local worker that plays waits for a Stop
    // (from a handler or timer running meanwhile), so this returns once it was stopped.
    WaitWhile([this] {
        if (IsStreamPlaying() || IsFilePlaying() || IsStoppingDevice) return true;
        TZkCustomBase* worker = CurrentLocalWorker();
        return worker != nullptr && worker->IsVideoPlaying();
    });
}

void TZkCamera::WaitForVideoFile() {
    WaitWhile([this] { return IsFilePlaying(); });
}

void TZkCamera::WaitForVideoStream() {
    // A device that is shutting down is waited for first, then the stream threads. Files are not
    // covered here; WaitForVideoFile handles those.
    WaitWhile([this] { return IsStoppingDevice; });
    WaitWhile([this] { return IsStreamPlaying(); });
}

void TZkCamera::SetFramePerSec(double Value) {
    // The base setter comes first because the lines below pass on FFramePerSec as it left it, not
    // the raw Value.
    TZkVideoSource::SetFramePerSec(Value);
    // Sets the resolution again along with the rate. For an IP camera with a host this sends a
    // command to the device, so changing the rate can cause network traffic.
    SetVideoResolution(FVideoResolution);
    if (FGetDataThread) FGetDataThread->Decode()->SetFramePerSec(FFramePerSec);
    if (FDesktop) FDesktop->SetFramePerSec(FFramePerSec);
    if (FUserThread) FUserThread->SetFramePerSec(FFramePerSec);
    for (TZkCamStreamWorker* worker : {MJPEG, FThreadHTTP, FThreadRTSP})
        if (worker != nullptr) worker->SetFramePerSec(FFramePerSec);
    if (FWebCam) FWebCam->SetFramePerSec(FFramePerSec);
}

// ---------------------------------------------------------------------------------------------
// Device selection

int32_t TZkCamera::GetVideoDeviceIndex() {
    // A live worker's answer takes precedence over the stored index, which serves only while the
    // selected type has no worker.
    if (FDeviceType == zkdtDesktop && FDesktop) return FDesktop->VideoDeviceIndex();
    if (FDeviceType == zkdtWebCamera && FWebCam) return FWebCam->VideoDeviceIndex();
    return FVideoDeviceIndex;
}

void TZkCamera::SetVideoDeviceIndex(int32_t Index) {
    FVideoDeviceIndex = Index;
    if (FDeviceType == zkdtDesktop && FDesktop) FDesktop->SetVideoDeviceIndex(Index);
    if (FDeviceType == zkdtWebCamera && FWebCam) FWebCam->SetVideoDeviceIndex(Index);
}

int32_t TZkCamera::GetVideoDeviceCount() {
    if (FDeviceType == zkdtDesktop && FDesktop) return FDesktop->GetVideoDeviceCount();
    if (FDeviceType == zkdtWebCamera && FWebCam) return FWebCam->GetVideoDeviceCount();
    // Distinguishes a source without a device list from one whose list is empty, which would give
    // 0.
    return -1;
}

std::string TZkCamera::GetVideoDeviceList(int32_t Index) {
    if (FDeviceType == zkdtDesktop && FDesktop) return FDesktop->GetVideoDeviceList(Index);
    if (FDeviceType == zkdtWebCamera && FWebCam) return FWebCam->GetVideoDeviceList(Index);
    return {};
}

std::string TZkCamera::GetVideoDeviceIdList(int32_t Index) {
    // Only web cameras have device paths.
    if (FDeviceType == zkdtWebCamera && FWebCam) return FWebCam->GetVideoDeviceIdList(Index);
    return {};
}

void TZkCamera::FillVideoDeviceList(TStringList& Strings) {
    if (FDeviceType == zkdtDesktop && FDesktop) FDesktop->FillVideoDeviceList(Strings);
    if (FDeviceType == zkdtWebCamera && FWebCam) FWebCam->FillVideoDeviceList(Strings);
}

void TZkCamera::SetVideoDevice(int32_t Index) {
    if (Designing()) return;
    if (FDeviceType == zkdtDesktop && FDesktop) FDesktop->SetVideoDevice(Index);
    if (FDeviceType == zkdtWebCamera && FWebCam) FWebCam->SetVideoDevice(Index);
}

// No desktop worker lists display modes yet: the answers of a camera without one.
int32_t TZkCamera::GetDesktopVideoModeCount() { return 0; }
int32_t TZkCamera::GetDesktopVideoModeIndex() { return -1; }
bool TZkCamera::GetDesktopCurrentVideoMode(TZkDesktopVideoMode&) { return false; }
bool TZkCamera::SetDesktopVideoMode(int32_t) { return false; }
bool TZkCamera::GetDesktopVideoMode(int32_t, TZkDesktopVideoMode&) { return false; }

void TZkCamera::UpdateVideoDeviceList() {
    switch (FDeviceType) {
        case zkdtUserData:
            if (FUserThread) {
                // The list is refreshed by making a new worker, since ConfigureLocalWorker builds
                // it. The old one must go first, or CreateLocalWorker would keep it. Its handlers
                // are cleared on the way, so a playing source stops without an end event.
                DestroyPacingWorker(FUserThread);
                CreateLocalWorker(zkdtUserData);
            }
            break;
        case zkdtDesktop:
            if (FDesktop) {
                DestroyPacingWorker(FDesktop);
                CreateLocalWorker(zkdtDesktop);
            }
            break;
        case zkdtWebCamera:
            if (FWebCam) {
                DestroyWebCamera();
                CreateWebCamera();
            }
            break;
        default: break;
    }
}

// ---------------------------------------------------------------------------------------------
// Frame delivery

void TZkCamera::CamDrawImage(TZkMBitmap* Frame, double Time) {
    if (Frame == nullptr || !FGetDataThread) return;
    TZkDrawImage* paint = FGetDataThread->Paint();
    // With a latency of 0 the frame is put out directly, within this call and on the caller's
    // thread. Any other value puts it into the draw stage's buffer together with its time.
    if (FLatency.load() != 0) paint->AddToBuffer(*Frame, Time);
    else paint->OutputImageProtected(*Frame, Time);
    // Taken only after the frame was handed on, so a GetFPS call does not have to wait for the
    // drawing. Buffered and direct frames are counted alike.
    TZkGuard lock(FFPSLock);
    ZkRecalcFPS(1, _FPS);
}

bool TZkCamera::CanOutputFrames() { return FGetDataThread && FGetDataThread->Paint()->HasConsumers(); }

// The image lock is taken here and given back in AfterCamDrawImageFromWebCam, around the
// web camera's drawing: a hand-over the lock analysis cannot follow.
ZK_NO_THREAD_SAFETY_ANALYSIS void TZkCamera::BeforeCamDrawImageFromWebCam() {
    // The decision is remembered because the latency can change between the two calls. If it is
    // 200 here and 0 by the time of the closing call, the lock must still be given back; testing
    // the latency again there would leave it held.
    FWebCamImageLocked = FLatency.load() != 0 && FGetDataThread;
    if (FWebCamImageLocked) FGetDataThread->Paint()->LockImage();
}

ZK_NO_THREAD_SAFETY_ANALYSIS void TZkCamera::AfterCamDrawImageFromWebCam() {
    if (!FWebCamImageLocked) return;
    // Cleared while the lock is still held, so a second closing call finds nothing to unlock.
    FWebCamImageLocked = false;
    FGetDataThread->Paint()->UnlockImage();
}

void TZkCamera::ClearVideo() {
    // The pipeline is emptied before the views drop their picture. In the opposite order a waiting
    // frame could fill them again.
    if (FGetDataThread) FGetDataThread->Clear();
    CallClearLastFrame();
}

std::unique_ptr<TBitmap> TZkCamera::GetCurrentImage() {
    std::unique_ptr<TBitmap> bitmap;
    double time = 0;
    GetCurrentImageEx(bitmap, time);
    return bitmap;
}

bool TZkCamera::GetCurrentImageEx(std::unique_ptr<TBitmap>& Bitmap, double& Time) {
    Bitmap.reset();
    Time = 0;
    if (Designing() || !FGetDataThread) return false;
    FGetDataThread->Paint()->GetCurrentImage(Bitmap, Time);
    // True says that the draw stage was asked, not that it had a frame, so the caller has to test
    // Bitmap as well. GetSnapShotEx answers in the same way.
    return true;
}

std::unique_ptr<TZkImageWrapper> TZkCamera::GetSnapShot() {
    std::unique_ptr<TZkImageWrapper> image;
    double time = 0;
    GetSnapShotEx(image, time);
    return image;
}

bool TZkCamera::GetSnapShotEx(std::unique_ptr<TZkImageWrapper>& Image, double& Time) {
    Image.reset();
    Time = 0;
    if (Designing() || !FGetDataThread) return false;
    FGetDataThread->Paint()->GetSnapShot(Image, Time);
    return true;
}

int32_t TZkCamera::GetFrameIndex() {
    return FGetDataThread ? FGetDataThread->Paint()->FrameIndex() : TZkVideoSource::GetFrameIndex();
}

int64_t TZkCamera::GetLastFrameTickCount() {
    return FGetDataThread ? FGetDataThread->Paint()->LastFrameTickCount() : TZkVideoSource::GetLastFrameTickCount();
}

// ---------------------------------------------------------------------------------------------
// Properties

void TZkCamera::SetDeviceType(TZkDeviceType Value) {
    // A real change stops the current source and builds the new device. During loading and at
    // design time the value is only stored, and Loaded does the rest.
    if (Value != FDeviceType && !HasState(csLoading) && !Designing()) InitDevice(Value, FVideoFormat);
    else FDeviceType = Value;
}

void TZkCamera::SetVideoFormat(TZkVideoFormat Value) {
    // The format is passed on to InitDevice, so changing it also stops a playing source.
    if (Value != FVideoFormat && !HasState(csLoading) && !Designing()) InitDevice(FDeviceType, Value);
    else FVideoFormat = Value;
}

void TZkCamera::SetSourceFileName(const std::string& Value) {
    if (Value == FSourceFileName) return;
    // CreateLocalWorker hands this name to the maker, so a local worker that already exists keeps
    // the name it was made with.
    FSourceFileName = Value;
    if (FDeviceType == zkdtFile) {
        // Switching away and back makes a new file player for the new name.
        SetDeviceType(zkdtIPCamera);
        SetDeviceType(zkdtFile);
    }
}

void TZkCamera::SetToFile(bool Value) {
    if (Value == FToFile) return;
    if (FGetDataThread) FGetDataThread->Paint()->SetFileInfo(FFileName, Value);
    FToFile = Value;
}

void TZkCamera::SetLatency(uint16_t Value) {
    // FLatency is atomic because CamDrawImage and the web camera hooks read it without taking a
    // lock.
    FLatency.store(Value);
    if (FGetDataThread) FGetDataThread->Paint()->SetLatency(Value);
}

void TZkCamera::SetSmoothImage(bool Value) {
    // The stored value is what InitGetDataThread applies when the pipeline first runs; the call
    // below covers a pipeline that is already working. SetRotation follows the same pattern.
    FSmoothImage = Value;
    if (!Designing() && FGetDataThread) FGetDataThread->Paint()->SetSmoothImage(Value);
}

void TZkCamera::SetRotation(TZkRotation Value) {
    FRotation = Value;
    if (!Designing() && FGetDataThread) FGetDataThread->Paint()->SetRotation(Value);
}

void TZkCamera::SetJpegIntegrity(TZkJpegIntegrity Value) {
    FJpegIntegrity = Value;
    if (FGetDataThread) FGetDataThread->Decode()->SetJpegIntegrity(Value);
}

void TZkCamera::SetDesktopZoomPercent(int32_t Value) {
    // A value outside the limits is dropped, not clamped, and the previous zoom stays in force.
    if (Value < kMinDesktopZoomPercent || Value > kMaxDesktopZoomPercent) return;
    FDesktopZoomPercent = Value;
    if (FDesktop) FDesktop->SetZoomPercent(Value);
}

void TZkCamera::SetGStreamerProperty(const TZkGStreamerProperty* Value) {
    // Copies the settings into the camera's own object, which is never exchanged, so pointers to
    // it stay valid. Null is ignored. The three setters below do the same.
    if (Value != nullptr) FGStreamerProperty->Assign(Value);
}

void TZkCamera::SetFFMpegProperty(const TZkFFMpegProperty* Value) {
    if (Value != nullptr) FFFMpegProperty->Assign(Value);
}

void TZkCamera::SetProxyProperty(const TZkProxyProperty* Value) {
    if (Value != nullptr) FProxyProperty->Assign(Value);
}

void TZkCamera::SetMotionDetectorProperties(const TZkGlobalMotionDetectorProperties* Value) {
    if (Value != nullptr) FMotionDetectorProperties->Assign(Value);
}

void TZkCamera::SetOnStartVideoStream(const TNotifyEvent& Value) {
    FOnStartVideoStream = Value;
    // Each worker holds its own copy of the handler, so every existing holder has to be updated
    // here. A new kind of worker with such a copy needs a line in this setter and in the two that
    // follow.
    if (FUserThread) FUserThread->FStartVideoStream = Value;
    if (FDesktop) FDesktop->FStartVideoStream = Value;
    if (FWebCam) FWebCam->FOnStartVideoStream = Value;
    if (FGetDataThread) FGetDataThread->Decode()->SetOnStartVideoStream(Value);
}

void TZkCamera::SetOnVideoStart(const TNotifyEvent& Value) {
    FVideoStart = Value;
    if (FUserThread) FUserThread->FBeginDoneVideo = Value;
    if (FDesktop) FDesktop->FBeginDoneVideo = Value;
    if (FWebCam) FWebCam->FOnVideoStart = Value;
}

void TZkCamera::SetOnEndVideoStream(const TZkCamDoneEvent& Value) {
    FOnEndVideoStream = Value;
    if (FUserThread) FUserThread->FEndVideoStream = Value;
    if (FDesktop) FDesktop->FEndVideoStream = Value;
    if (FWebCam) FWebCam->FOnEndVideoStream = Value;
}

void TZkCamera::SetDebugDataRead(const TZkDataReadDebugEvent& Value) {
    F_DebugDataRead = Value;
    // Tells whether a handler is installed without anyone having to touch the handler object,
    // which must not be read on one thread while another assigns it.
    FDebugWanted.store(static_cast<bool>(Value));
    if (FUserThread) FUserThread->SetDebugDataRead(Value);
    if (FDesktop) FDesktop->SetDebugDataRead(Value);
}

void TZkCamera::SetVideoResolution(TZkVideoResolution Value) {
    if (HasState(csLoading) || Designing()) {
        FVideoResolution = Value;
        return;
    }
    bool success = true;
    if (FDeviceType == zkdtIPCamera) {
        // Sent to a camera with a host (stored when the command succeeds); without one only stored.
        if (!CameraHost().empty()) {
            // If the setting cannot be sent, the stored resolution keeps its old value.
            if (!SendImageSetting(zkcp_VideoResolution, zkcmdVideoResolution, Value)) return;
        }
        FVideoResolution = Value;
        return;
    }
    // For these types the resolution is neither stored nor applied, and the caller learns of the
    // refusal through EndApplyProperties below.
    if (FDeviceType == zkdtRTSP || FDeviceType == zkdtHTTP) success = false;
    if (success) {
        FVideoResolution = Value;
        if (TZkCustomBase* worker = CurrentLocalWorker()) worker->SetVideoResolution(Value);
        if (FDeviceType == zkdtWebCamera && FWebCam) FWebCam->SetVideoResolution(Value);
    }
    if (!success) EndApplyProperties(false);
}

void TZkCamera::SetOnGetRegions(const TZkGetRegionsEvent& Value) {
    FOnGetRegions = Value;
    if (FGetDataThread) FGetDataThread->Paint()->SetOnGetRegions(Value);
}

// ---- IZkCamStreamIntake

void TZkCamera::IntakeBuffer(const uint8_t* Data, int64_t Size) { FGetDataThread->CopyFromBuffer(Data, Size); }

// The intake methods use FGetDataThread without a null test. This holds because the constructor
// creates the pipeline before any worker can exist, and the destructor ends the stream workers
// before freeing it.
void TZkCamera::IntakeStream(TStream& Stream, int64_t Size) { FGetDataThread->CopyFrom(Stream, Size); }

bool TZkCamera::IntakeHoldBack() { return FGetDataThread->IsCheckData(); }

int32_t TZkCamera::IntakeTakeBadImages() { return FGetDataThread->Decode()->TakeImgErrors(); }

void TZkCamera::IntakeFileMode(bool Value) { FGetDataThread->SetFileMode(Value); }

bool TZkCamera::IntakeFileDecoding() {
    // The decoder hands every frame of a pass to the draw stage before it leaves file mode, so
    // once it has, the frames still to be delivered are those the draw stage holds.
    TZkDecodeImage* decode = FGetDataThread->Decode();
    // The order of the two tests matters. If the undelivered frames were counted first, the count
    // could be 0, the decoder could then hand over its last frame and leave file mode, and the
    // answer would be false with one frame still waiting.
    return decode->FileMode() || decode->Paint()->Undelivered() > 0;
}

uint64_t TZkCamera::IntakeDecodePasses() { return FGetDataThread->Decode()->DecodePasses(); }

}  // namespace orbusta
