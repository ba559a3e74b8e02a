// The camera component: the video source an application drops on a form, with its properties,
// events, life cycle, source selection, frame delivery to consumers and snapshots. The camera
// owns its one source worker, its frame pipeline (TZkGetData and the stages behind it), its
// option objects and its timers; consumers are referenced, never owned. Properties and control
// calls run on the main thread; frames arrive on worker threads and are delivered there (or on
// the pipeline's draw thread).
//
// Lock order: see docs/threads.md (checked by the ZK_ACQUIRED_BEFORE marks in camera/MZkThreads.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "camera/MZkCamControl.h"
#include "camera/MZkCamStreamWorker.h"
#include "camera/MZkCameraOptions.h"
#include "camera/MZkCameraParameters.h"
#include "camera/MZkCameraUsers.h"
#include "camera/MZkSearchAnimation.h"
#include "camera/MZkThreads.h"
#include "foundation/base/MZkLocalize.h"
#include "foundation/base/MZkThreadBase.h"
#include "foundation/base/MZkType.h"
#include "foundation/base/MZkTypeOptions.h"
#include "foundation/base/MZkTypeUtils.h"
#include "foundation/imaging/MZkFuncImg.h"
#include "foundation/imaging/MZkImg.h"
#include "foundation/media/MZkMediaSource.h"
#include "foundation/net/MZkTypeNet.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/ThreadSafety.h"
#include "platform/vcl/Graphics.h"

namespace orbusta {

class TTimer;
struct TMessage;
class TZkMBitmap;
class TZkCustomBase;
class TZkUserVideoPlayer;
class TZkCustomWebCam;
class TZkCamera;
class TZkMGstreamer;
class TZkBaseCamThread;
class TZkCamCommandThread;
class TSetPropertyThread;

// Makes the worker of a local source that paces its own frames (TZkCustomBase: the desktop
// grabber, the application-fed player). The camera configures what every such worker shares;
// the maker may read the camera for settings of its own kind.
using TZkLocalWorkerMaker = std::function<std::unique_ptr<TZkCustomBase>(const std::string& Alias, TZkCamera* Camera)>;

class TZkCamera : public TZkVideoSource,
                  public IZkStreamOwner,
                  public IGlobalMotionDetectorProperties,
                  public IZkCamStreamIntake {
public:
    // The debug-notice message the camera posts to itself (byte count, text payload).
    static constexpr uint32_t kMsgDebugNotice = 1034;
    // Initial capacity of the pipeline's intake batch, in bytes.
    static constexpr int64_t kPipelineDataSize = 8912;
    static constexpr int32_t kMinDesktopZoomPercent = 1;
    static constexpr int32_t kMaxDesktopZoomPercent = 10000;

    explicit TZkCamera(TComponent* AOwner = nullptr);
    ~TZkCamera() override;

    // ---- component life cycle
    // After loading, outside design: InitDevice(DeviceType, VideoFormat).
    void Loaded() override;

    // ---- registries: an unregister call waits for a running delivery to that consumer (not
    // one on the calling thread), so a consumer is never called after the call returned.
    void RegisterCamRecorder(IZkRecorderIntake* Recorder) override;
    void UnRegisterCamRecorder(IZkRecorderIntake* Recorder) override;
    void SetFramePerSec(double Value) override;
    TComponent* GetCameraControl() override { return FCameraControl; }
    void SetCameraControl(TComponent* Value) override;
    // Counter and tick of the last frame handed to the pipeline; 0 before the first.
    int32_t GetFrameIndex() override;
    int64_t GetLastFrameTickCount() override;
    void UpdateProxy() override {}
    void RegisterCamView(TComponent* View) override;
    void UnRegisterCamView(TComponent* View) override;
    void RegisterCamSender(IZkSenderIntake* Sender) override;
    void UnRegisterCamSender(IZkSenderIntake* Sender) override;
    // Debug notices posted to the camera arrive on the main thread through message 1034; the
    // local workers (which get a copy, also when set while they run) call it on their thread.
    virtual void SetDebugDataRead(const TZkDataReadDebugEvent& Value);
    const TZkDataReadDebugEvent& DebugDataRead() const { return F_DebugDataRead; }

    // ---- IGlobalMotionDetectorProperties: the draw stage reads the camera's detector here.
    TZkGlobalMotionDetectorProperties* GetMotionDetectorProperties() override {
        return FMotionDetectorProperties.get();
    }

    // ---- IZkCamStreamIntake: the stream workers feed the pipeline here (their threads).
    void IntakeBuffer(const uint8_t* Data, int64_t Size) override;
    void IntakeStream(TStream& Stream, int64_t Size) override;
    bool IntakeHoldBack() override;
    int32_t IntakeTakeBadImages() override;
    void IntakeFileMode(bool Value) override;
    bool IntakeFileDecoding() override;
    uint64_t IntakeDecodePasses() override;

    // ---- IZkStreamOwner
    const TZkCamErrorEvent& GetOnError() const override { return OnError; }
    TObject* OwnerObject() override { return this; }
    // Every view's ViewerBeginVideoStream, then every sender's SenderBeginVideoStream; the
    // next decoded image fires OnStartVideoStream again. Main thread.
    void CallBeginVideoStream() override;
    // Every view's ViewerDoneVideoStream, then every sender's SenderDoneVideoStream.
    void CallDoneVideoStream(int32_t Status) override;

    // ---- source selection and start
    // Installs the maker of the worker for a local device type (zkdtDesktop, zkdtUserData); a
    // unit that provides such a worker calls it once at load time, an empty maker removes it.
    // The application-fed player is built in. A kind without a worker is a source that is not
    // available: starting it only clears the viewers' last frame.
    static void RegisterLocalWorker(TZkDeviceType DeviceType, TZkLocalWorkerMaker Maker);
    // Stops what plays, stores the kind of source and recreates its worker (at design time
    // only stores).
    void InitDevice(TZkDeviceType ADeviceType, TZkVideoFormat AVideoFormat);
    // Starts the pipeline threads at the first call, then the source of DeviceType. A source
    // that is missing, busy or aborting only clears the viewers' last frame.
    void PlayVideoStream();
    // Plays an MJPEG file as written by ToFile; needs the MJPEG-file stream thread.
    void PlayVideoFile(const std::string& FileName);
    // Stops the current source (its end events fire with status 0) and clears the video. A
    // second Abort does nothing until the next start.
    void Abort() override;
    void ResetAbort() { FAbort.store(false); }
    bool IsAborting() const { return FAborting.load(); }
    bool IsAborted() const { return FAbort.load(); }
    // True while the current source delivers.
    bool IsVideoPlaying();
    // An MJPEG-file thread, respectively a network stream thread, exists.
    bool IsFilePlaying() const;
    bool IsStreamPlaying() const;
    // The waits run synchronised calls meanwhile and return once the sources they wait for
    // have ended: stream and file threads, a stopping device, a playing application-fed worker.
    void WaitForVideo();
    void WaitForVideoFile();
    void WaitForVideoStream();
    bool IsSupportedFFMPEG();
    bool IsSupportedGStreamer();
    // Starts the pipeline threads at the first call (main thread).
    void StartGetDataThread();

    // ---- the GStreamer worker of RTSP and HTTP sources (MZkCameraGStreamer.cpp; main thread)
    // Makes the worker when GStreamerProperty asks for it, DeviceType is RTSP or HTTP, none
    // exists and GStreamer can be used; configures it (SetGStreamer(false)) and starts its thread.
    void CreateGStreamer();
    // Copies the camera's settings and handlers into the worker, and with Play starts it;
    // nothing while it plays or while another source of the camera exists.
    void SetGStreamer(bool Play);
    // Stops the worker, waits for its thread and frees it.
    void DestroyGStreamer();
    // A changed GStreamer option: a playing worker is stopped, Apply writes the value into it,
    // the video is cleared and the worker plays again. Nothing without a worker.
    void SetGstProperty(const std::function<void(TZkMGstreamer&)>& Apply);
    // The worker, or null.
    TZkMGstreamer* GStreamer() const { return GST.get(); }

    // ---- stream workers (main thread)
    // The login hook of the stream workers: OnLogin when assigned (Sender: the asking worker),
    // else the login form.
    void DoGetLogin(TObject* Sender, const std::string& Realm, std::string& AUserName, std::string& APassword,
                    bool& Proceed);
    // The login form, captioned Realm and filled with the given values; on OK the fields are
    // copied back and the answer is true.
    bool ShowLoginDialog(const std::string& Realm, std::string& AUserName, std::string& APassword);
    // The end handler of the network and MJPEG-file workers.
    void ThreadDoneVideo(TObject* Sender);
    // The HTTP worker advanced its cycled-image index.
    void ChangeIndexURL(TObject* Sender);
    // The worker of the stream that plays, or null; for tests and the option objects.
    TZkCamStreamWorker* ThreadHTTP() const { return FThreadHTTP; }
    TZkCamStreamWorker* ThreadRTSP() const { return FThreadRTSP; }
    TZkCamStreamWorker* ThreadMJPEG() const { return MJPEG; }

    // ---- device selection, forwarded to the worker of DeviceType where it has devices
    int32_t GetVideoDeviceIndex();
    void SetVideoDeviceIndex(int32_t Index);
    // The worker's device count; -1 for kinds without devices.
    int32_t GetVideoDeviceCount();
    std::string GetVideoDeviceList(int32_t Index);
    std::string GetVideoDeviceIdList(int32_t Index);
    void FillVideoDeviceList(TStringList& Strings);
    void SetVideoDevice(int32_t Index);
    // Recreates the worker of DeviceType (application-fed player, desktop grabber).
    void UpdateVideoDeviceList();
    // The worker of a local source, or null; for tests and the device forwarding.
    TZkUserVideoPlayer* UserThread() const { return FUserThread.get(); }
    TZkCustomBase* DesktopThread() const { return FDesktop.get(); }
    // The web-camera worker while DeviceType is zkdtWebCamera, or null.
    TZkCustomWebCam* WebCam() const { return FWebCam.get(); }

    // ---- video modes of the web camera, forwarded to its worker. At design time, for another
    // DeviceType or without the worker: counts 0, indices -1, false, and Mode left as it was.
    int32_t GetCamVideoModeCount();
    int32_t GetCamVideoModeIndex();
    bool GetCamCurrentVideoMode(TZkCamVideoMode& Mode);
    bool SetCamVideoMode(int32_t Index);
    bool GetCamVideoMode(int32_t Index, TZkCamVideoMode& Mode);
    // The desktop's display modes belong to the desktop worker; none lists them yet, so these
    // answer as without a worker.
    int32_t GetDesktopVideoModeCount();
    int32_t GetDesktopVideoModeIndex();
    bool GetDesktopCurrentVideoMode(TZkDesktopVideoMode& Mode);
    bool SetDesktopVideoMode(int32_t Index);
    bool GetDesktopVideoMode(int32_t Index, TZkDesktopVideoMode& Mode);

    // ---- image settings (MZkCameraImageSettings.cpp), routed by DeviceType. A web camera reads
    // and writes its worker's colour properties (only those the device has; a property it lacks
    // reads 0) and the camera's own values stay as they were; the desktop and application-fed
    // workers take brightness and contrast; an IP camera reads its stored values, and its
    // setters send nothing yet (no image command is built); other sources: nothing, read as 0.
    // Failures of worker calls never raise; they go to the library's log.
    int32_t Brightness();
    void SetBrightness(int32_t Value);
    int32_t Contrast();
    void SetContrast(int32_t Value);
    int32_t Saturation();
    void SetSaturation(int32_t Value);
    int32_t Hue();
    void SetHue(int32_t Value);
    int32_t Sharpness();
    void SetSharpness(int32_t Value);
    // One of the five colour setters above.
    void SetColorControlProperty(TZkColorControlProperty Property, int32_t Value);
    // Starts at 0, 0, 0, 1 and false; a web camera whose device has the property answers its
    // range and default (true); the desktop answers 0..255, default 128, step 1 for brightness
    // and contrast, still false.
    bool GetColorControlPropertyRange(TZkColorControlProperty Property, int32_t& Min, int32_t& Max, int32_t& Default,
                                      int32_t& Step);
    // The property to its default when the range query answers true; that answer.
    bool ResetColorControlProperty(TZkColorControlProperty Property);
    // A web camera's worker resets its colour properties (success); otherwise each of the five
    // colour properties is reset, success when any was.
    bool ResetImageSetting();
    // A web camera's worker focus (set: then OnSetProperty with status 1); an IP camera's stored
    // value; other sources read 0 and answer a set with OnSetProperty status 1.
    int32_t FocusDistance();
    void SetFocusDistance(int32_t Value);
    // OnSetProperty(Self, 0) for success, (Self, 1) otherwise.
    void EndApplyProperties(bool Success);

    // ---- frame delivery
    // The funnel of every decoded frame. With Latency 0 the frame is delivered before the call
    // returns, on the calling thread; otherwise a copy is queued for the draw thread. The frame
    // stays the caller's.
    void CamDrawImage(TZkMBitmap* Frame, double Time);
    // Whether any frame event or consumer would receive a frame.
    bool CanOutputFrames();
    // With a latency: take / release the pipeline's image lock around a conversion into the
    // frame about to be handed in.
    void BeforeCamDrawImageFromWebCam();
    void AfterCamDrawImageFromWebCam();
    // Every view's ClearLastFrame(true).
    void CallClearLastFrame();
    // Empties every buffer of the pipeline, then CallClearLastFrame.
    void ClearVideo();
    // The last frame, rotated by Rotation: a new bitmap (empty while none has arrived), null at
    // design time. The Ex forms also give the frame's time stamp (0 when none).
    std::unique_ptr<TBitmap> GetCurrentImage();
    bool GetCurrentImageEx(std::unique_ptr<TBitmap>& Bitmap, double& Time);
    std::unique_ptr<TZkImageWrapper> GetSnapShot();
    bool GetSnapShotEx(std::unique_ptr<TZkImageWrapper>& Image, double& Time);
    // The pipeline: producers of compressed data and raw bitmaps call its intake.
    TZkGetData* GetDataThread() { return FGetDataThread.get(); }

    // ---- notifications
    // OnStartVideoStream(Self); run as a synchronised call by stream threads.
    void DoOnStartVideoStream();
    // The linked sound source hears silence, then OnEndVideoStream(Self, last status).
    void DoOnEndVideoStream();
    void SetLastStatus(int32_t Value) { FLastStatus = Value; }
    // Posts a message to the camera itself through the message system.
    void DoPostMessage(uint32_t Msg, intptr_t WParam, intptr_t LParam);
    // Delivered frames per second of the last full second; HookGetFPS counts one frame.
    double GetFPS();
    void HookGetFPS(TObject* Sender);

    // ---- linked components
    // Only a TZkCamSound, and only one at a time: EZkMediaError otherwise. Null unlinks.
    void SetCamSound(TZkAudioSource* Value);
    TZkAudioSource* CamSound() const { return FCamSound; }

    // A text with the user information of every URL in it masked, for notices and logs.
    static std::string MaskURLCredentials(const std::string& Text);

    // ---- published properties
    TZkDeviceType DeviceType() const { return FDeviceType; }
    void SetDeviceType(TZkDeviceType Value);
    TZkVideoFormat VideoFormat() const { return FVideoFormat; }
    void SetVideoFormat(TZkVideoFormat Value);
    const std::string& URL() const { return FURL; }
    void SetURL(const std::string& Value) { FURL = Value; }
    std::string Agent() const;
    void SetAgent(const std::string& Value);
    const std::string& SourceFileName() const { return FSourceFileName; }
    void SetSourceFileName(const std::string& Value);
    // Takes effect at the next change of ToFile.
    const std::string& Filename() const { return FFileName; }
    void SetFilename(const std::string& Value) { FFileName = Value; }
    // Opens or closes the MJPEG file that receives every delivered frame.
    bool ToFile() const { return FToFile; }
    void SetToFile(bool Value);
    uint16_t Latency() const { return FLatency.load(); }
    void SetLatency(uint16_t Value);
    bool SmoothImage() const { return FSmoothImage; }
    void SetSmoothImage(bool Value);
    TZkRotation Rotation() const { return FRotation; }
    void SetRotation(TZkRotation Value);
    TZkJpegIntegrity JpegIntegrity() const { return FJpegIntegrity; }
    void SetJpegIntegrity(TZkJpegIntegrity Value);
    TZkVideoResolution VideoResolution() const { return FVideoResolution; }
    // Outside loading and design a local worker takes the new frame size at once.
    void SetVideoResolution(TZkVideoResolution Value);
    TZkDesktopMode DesktopMode() const { return FDesktopMode; }
    void SetDesktopMode(TZkDesktopMode Value) { FDesktopMode = Value; }
    // Values outside 1..10000 are ignored.
    int32_t DesktopZoomPercent() const { return FDesktopZoomPercent; }
    void SetDesktopZoomPercent(int32_t Value);
    bool CycleVideoImages() const { return FCycleVideoImages; }
    void SetCycleVideoImages(bool Value) { FCycleVideoImages = Value; }
    TStringList& VideoImagesURLs() { return *FVideoImagesURLs; }
    int32_t VideoImageIndex() const { return FVideoImageIndex; }
    // Clamped to the list (0 for an empty one) and passed to a running HTTP worker, which
    // takes it for its next image.
    void SetVideoImageIndex(int32_t Value);
    // The option objects: assigning copies the given object's values; null is ignored.
    TZkGStreamerProperty* GStreamerProperty() { return FGStreamerProperty.get(); }
    void SetGStreamerProperty(const TZkGStreamerProperty* Value);
    TZkFFMpegProperty* FFMpegProperty() { return FFFMpegProperty.get(); }
    void SetFFMpegProperty(const TZkFFMpegProperty* Value);
    TZkProxyProperty* ProxyProperty() { return FProxyProperty.get(); }
    void SetProxyProperty(const TZkProxyProperty* Value);
    // Motion detection of delivered frames (run while OnGetRegions is assigned).
    TZkGlobalMotionDetectorProperties* MotionDetectorProperties() { return FMotionDetectorProperties.get(); }
    void SetMotionDetectorProperties(const TZkGlobalMotionDetectorProperties* Value);
    TZkMLanguage Language() const { return FLanguage; }
    void SetLanguage(TZkMLanguage Value) { FLanguage = Value; }
    bool LoginPrompt() const { return FLoginPrompt; }
    void SetLoginPrompt(bool Value) { FLoginPrompt = Value; }
    bool WaitThread() const { return FWaitThread; }
    void SetWaitThread(bool Value) { FWaitThread = Value; }
    int32_t VideoDeviceIndex() const { return FVideoDeviceIndex; }
    // Credentials of stream workers and camera requests; never written to notices or logs.
    // Workers read them, so they are copied out under the identity lock.
    std::string UserName() const;
    void SetUserName(const std::string& Value);
    std::string UserPassword() const;
    void SetUserPassword(const std::string& Value);
    bool Result() const { return FResult; }

    // ---- events (called only when assigned)
    // Frame events run on the delivering thread. They reach the pipeline when it starts (the
    // first PlayVideoStream).
    TZkImageEvent OnGetImage;
    TZkGetImageExEvent OnGetImageEx;
    TZkGNeedData OnNeedData;
    TZkMGStreamerLogEvent OnGStreamerLog;
    TZkCamErrorEvent OnError;
    // The application-fed player asks the application to draw the next frame into img, on the
    // worker thread. Assign it before PlayVideoStream.
    TZkImageEvent OnNewImage;
    TZkOnLoginEvent OnLogin;
    TZkOnLoginFailedEvent OnLoginFailed;
    TZkCamProgressEvent OnProgress;
    TZkGetMediaStreamIndexEvent OnGetVideoStreamIndex;
    TNotifyEvent OnStartVideoFile;
    TZkCamDoneEvent OnEndVideoFile;
    // The outcome of a settings change: status 0 applied, 1 not applied. Main thread.
    TZkCamDoneEvent OnSetProperty;
    // These reach running workers (and the decoder) at once.
    const TNotifyEvent& OnVideoStart() const { return FVideoStart; }
    void SetOnVideoStart(const TNotifyEvent& Value);
    const TNotifyEvent& OnStartVideoStream() const { return FOnStartVideoStream; }
    void SetOnStartVideoStream(const TNotifyEvent& Value);
    const TZkCamDoneEvent& OnEndVideoStream() const { return FOnEndVideoStream; }
    void SetOnEndVideoStream(const TZkCamDoneEvent& Value);
    // After motion detection of a delivered frame, on the delivering thread.
    const TZkGetRegionsEvent& OnGetRegions() const { return FOnGetRegions; }
    void SetOnGetRegions(const TZkGetRegionsEvent& Value);

    // =========================================================================================
    // IP-camera control (MZkCameraCommand.cpp, MZkCameraSettings.cpp, MZkCameraPTZ.cpp,
    // MZkCameraImageSettings.cpp). Main thread unless said otherwise; requests go through the
    // control layer (camera/MZkCamControl.h) that ipcam installs.

    // ---- where the camera is and how it is asked (read by workers through the identity lock)
    std::string CameraHost() const;
    void SetCameraHost(const std::string& Value);
    // HTTP port; 0 = none given (requests then use 80).
    uint16_t CameraPort() const { return FCameraPort.load(); }
    void SetCameraPort(uint16_t Value) { FCameraPort.store(Value); }
    uint16_t RTSPPort() const { return FRTSPPort.load(); }
    void SetRTSPPort(uint16_t Value) { FRTSPPort.store(Value); }
    uint16_t CameraChannel() const { return FCameraChannel.load(); }
    void SetCameraChannel(uint16_t Value) { FCameraChannel.store(Value); }
    uint16_t CameraSearchTimeOut() const { return FCameraSearchTimeOut.load(); }
    void SetCameraSearchTimeOut(uint16_t Value) { FCameraSearchTimeOut.store(Value); }
    uint16_t MaxCameraSearchThreadCount() const { return FMaxCameraSearchThreadCount.load(); }
    void SetMaxCameraSearchThreadCount(uint16_t Value) { FMaxCameraSearchThreadCount.store(Value); }
    TZkTimeOut SearchHTTPTimeOut() const { return FSearchHTTPTimeOut.load(); }
    void SetSearchHTTPTimeOut(TZkTimeOut Value) { FSearchHTTPTimeOut.store(Value); }
    TZkTimeOut SearchRTSPTimeOut() const { return FSearchRTSPTimeOut.load(); }
    void SetSearchRTSPTimeOut(TZkTimeOut Value) { FSearchRTSPTimeOut.store(Value); }
    TZkTimeOut MJPEGTimeOut() const { return FMJPEGTimeOut.load(); }
    void SetMJPEGTimeOut(TZkTimeOut Value) { FMJPEGTimeOut.store(Value); }
    // CameraHost, or the host of URL when it is empty.
    std::string GetExtractCameraHost() const;
    // CameraPort, or when it is 0 and URL is set the URL's port (80 when it names none).
    uint16_t GetExtractCameraPort() const;

    // ---- what detection found (stored by the detection threads; any thread reads them)
    TZkCameraTypes IPCameraTypes() const { return TZkCameraTypes::FromBits(FIPCameraTypes.load()); }
    void DoSetIPCameraTypes(TZkCameraTypes Value) { FIPCameraTypes.store(Value.Bits()); }
    TZkProtocolVersion ProtocolVersion() const { return FProtocolVersion.load(); }
    void DoSetProtocolVersion(TZkProtocolVersion Value) { FProtocolVersion.store(Value); }
    int32_t DLinkModelIndex() const { return FDLinkModelIndex.load(); }
    void DoSetDLinkModelIndex(int32_t Value) { FDLinkModelIndex.store(Value); }
    std::string AxisParamScriptName() const;
    void DoSetAxisParamScriptName(const std::string& Value);
    TZkUserAccess UserAccess() const { return FUserAccess.load(); }
    // Operator and admin may control the camera.
    bool IsControllableCamera() const { return FIsControllableCamera.load(); }
    void DoSetUserAccess(TZkUserAccess Access);

    // ---- settings tree
    TZkCameraParameters& Parameters() { return *FParameters; }
    const TZkCameraParameters& Parameters() const { return *FParameters; }
    // Copies the given tree's values in and sends nothing; null is ignored.
    void SetCameraParameters(const TZkCameraParameters* Value);
    void SetParameters(const TZkCameraParameters* Value) { SetCameraParameters(Value); }
    // Starts one settings write of Group through URL (a settings-writer thread).
    void SetProperty(TZkCamPropertyGroup Group, const std::string& URL);
    void ThreadDoneSetProperty(TObject* Sender);
    // The settings writer in flight (the last one started), or null.
    TSetPropertyThread* SetPropertyThread() const { return FSetPropertyThread; }
    TZkCamProperties GetAvailableCamProperties();
    TZkCamMethods GetAvailableCammethods();
    TZkCamProperties GetAccessibleCamProperties();
    TZkCamMethods GetAccessibleCamMethods();

    // ---- users
    TZkCamUserCollection& Users() { return *FUsers; }
    // Copies the given users in and installs the hooks again; null is ignored.
    void SetUsers(const TZkCamUserCollection* Value);
    int32_t MaxUsers() const { return FMaxUsers; }
    void DoSetMaxUsers(int32_t Value) { FMaxUsers = Value; }
    void HookAppendUser(TObject* Sender);
    void HookModifyUser(TObject* Sender);
    void HookRemoveUser(TObject* Sender);
    // One change each, sent with the real values.
    void AddUser(const std::string& AUserName, const std::string& APassword, TZkUserAccess Access);
    void ModifyUser(int32_t Index, const std::string& AUserName, const std::string& APassword, TZkUserAccess Access);
    bool RefreshUsers();

    // ---- command channel
    void LockCommands() { FCommandLockCount.fetch_add(1); }
    void UnlockCommands();
    bool AreCommandsLocked() const { return FCommandLockCount.load() != 0; }
    TZkSendMode CommandMode() const { return FCommandMode; }
    // Stores the mode only while commands are not locked; answers whether they were locked.
    bool SetSendModeCMD(TZkSendMode Value);
    void SetCommandMode(TZkSendMode Value) { SetSendModeCMD(Value); }
    // One command URL (two: the second only after the first succeeded) on a command thread.
    // OnDone, when given, replaces ThreadExecuteDone. Wait mode: the outcome; no-wait: whether
    // it started.
    bool MultiExecute(const std::string& AURL, TZkCamCommand Command, const TNotifyEvent& OnDone = {});
    bool MultiExecute2(const std::string& AURL, const std::string& AURL2, TZkCamCommand Command,
                       const TNotifyEvent& OnDone = {});
    bool MultiExecuteVideoProperty(const std::string& AURL, TZkCamCommand Command);
    // Waits (running synchronised calls) until the command in flight has ended; true.
    bool WaitThreadExecute();
    void WaitForExecuteCmd() { WaitThreadExecute(); }
    // One GET on the calling thread: its outcome. A 4xx or 5xx answer is a failure.
    bool ExecuteURL(const std::string& AURL);
    // The same, also cut short by Extra (the calling worker's own abort).
    bool ExecuteURL(const std::string& AURL, TZkCamAbortSignal* Extra);
    // One GET on the calling thread: its body as text ("" on failure or refusal). Flag, when
    // given, stops the request once raised; reading stops after MaxSize bytes.
    std::string ExecuteStr(const std::string& AURL, const std::atomic<bool>* Flag, bool IgnoreLock,
                           uint32_t MaxSize = 0xFFFFFFFFu);
    // The same with every detail of the exchange (status, truncation, the failure's text).
    bool ExecuteRequest(const std::string& AURL, const std::atomic<bool>* Flag, bool IgnoreLock, uint32_t MaxSize,
                        TZkCamResponse& Response);
    std::string EncodeAndExecuteStr(const std::string& AURL, const std::atomic<bool>* Flag);
    // Whether URL delivers JPEG or MJPEG data. TimeOut is not used (MJPEGTimeOut is); Flag
    // stops the probe once raised.
    bool CheckConnectMJPEG(const std::string& AURL, uint32_t TimeOut, const std::atomic<bool>* Flag);
    // "&usr=" user "&pwd=" password, each percent-encoded as one value.
    std::string GetFoscamUserAndPasswordCGI() const;
    void ThreadExecuteDone(TObject* Sender);
    void ThreadDoneVideoProperty(TObject* Sender);
    TZkCamCommandThread* ThreadExecute() const { return FThreadExecute; }
    // A request of this camera's settings (credentials, agent, proxy, preset). Any thread.
    TZkCamRequest MakeRequest(TZkCamRequest::TKind Kind, const std::string& AURL, TZkTimeOut Preset) const;
    // Cuts short every request of the camera in flight; raised when the camera goes.
    TZkCamAbortSignal& RequestAbort() { return FRequestAbort; }
    // Starts a control worker (its OnTerminate first leaves the worker list, then Done runs);
    // in wait mode waits until Done has run, then frees it and answers its outcome; without
    // waiting answers true.
    bool RunControlWorker(TZkBaseCamThread* Worker, const TNotifyEvent& Done, bool Wait);

    // ---- detection and search (a search thread of the control layer)
    // Finds the maker, generation and access level at CameraHost:CameraPort (all makers when
    // Types is empty), or a stream URL of the model tables, then reads every settings group.
    // zksmWait: returns the outcome once OnSearchComplete fired; zksmNoWait: false at once.
    // Refused (false, nothing started) while commands are locked or for other sources.
    bool SearchCamera(TZkCameraTypes Types);
    bool IsSearchCamera() const { return FSearchCameraThread != nullptr; }
    bool Searching() const { return FSearching; }
    // Waits (running synchronised calls) until no search thread is left.
    void WaitForSearch();
    // The positions of the search animation (variant 1 and 2 of ZkCameraSearchAnimation) that
    // viewers draw: made when a search starts, advanced every 250 ms, freed when it ends; none
    // between searches. Main thread.
    TZkCustomCameraAnimationCounter* AniSearchCounter1() const { return FAniSearchCounter1.get(); }
    TZkCustomCameraAnimationCounter* AniSearchCounter2() const { return FAniSearchCounter2.get(); }
    void StartAniSearch();
    void FinishAniSearch();
    void DoTimerSearchAnimation(TObject* Sender);
    // A search ended: status 0 when something was found, else 1. Main thread.
    TZkCamDoneEvent OnSearchComplete;
    // One maker probe at Host:Port on a worker. zksmWait: whether the maker answered, once
    // OnCommandStart fired; zksmNoWait: false at once. Refused (false, nothing started) while
    // commands are locked or for other sources.
    bool IsFoscam(const std::string& Host, uint16_t Port);
    bool IsPanasonic(const std::string& Host, uint16_t Port);
    bool IsDLink(const std::string& Host, uint16_t Port);
    bool IsAxis(const std::string& Host, uint16_t Port);
    // The makers at Host:Port, one probe after the other on the calling thread (Foscam,
    // Panasonic, D-Link, Axis; the first that answers is the answer), else the table probe's
    // makers (the camera then plays the URL found). Empty when refused, when nothing answers
    // and in zksmNoWait mode (where every probe starts and OnCommandStart tells each outcome).
    TZkCameraTypes SearchCameraToIP(const std::string& Host, uint16_t Port, TZkCameraTypes Types);
    // The table probe for Types (every row when empty) at CameraHost:CameraPort. zksmWait: the
    // models of the row found, its makers in Devices and its URL in AURL ("" and empty when
    // none); a URL found also becomes the camera's URL, with host and port cleared.
    std::string IsCamDevices(TZkCameraTypes Types, TZkCameraTypes& Devices, std::string& AURL);
    // Reads every settings group of the camera's makers (or of one maker alone) on a worker;
    // the values are stored only when every read succeeded. OnPrepared tells the outcome.
    void Prepare();
    void PrepareFoscam();
    void PreparePanasonic();
    void PrepareDLink();
    void PrepareAxis();
    // A probe the camera started itself ended (status 0: the maker or a URL answered). Main thread.
    TZkCamDoneEvent OnCommandStart;
    // A preparation ended (status 0: every group was read). Main thread.
    TZkCamDoneEvent OnPrepared;
    // Appends to List the rows 0..High of Table that apply to Types (every row when Types is
    // empty), each template expanded for this camera's host, ports, channel and login.
    void FillCamURLs(TStringList& List, const TZkCamFormat* Table, int32_t High, TZkCameraTypes Types);
    // Fills List from the model table of VideoFormat and answers the first URL that delivers
    // video ("" when none does; List keeps every expanded URL).
    std::string CheckURLs(TStringList& List, TZkCameraTypes Types, TZkVideoFormat VideoFormat);
    // One GET of AURL on the calling thread with User and Password as its login (any source,
    // commands locked or not). Only a 2xx reply whose body arrived whole and not empty counts:
    // then the body is appended at the end of Stream (when given) and written to FileName
    // (when ToFile; created or overwritten; a file error raises). On failure nothing is
    // written, and the reason goes to OnError and the log.
    bool GetFileHTTP(const std::string& AURL, const std::string& User, const std::string& Password, TStream* Stream,
                     const std::string& FileName, bool ToFile);
    // Not offered: answers false and does nothing.
    bool DownloadFile(const std::string& /*AURL*/, const std::string& /*FileName*/) { return false; }
    // Reports a failure of a camera-control step to OnError and the log (main thread).
    void ReportControlError(int32_t Code, const std::string& Text);
    // Control errors: 5100 + n.
    static constexpr int32_t kControlErrorBase = 5100;

    // ---- image settings and camera methods (routed by DeviceType)
    bool FlipHorizontally() const { return (FFlip & 2) != 0; }
    void SetFlipHorizontally(bool Value) { SetFlipHorizontallyFlipVertically(Value, FlipVertically()); }
    bool FlipVertically() const { return (FFlip & 1) != 0; }
    void SetFlipVertically(bool Value) { SetFlipHorizontallyFlipVertically(FlipHorizontally(), Value); }
    bool SetFlipHorizontallyFlipVertically(bool Horizontal, bool Vertical);
    int32_t Flip() const { return FFlip; }
    TZkQualityType Quality() const { return FQuality; }
    // Not settable on any source: OnSetProperty with status 1, the value kept.
    void SetQuality(TZkQualityType Value);
    TZkCamFocus FocusType() const { return FFocusType; }
    void SetFocusType(TZkCamFocus Value);
    TZkVideoMode VideoMode() const { return FVideoMode; }
    void SetVideoMode(TZkVideoMode Value);
    int32_t Bitrate();
    void SetBitrate(int32_t Value);
    bool CallIPCameraMethod(TZkCamMethod Method, const std::string& Param);
    bool SwitchLEDOn() { return CallIPCameraMethod(zkcm_LedOn, ""); }
    bool SwitchLEDOff() { return CallIPCameraMethod(zkcm_LedOff, ""); }
    // Store-only setters for the readers of camera settings.
    void DoSetBrightness(int32_t Value) { FBrightness = Value; }
    void DoSetContrast(int32_t Value) { FContrast = Value; }
    void DoSetHue(int32_t Value) { FHue = Value; }
    void DoSetSaturation(int32_t Value) { FSaturation = Value; }
    void DoSetSharpness(int32_t Value) { FSharpness = Value; }
    void DoSetVideoResolution(TZkVideoResolution Value) { FVideoResolution = Value; }
    void DoSetQuality(TZkQualityType Value) { FQuality = Value; }
    void DoSetFocusType(TZkCamFocus Value) { FFocusType = Value; }
    void DoSetFocusDistance(int32_t Value) { FFocusDistance = Value; }
    void DoSetVideoMode(TZkVideoMode Value) { FVideoMode = Value; }
    void DoSetFlip(int32_t Value) { FFlip = Value; }
    // The image settings as stored (an IP camera's; what a read starts from).
    TZkCamImageValues ImageValues() const;
    void DoSetImageValues(const TZkCamImageValues& Values);
    // Reads an IP camera's image settings back.
    bool GetVideoProperty();

    // ---- pan/tilt
    bool Move(TZkCamMovementEx Direction);
    // One of the six basic directions (a diagonal stops its two parts; home stops nothing).
    bool MoveStop(TZkCamMovementEx Direction);
    bool MoveStop();
    bool CanMove(TZkCamMovementEx Direction);
    bool MoveLeft() { return Move(zkdLeft); }
    bool MoveRight() { return Move(zkdRight); }
    bool MoveUp() { return Move(zkdUp); }
    bool MoveDown() { return Move(zkdDown); }
    bool MoveLeftUp() { return Move(zkdUpLeft); }
    bool MoveRightUp() { return Move(zkdUpRight); }
    bool MoveLeftDown() { return Move(zkdDownLeft); }
    bool MoveRightDown() { return Move(zkdDownRight); }
    bool MoveHPatrol() { return Move(zkdHPatrol); }
    bool MoveVPatrol() { return Move(zkdVPatrol); }
    bool MoveCenter() { return Move(zkdHome); }
    bool MoveLeftStop() { return MoveStop(zkdLeft); }
    bool MoveRightStop() { return MoveStop(zkdRight); }
    bool MoveUpStop() { return MoveStop(zkdUp); }
    bool MoveDownStop() { return MoveStop(zkdDown); }
    bool MoveHPatrolStop() { return MoveStop(zkdHPatrol); }
    bool MoveVPatrolStop() { return MoveStop(zkdVPatrol); }
    // The direction the URLs use: mirrored by FlipHorizontally, flipped by FlipVertically.
    TZkCamMovementEx GetRealDirection(TZkCamMovementEx Direction) const;
    // End handler of every move and stop command.
    void ThreadCallMoveDone(TObject* Sender);
    // Whether the 100 ms move timer runs.
    bool IsTimerMoveEnabled() const;
    // Flags of a basic direction (tests and the viewers' cursors).
    bool IsCamMoving(TZkCamMovementEx Direction) const;
    bool IsCamMoveCmdExecuting(TZkCamMovementEx Direction) const;
    // The control disk's hook, called after OnMoved.
    TZkCamDoneEvent CtrlDoneControlEvent;
    // A move, stop or image-setting command finished: status 0 success, 1 failure.
    TZkCamDoneEvent OnMoved;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    // Copies the camera's events and settings into the stages before their first start.
    void InitGetDataThread();
    // Runs a registry change and refreshes the pipeline's consumer flag.
    template <class F>
    void ChangeRegistry(F&& Change);
    void HandleDebugNotice(TMessage& Message);
    // Local workers: made, configured and started / callbacks cleared, stopped and freed.
    void CreateLocalWorker(TZkDeviceType Kind);
    void DestroyWorkers();
    void ConfigureLocalWorker(TZkCustomBase& Worker);
    // The local worker of DeviceType, or null.
    TZkCustomBase* CurrentLocalWorker() const;
    // No worker or stream but the named one exists, and no Abort is running.
    bool IsFreeFor(const TZkCustomBase* Worker) const;
    // The network start: the stream URL (or the vendor's), then the stream thread of its scheme.
    void PlayNetworkStream();
    // Runs synchronised calls in short slices for as long as Busy() answers true.
    void WaitWhile(const std::function<bool()>& Busy);
    // Makes and configures the stream worker of a kind; null when none is installed.
    TZkCamStreamWorker* MakeStreamWorker(TZkCamStreamKind Kind, const TZkCamStreamParams& Params);
    // Reports an error of a source that cannot start (its worker kind is not available).
    void ReportUnavailableSource(int32_t Code, const std::string& Text);
    // Stops the stream workers and waits until their end handlers ran.
    void StopStreamWorkers();

    // The GStreamer worker's ends of the camera: end of stream, and a frame (its thread).
    void GstDoneVideoStream(int32_t Status);
    // Stops a playing worker; a play it began ends with status 0 (Abort).
    void StopGStreamer();
    void GstNewImage(TZkMBitmap* Frame);
    bool GstPlaying() const;
    // The GStreamer worker (owned; its callbacks run on its threads until it is freed). While
    // it is being freed its callbacks reach nothing of the camera.
    std::unique_ptr<TZkMGstreamer> GST;
    std::atomic<bool> FGstClosing{false};
    bool FGstBegun = false;  // a GStreamer play was begun and its end not yet reported (main thread)

    // The stream workers (self-freeing; their end handler clears the reference). Main thread.
    TZkCamStreamWorker* FThreadHTTP = nullptr;
    TZkCamStreamWorker* FThreadRTSP = nullptr;
    TZkCamStreamWorker* MJPEG = nullptr;
    bool FStreamsDestroying = false;

    // Set by the constructor.
    std::unique_ptr<TZkGStreamerProperty> FGStreamerProperty;
    std::unique_ptr<TZkFFMpegProperty> FFFMpegProperty;
    std::unique_ptr<TZkProxyProperty> FProxyProperty;
    // Read by the pipeline's draw stage, so it is made before the pipeline and outlives it.
    std::unique_ptr<TZkGlobalMotionDetectorProperties> FMotionDetectorProperties;
    std::unique_ptr<TStringList> FVideoImagesURLs;
    std::unique_ptr<TTimer> FTimerMove;                                   // pan/tilt move timer, outside design only
    std::unique_ptr<TTimer> FTimerSearchAnimation;                        // search animation timer, outside design only
    std::unique_ptr<TZkCustomCameraAnimationCounter> FAniSearchCounter1;  // while a search runs
    std::unique_ptr<TZkCustomCameraAnimationCounter> FAniSearchCounter2;
    bool FMessagesRegistered = false;
    // The pipeline: owned; it owns the decoder and the draw stage.
    std::unique_ptr<TZkGetData> FGetDataThread;

    // The local worker InitDevice left (at most one exists). Main thread.
    std::unique_ptr<TZkUserVideoPlayer> FUserThread;
    std::unique_ptr<TZkCustomBase> FDesktop;
    bool IsStoppingDevice = false;  // a web-camera worker is between stopping and stopped
    // The web-camera worker (MZkCameraWebCam.cpp): made, configured and started / stopped, its
    // graph torn down and freed.
    std::unique_ptr<TZkCustomWebCam> FWebCam;
    void CreateWebCamera();
    void DestroyWebCamera();

    // The web-camera worker when it answers for the camera: outside design, DeviceType a web
    // camera, the worker made; else null.
    TZkCustomWebCam* ActiveWebCam() const;
    // Runs a worker's image-setting call; a failure goes to the log (false), never to the caller.
    static bool ImageSettingCall(const char* What, const std::function<void()>& Call);
    // The five colour settings by their TZkColorControlProperty, routed as the getters say.
    int32_t ColourValue(TZkColorControlProperty Property);
    void SetColourValue(TZkColorControlProperty Property, int32_t Value);

    // Linked components, held with free notification.
    TComponent* FCameraControl = nullptr;
    TZkAudioSource* FCamSound = nullptr;

    // Properties (main thread).
    TZkDeviceType FDeviceType = zkdtIPCamera;
    TZkVideoFormat FVideoFormat = zkvfMJPEG;
    std::string FURL;
    std::string FFileName;
    std::string FSourceFileName;
    bool FWaitThread = false;
    bool FToFile = false;
    TZkJpegIntegrity FJpegIntegrity = zkjiNone;
    bool FCycleVideoImages = false;
    int32_t FVideoImageIndex = 0;
    std::atomic<uint16_t> FLatency{0};  // read by delivering threads
    bool FSmoothImage = false;
    TZkDesktopMode FDesktopMode = zkdmFull;
    int32_t FDesktopZoomPercent = 100;
    TZkRotation FRotation = zkrNone;
    int32_t FVideoDeviceIndex = -1;
    bool FResult = false;
    bool FLoginPrompt = false;
    TZkMLanguage FLanguage = zkmlEnglish;
    int32_t FLastStatus = 0;
    // Image settings an IP camera keeps (main thread).
    int32_t FBrightness = 96;
    int32_t FContrast = 4;
    int32_t FHue = 50;
    int32_t FSaturation = 50;
    int32_t FSharpness = 50;
    int32_t FFocusDistance = 1;
    bool FWebCamImageLocked = false;  // BeforeCamDrawImageFromWebCam took the image lock

    // Events with side effects.
    TNotifyEvent FVideoStart;
    TNotifyEvent FOnStartVideoStream;
    TZkCamDoneEvent FOnEndVideoStream;
    TZkGetRegionsEvent FOnGetRegions;
    TZkDataReadDebugEvent F_DebugDataRead;
    std::atomic<bool> FDebugWanted{false};  // F_DebugDataRead is assigned (read by requests)

    // Frame-rate counter of delivered frames, counted on delivering threads.
    TZkMutex FFPSLock;  // guards _FPS; taken last and alone
    TZkFPS _FPS ZK_GUARDED_BY(FFPSLock);
    // ---- IP-camera control (main thread unless atomic or guarded)
    // Guards the identity strings that workers read.
    mutable TZkMutex FIPCamLock;
    std::string FAgent ZK_GUARDED_BY(FIPCamLock);
    std::string FUserName ZK_GUARDED_BY(FIPCamLock);
    std::string FUserPassword ZK_GUARDED_BY(FIPCamLock);
    std::string FCameraHost ZK_GUARDED_BY(FIPCamLock);
    std::string FAxisParamScriptName ZK_GUARDED_BY(FIPCamLock);
    std::atomic<uint16_t> FCameraPort{0};
    std::atomic<uint16_t> FRTSPPort{0};
    std::atomic<uint16_t> FCameraChannel{1};
    std::atomic<uint16_t> FCameraSearchTimeOut{3000};
    std::atomic<uint16_t> FMaxCameraSearchThreadCount{40};
    std::atomic<TZkTimeOut> FSearchHTTPTimeOut{zktMedium};
    std::atomic<TZkTimeOut> FSearchRTSPTimeOut{zktMedium};
    std::atomic<TZkTimeOut> FMJPEGTimeOut{zktMedium};
    std::atomic<uint32_t> FIPCameraTypes{0};
    std::atomic<TZkProtocolVersion> FProtocolVersion{zkpvVer1};
    std::atomic<int32_t> FDLinkModelIndex{0};
    std::atomic<TZkUserAccess> FUserAccess{uaNone};
    std::atomic<bool> FIsControllableCamera{false};

    std::unique_ptr<TZkCameraParameters> FParameters;
    std::unique_ptr<TZkCamUserCollection> FUsers;
    int32_t FMaxUsers = 0;
    void InstallUserHooks();

    // Command channel. The lock count is changed by the main thread and by vendor readers on
    // their own threads.
    std::atomic<int32_t> FCommandLockCount{0};
    TZkSendMode FCommandMode = zksmWait;
    TZkCamCommandThread* FThreadExecute = nullptr;
    TSetPropertyThread* FSetPropertyThread = nullptr;
    // Every control worker the camera started and whose end handler has not run yet; the
    // destructor aborts them and waits for each.
    std::vector<TZkBaseCamThread*> FControlWorkers;
    TZkBaseCamThread* FSearchCameraThread = nullptr;  // the search in flight (main thread)
    bool FSearching = false;
    void ThreadDoneSearchCamera(TObject* Sender);
    // The single probes and preparation in flight (main thread; identity only).
    TZkBaseCamThread* FIsFoscamThread = nullptr;
    TZkBaseCamThread* FIsPanasonicThread = nullptr;
    TZkBaseCamThread* FIsDLinkThread = nullptr;
    TZkBaseCamThread* FIsAxisThread = nullptr;
    TZkBaseCamThread* FIsCamDevicesThread = nullptr;
    TZkBaseCamThread* FPrepareThread = nullptr;
    // The control layer when a detection worker may start now, else null.
    IZkIPCamControl* DetectControl() const;
    // Starts Thread (stored in Field until its end handler ran) and, in wait mode, waits for
    // it: its outcome; without waiting false.
    bool RunDetectWorker(TZkBaseCamThread* Thread, TZkBaseCamThread*& Field, const TNotifyEvent& Done);
    bool IsMaker(TZkCameraType Maker, TZkBaseCamThread*& Field, const std::string& Host, uint16_t Port);
    void PrepareTypes(TZkCameraTypes Types);
    void ThreadDoneIsMaker(TObject* Sender, TZkBaseCamThread*& Field);
    void ThreadDoneIsCamDevices(TObject* Sender, const std::string& AURL, const std::string& Models,
                                TZkCameraTypes Devices);
    void ThreadDonePrepareCamera(TObject* Sender);
    // Raised by the destructor: cuts short the camera's own requests.
    TZkCamAbortSignal FRequestAbort;
    bool StartCommand(const std::string& AURL, const std::string& AURL2, TZkCamCommand Command,
                      const TNotifyEvent& OnDone);
    void StopControlWorkers();
    // Reads every group again after a write of zkcpAll.
    void ReprepareCamera();
    // The colour properties a web camera's device has, and whether it pans or tilts.
    TZkCamProperties WebCamColourProperties();
    bool WebCamCanPanOrTilt();

    // Image settings an IP camera keeps.
    int32_t FFlip = 0;
    TZkQualityType FQuality = qtStandard;
    TZkCamFocus FFocusType = zkcfFocusAuto;
    TZkVideoMode FVideoMode = vm50HZ;
    // Sends one image setting as a command; stores it on success.
    bool SendImageSetting(TZkCamProperty Property, TZkCamCommand Command, int32_t Value);

    // Pan/tilt flags of the six basic directions (index = direction - zkdHPatrol).
    static constexpr int kBasicDirections = 6;
    bool FIsCamMoving[kBasicDirections] = {};
    bool FIsCamMoveCmdExecuting[kBasicDirections] = {};
    bool FIsCameraStop[kBasicDirections] = {};
    bool FIsNeedCameraStop[kBasicDirections] = {};
    std::chrono::steady_clock::time_point FLastMoveSent{};
    bool MoveIPCamera(TZkCamMovementEx Direction);
    bool StopMoveIPCamera(TZkCamMovementEx Direction);
    bool InitMovement(TZkCamMovementEx Direction, bool Executing);
    bool InitStopMovement1(TZkCamMovementEx Direction);
    bool InitStopMovement2(TZkCamMovementEx Direction);
    // Gives up the flags InitMovement claimed when no command started.
    void ReleaseMovement(TZkCamMovementEx Direction);
    bool GetMoveDirection(TZkCamMovementEx& Direction);
    void DoTimerMove(TObject* Sender);
    void EnableTimerMove();
    void DisableTimerMove();
};

}  // namespace orbusta
