#include "camera/MZkCamera.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "engines/MZkCamRecorder.h"
#include "foundation/MZkBitmap.h"
#include "foundation/MZkImg.h"
#include "foundation/MZkMessages.h"
#include "foundation/MZkStr.h"
#include "foundation/MZkTypePosting.h"
#include "platform/vcl/ExtCtrls.h"
#include "platform/vcl/Graphics.h"
#include "streaming/MZkSender.h"

namespace orbusta {

namespace {

// Intervals of the IP-camera timers (movement, search animation).
constexpr uint32_t kMoveTimerMs = 100;
constexpr uint32_t kSearchAnimationTimerMs = 250;
// What stands for the user information of a URL in notices.
constexpr const char* kMaskedUserInfo = "***";

// The class the camera accepts as its sound source.
constexpr const char* kCamSoundClass = "TZkCamSound";

bool IsSchemeChar(char C) {
    return std::isalnum(static_cast<unsigned char>(C)) != 0 || C == '+' || C == '-' || C == '.';
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and destruction

TZkCamera::TZkCamera(TComponent* AOwner) : TZkVideoSource(AOwner) {
    // Option objects.
    FGStreamerProperty = std::make_unique<TZkGStreamerProperty>(this);
    FFFMpegProperty = std::make_unique<TZkFFMpegProperty>(this);
    FProxyProperty = std::make_unique<TZkProxyProperty>(this);
    FVideoImagesURLs = std::make_unique<TStringList>();
    ZkInitFPS(_FPS);

    if (!Designing()) {
        if (ZkMessages != nullptr)
            FMessagesRegistered = ZkMessages->RegisterMessageHandler2(
                this, kMsgDebugNotice, [this](TMessage& Message) { HandleDebugNotice(Message); });
        FTimerMove = std::make_unique<TTimer>();
        FTimerMove->SetEnabled(false);
        FTimerMove->SetInterval(kMoveTimerMs);
        FTimerSearchAnimation = std::make_unique<TTimer>();
        FTimerSearchAnimation->SetEnabled(false);
        FTimerSearchAnimation->SetInterval(kSearchAnimationTimerMs);
    }

    FAgent = "IP Camera";
    SetLatency(0);

    // The pipeline, created suspended; the first PlayVideoStream starts it.
    FGetDataThread = std::make_unique<TZkGetData>(this, FCamViews, FCamSenders, FCamRecorders, TGUID{},
                                                  kPipelineDataSize);
    FGetDataThread->Paint()->SetOnGetRegions(FOnGetRegions);
    FGetDataThread->Decode()->SetFramePerSec(FFramePerSec);
}

TZkCamera::~TZkCamera() {
    Destroying_();
    FTimerMove.reset();
    FTimerSearchAnimation.reset();
    // Every thread of the pipeline is stopped and joined here, before anything they use goes.
    ZkMFreeThread(FGetDataThread);
    if (FMessagesRegistered && ZkMessages != nullptr) ZkMessages->UnRegister2(this);
    SetCameraControl(nullptr);
    if (FCamSound != nullptr) FCamSound->RemoveFreeNotification(this);
    FCamSound = nullptr;
}

void TZkCamera::Loaded() {
    TZkVideoSource::Loaded();
    if (!Designing()) InitDevice(FDeviceType, FVideoFormat);
}

void TZkCamera::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove && FGetDataThread) {
        // A consumer freed without unregistering leaves the registries under the display lock.
        ChangeRegistry([&] { TZkVideoSource::Notification(AComponent, Operation); });
    } else {
        TZkVideoSource::Notification(AComponent, Operation);
    }
    if (Operation != opRemove) return;
    if (AComponent == FCameraControl) SetCameraControl(nullptr);
    if (AComponent == FCamSound) FCamSound = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Registries

template <class F>
void TZkCamera::ChangeRegistry(F&& Change) {
    if (!FGetDataThread) {
        Change();
        return;
    }
    TZkDrawImage* paint = FGetDataThread->Paint();
    paint->LockDisplay();
    try {
        Change();
    } catch (...) {
        paint->UpdateConsumers();
        paint->UnlockDisplay();
        throw;
    }
    paint->UpdateConsumers();
    paint->UnlockDisplay();
}

void TZkCamera::RegisterCamRecorder(TZkCamRecorder* Recorder) {
    ChangeRegistry([&] { TZkVideoSource::RegisterCamRecorder(Recorder); });
}

void TZkCamera::UnRegisterCamRecorder(TZkCamRecorder* Recorder) {
    ChangeRegistry([&] { TZkVideoSource::UnRegisterCamRecorder(Recorder); });
}

void TZkCamera::RegisterCamView(TComponent* View) {
    ChangeRegistry([&] { TZkVideoSource::RegisterCamView(View); });
}

void TZkCamera::UnRegisterCamView(TComponent* View) {
    ChangeRegistry([&] { TZkVideoSource::UnRegisterCamView(View); });
}

void TZkCamera::RegisterCamSender(TZkCamSender* Sender) {
    ChangeRegistry([&] { TZkVideoSource::RegisterCamSender(Sender); });
}

void TZkCamera::UnRegisterCamSender(TZkCamSender* Sender) {
    ChangeRegistry([&] { TZkVideoSource::UnRegisterCamSender(Sender); });
}

// ---------------------------------------------------------------------------------------------
// Linked components

void TZkCamera::SetCameraControl(TComponent* Value) {
    if (Value == FCameraControl) return;
    if (FCameraControl != nullptr) FCameraControl->RemoveFreeNotification(this);
    FCameraControl = Value;
    if (FCameraControl != nullptr) FCameraControl->FreeNotification(this);
}

void TZkCamera::SetCamSound(TZkAudioSource* Value) {
    if (Value == FCamSound) return;
    if (Value != nullptr && Value->ClassName() != kCamSoundClass)
        throw EZkMediaError(mzkmsgErrorTZkCamSoundExpected.Text);
    if (Value != nullptr && FCamSound != nullptr)
        throw EZkMediaError(mzkmsgErrorTZkCamSoundAlreadyAssigned.Text);
    if (FCamSound != nullptr) FCamSound->RemoveFreeNotification(this);
    FCamSound = Value;
    // Held with free notification, so a freed sound source never leaves a dangling link.
    if (FCamSound != nullptr) FCamSound->FreeNotification(this);
}

// ---------------------------------------------------------------------------------------------
// Stream notices

void TZkCamera::CallBeginVideoStream() {
    if (FGetDataThread) FGetDataThread->Decode()->ResetStartVideo();
    // Copies: a consumer may unregister from its notice.
    const std::vector<TComponent*> views = FCamViews;
    for (TComponent* v : views)
        if (auto* view = dynamic_cast<IZkCamViewer*>(v)) view->ViewerBeginVideoStream(this);
    const std::vector<TComponent*> senders = FCamSenders;
    for (TComponent* s : senders)
        if (auto* sender = dynamic_cast<TZkCamSender*>(s)) sender->SenderBeginVideoStream(this);
}

void TZkCamera::CallDoneVideoStream(int32_t Status) {
    const std::vector<TComponent*> views = FCamViews;
    for (TComponent* v : views)
        if (auto* view = dynamic_cast<IZkCamViewer*>(v)) view->ViewerDoneVideoStream(this, Status);
    const std::vector<TComponent*> senders = FCamSenders;
    for (TComponent* s : senders)
        if (auto* sender = dynamic_cast<TZkCamSender*>(s)) sender->SenderDoneVideoStream(this, Status);
}

void TZkCamera::CallClearLastFrame() {
    const std::vector<TComponent*> views = FCamViews;
    for (TComponent* v : views)
        if (auto* view = dynamic_cast<IZkCamViewer*>(v)) view->ClearLastFrame(true);
}

void TZkCamera::DoOnStartVideoStream() {
    if (FOnStartVideoStream) FOnStartVideoStream(this);
}

void TZkCamera::DoOnEndVideoStream() {
    if (FCamSound != nullptr) FCamSound->SetLevelNoSound();
    if (FOnEndVideoStream) FOnEndVideoStream(this, FLastStatus);
}

void TZkCamera::DoPostMessage(uint32_t Msg, intptr_t WParam, intptr_t LParam) {
    if (ZkMessages != nullptr) ZkMessages->PostMessage2(this, Msg, WParam, LParam);
}

void TZkCamera::HandleDebugNotice(TMessage& Message) {
    std::unique_ptr<TZkDebugText> text = Message.TakePayload<TZkDebugText>();
    if (!F_DebugDataRead) return;  // the payload is freed either way
    F_DebugDataRead(this, static_cast<int64_t>(static_cast<uint32_t>(Message.WParam)),
                    MaskURLCredentials(text ? text->Text : std::string()));
}

std::string TZkCamera::MaskURLCredentials(const std::string& Text) {
    std::string out;
    out.reserve(Text.size());
    size_t i = 0;
    for (;;) {
        const size_t sep = Text.find("://", i);
        if (sep == std::string::npos) break;
        const size_t authority = sep + 3;
        // The authority ends at the first '/', '?', '#' or white space; the user information
        // is what stands before its last '@'.
        size_t end = authority;
        size_t at = std::string::npos;
        for (; end < Text.size(); ++end) {
            const char c = Text[end];
            if (c == '/' || c == '?' || c == '#' || std::isspace(static_cast<unsigned char>(c)) != 0) break;
            if (c == '@') at = end;
        }
        const bool hasScheme = sep > 0 && IsSchemeChar(Text[sep - 1]);
        out.append(Text, i, authority - i);
        if (hasScheme && at != std::string::npos) {
            out += kMaskedUserInfo;
            out.append(Text, at, end - at);
        } else {
            out.append(Text, authority, end - authority);
        }
        i = end;
    }
    out.append(Text, i, std::string::npos);
    return out;
}

double TZkCamera::GetFPS() {
    std::lock_guard lock(FFPSLock);
    return ZkRecalcFPS(0, _FPS);
}

void TZkCamera::HookGetFPS(TObject* /*Sender*/) {
    std::lock_guard lock(FFPSLock);
    ZkRecalcFPS(1, _FPS);
}

// ---------------------------------------------------------------------------------------------
// Source selection (the local workers and stream threads attach here)

void TZkCamera::InitDevice(TZkDeviceType ADeviceType, TZkVideoFormat AVideoFormat) {
    if (IsVideoPlaying()) Abort();
    FDeviceType = ADeviceType;
    FVideoFormat = AVideoFormat;
    if (Designing()) return;
    ResetAbort();
}

bool TZkCamera::IsVideoPlaying() { return false; }

bool TZkCamera::IsSupportedFFMPEG() { return false; }

bool TZkCamera::IsSupportedGStreamer() { return false; }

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
    if (!FGetDataThread || FGetDataThread->Started()) return;
    InitGetDataThread();
    FGetDataThread->Run();
}

void TZkCamera::PlayVideoStream() {
    if (Designing()) return;
    StartGetDataThread();
    ResetAbort();
    // No source worker of this kind is present: the viewers' last frame is cleared.
    if (FDeviceType != zkdtIPCamera) CallClearLastFrame();
}

void TZkCamera::Abort() {
    if (FAborting.load() || FAbort.load()) return;
    FAborting.store(true);
    const bool stopped = false;
    ClearVideo();
    FAbort.store(stopped);
    FAborting.store(false);
}

void TZkCamera::SetFramePerSec(double Value) {
    TZkVideoSource::SetFramePerSec(Value);
    if (FGetDataThread) FGetDataThread->Decode()->SetFramePerSec(FFramePerSec);
}

// ---------------------------------------------------------------------------------------------
// Frame delivery

void TZkCamera::CamDrawImage(TZkMBitmap* Frame, double Time) {
    if (Frame == nullptr || !FGetDataThread) return;
    TZkDrawImage* paint = FGetDataThread->Paint();
    if (FLatency.load() != 0)
        paint->AddToBuffer(*Frame, Time);
    else
        paint->OutputImageProtected(*Frame, Time);
    std::lock_guard lock(FFPSLock);
    ZkRecalcFPS(1, _FPS);
}

bool TZkCamera::CanOutputFrames() {
    return FGetDataThread && FGetDataThread->Paint()->HasConsumers();
}

void TZkCamera::BeforeCamDrawImageFromWebCam() {
    FWebCamImageLocked = FLatency.load() != 0 && FGetDataThread;
    if (FWebCamImageLocked) FGetDataThread->Paint()->LockImage();
}

void TZkCamera::AfterCamDrawImageFromWebCam() {
    if (!FWebCamImageLocked) return;
    FWebCamImageLocked = false;
    FGetDataThread->Paint()->UnlockImage();
}

void TZkCamera::ClearVideo() {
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
    return FGetDataThread ? FGetDataThread->Paint()->LastFrameTickCount()
                          : TZkVideoSource::GetLastFrameTickCount();
}

// ---------------------------------------------------------------------------------------------
// Properties

void TZkCamera::SetDeviceType(TZkDeviceType Value) {
    if (Value != FDeviceType && !HasState(csLoading) && !Designing())
        InitDevice(Value, FVideoFormat);
    else
        FDeviceType = Value;
}

void TZkCamera::SetVideoFormat(TZkVideoFormat Value) {
    if (Value != FVideoFormat && !HasState(csLoading) && !Designing())
        InitDevice(FDeviceType, Value);
    else
        FVideoFormat = Value;
}

void TZkCamera::SetSourceFileName(const std::string& Value) {
    if (Value == FSourceFileName) return;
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
    FLatency.store(Value);
    if (FGetDataThread) FGetDataThread->Paint()->SetLatency(Value);
}

void TZkCamera::SetSmoothImage(bool Value) {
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
    if (Value < kMinDesktopZoomPercent || Value > kMaxDesktopZoomPercent) return;
    FDesktopZoomPercent = Value;
}

void TZkCamera::SetGStreamerProperty(const TZkGStreamerProperty* Value) {
    if (Value != nullptr) FGStreamerProperty->Assign(Value);
}

void TZkCamera::SetFFMpegProperty(const TZkFFMpegProperty* Value) {
    if (Value != nullptr) FFFMpegProperty->Assign(Value);
}

void TZkCamera::SetProxyProperty(const TZkProxyProperty* Value) {
    if (Value != nullptr) FProxyProperty->Assign(Value);
}

void TZkCamera::SetOnStartVideoStream(const TNotifyEvent& Value) {
    FOnStartVideoStream = Value;
    if (FGetDataThread) FGetDataThread->Decode()->SetOnStartVideoStream(Value);
}

void TZkCamera::SetOnGetRegions(const TZkGetRegionsEvent& Value) {
    FOnGetRegions = Value;
    if (FGetDataThread) FGetDataThread->Paint()->SetOnGetRegions(Value);
}

}  // namespace orbusta
