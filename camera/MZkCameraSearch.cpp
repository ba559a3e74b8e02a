// The camera's search members: starting the control layer's search, probe and preparation
// threads, waiting for them and taking their results on the main thread; the model-table URL
// checks and the plain HTTP download.
#include <memory>

#include "camera/MZkCamControl.h"
#include "camera/MZkCamera.h"
#include "camera/MZkCameraCommand.h"
#include "platform/rtl/Log.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/ExtCtrls.h"
#include "platform/vcl/Forms.h"

namespace orbusta {

// Returns true only in wait mode and only for a positive search. In no-wait mode a started search
// also returns false, and its outcome arrives later through ThreadDoneSearchCamera and
// OnSearchComplete. Locked commands, a missing control layer or a device that is no IP camera
// refuse the call before anything changes.
bool TZkCamera::SearchCamera(TZkCameraTypes Types) {
    IZkIPCamControl* control = ZkIPCamControl();
    if (control == nullptr || AreCommandsLocked() || DeviceType() != zkdtIPCamera) return false;
    // One search runs at a time. The old one is told to abort and then waited for until its end
    // handler has cleared the field, so its completion is reported before the new thread takes the
    // field over.
    if (IsSearchCamera()) {
        FSearchCameraThread->Abort();
        WaitForSearch();
    }
    TZkBaseCamThread* thread = control->MakeSearchThread(this, Types, ProtocolVersion(), VideoFormat());
    if (thread == nullptr) return false;
    FSearching = true;
    FCamViews.ForEachOf<IZkCamViewer>([this](IZkCamViewer& View) { View.ViewerSearchCamera(this); });
    FCamSenders.ForEachOf<IZkSenderIntake>([this](IZkSenderIntake& Sender) { Sender.SenderSearchCamera(this); });
    StartAniSearch();
    // The camera is addressed by host and port now, or later by the URL the search finds.
    SetURL("");
    // Stored before the worker starts, because ThreadDoneSearchCamera drops a sender that differs
    // from this field. Set any later, a quick search could be taken for an older one and
    // FSearching would stay true.
    FSearchCameraThread = thread;
    const bool wait = CommandMode() == zksmWait;
    const bool result = RunControlWorker(
        thread, [this](TObject* Sender) { ThreadDoneSearchCamera(Sender); }, wait);
    return wait && result;
}

void TZkCamera::WaitForSearch() {
    // The wait ends when ThreadDoneSearchCamera sets the field to null, so that handler must be
    // able to run while this call waits.
    WaitWhile([this] { return FSearchCameraThread != nullptr; });
}

void TZkCamera::ThreadDoneSearchCamera(TObject* Sender) {
    if (Sender != FSearchCameraThread) return;  // an older search
    auto* thread = static_cast<TZkBaseCamThread*>(Sender);
    // Both marks are cleared before the Destroying check, so a wait during destruction still ends,
    // and before the events, so handlers find the search already over.
    FSearchCameraThread = nullptr;
    FSearching = false;
    if (Destroying()) return;
    // The thread's findings go to the camera before any event is raised, so handlers that read the
    // camera see the new values.
    if (IZkIPCamControl* control = ZkIPCamControl()) control->ApplySearch(this, thread);
    FResult = thread->FTResult.load();
    FinishAniSearch();
    // Listeners get 0 for a positive search and 1 for anything else, the reverse of the boolean
    // FResult.
    const int32_t status = FResult ? 0 : 1;
    if (OnSearchComplete) OnSearchComplete(this, status);
    FCamViews.ForEachOf<IZkCamViewer>([&](IZkCamViewer& View) { View.ViewerDoneSearchCamera(this, status); });
    FCamSenders.ForEachOf<IZkSenderIntake>(
        [&](IZkSenderIntake& Sender) { Sender.SenderDoneSearchCamera(this, status); });
}

// ---------------------------------------------------------------------------------------------
// Search animation

void TZkCamera::StartAniSearch() {
    // Without a timer or a global animation object the search simply runs unanimated.
    if (!FTimerSearchAnimation || ZkCameraSearchAnimation == nullptr) return;
    // Counters left from a start that was not yet finished are rewound; otherwise new ones are
    // made. The flag given to CreateCounter, false for the first and true for the second, must
    // match the one passed to Next on each tick.
    if (FAniSearchCounter1) FAniSearchCounter1->Reset();
    else FAniSearchCounter1 = ZkCameraSearchAnimation->CreateCounter(false);
    if (FAniSearchCounter2) FAniSearchCounter2->Reset();
    else FAniSearchCounter2 = ZkCameraSearchAnimation->CreateCounter(true);
    FTimerSearchAnimation->SetEnabled(true);
}

void TZkCamera::DoTimerSearchAnimation(TObject* /*Sender*/) {
    // A tick that comes while the camera goes (its workers being stopped) reaches no viewer.
    if (Destroying() || ZkCameraSearchAnimation == nullptr) return;
    // The counters advance before the viewers are told, so a viewer that draws in its callback
    // shows the new step.
    if (FAniSearchCounter1) ZkCameraSearchAnimation->Next(false, *FAniSearchCounter1);
    if (FAniSearchCounter2) ZkCameraSearchAnimation->Next(true, *FAniSearchCounter2);
    FCamViews.ForEachOf<IZkCamViewer>([](IZkCamViewer& View) { View.ViewerSearchAnimationTimer(); });
}

void TZkCamera::FinishAniSearch() {
    ResetAbort();
    // The timer stops before the counters go. Here reset() destroys them, unlike the Reset() in
    // StartAniSearch, which only rewinds, so the next search begins with fresh counters.
    if (FTimerSearchAnimation) FTimerSearchAnimation->SetEnabled(false);
    FAniSearchCounter1.reset();
    FAniSearchCounter2.reset();
}

// ---------------------------------------------------------------------------------------------
// Single probes and preparation

IZkIPCamControl* TZkCamera::DetectControl() const {
    // Common gate for the probes and preparation: null means that no worker may be started now.
    IZkIPCamControl* control = ZkIPCamControl();
    if (control == nullptr || AreCommandsLocked() || DeviceType() != zkdtIPCamera) return nullptr;
    return control;
}

// Field must be the member that the Done handler clears, and it is filled before the start so that
// a quick end finds it set. As with SearchCamera, true needs wait mode and a positive result.
bool TZkCamera::RunDetectWorker(TZkBaseCamThread* Thread, TZkBaseCamThread*& Field, const TNotifyEvent& Done) {
    Field = Thread;
    const bool wait = CommandMode() == zksmWait;
    const bool result = RunControlWorker(Thread, Done, wait);
    return wait && result;
}

bool TZkCamera::IsMaker(TZkCameraType Maker, TZkBaseCamThread*& Field, const std::string& Host, uint16_t Port) {
    IZkIPCamControl* control = DetectControl();
    TZkBaseCamThread* thread = control != nullptr ? control->MakeProbeThread(this, Maker, Host, Port) : nullptr;
    if (thread == nullptr) return false;
    // The handler can run after this call has returned, so it keeps the address of the camera's
    // member, which lives as long as the camera.
    TZkBaseCamThread** field = &Field;
    return RunDetectWorker(thread, Field, [this, field](TObject* Sender) { ThreadDoneIsMaker(Sender, *field); });
}

bool TZkCamera::IsFoscam(const std::string& Host, uint16_t Port) {
    return IsMaker(zkctFoscam, FIsFoscamThread, Host, Port);
}
bool TZkCamera::IsPanasonic(const std::string& Host, uint16_t Port) {
    return IsMaker(zkctPanasonic, FIsPanasonicThread, Host, Port);
}
bool TZkCamera::IsDLink(const std::string& Host, uint16_t Port) {
    return IsMaker(zkctDLink, FIsDLinkThread, Host, Port);
}
bool TZkCamera::IsAxis(const std::string& Host, uint16_t Port) { return IsMaker(zkctAxis, FIsAxisThread, Host, Port); }

// Unlike the search handler, this one reports a sender that no longer matches the field too; the
// comparison only keeps it from clearing the entry of a newer probe.
void TZkCamera::ThreadDoneIsMaker(TObject* Sender, TZkBaseCamThread*& Field) {
    if (Sender == Field) Field = nullptr;
    if (Destroying()) return;
    FResult = static_cast<TZkBaseCamThread*>(Sender)->FTResult.load();
    if (OnCommandStart) OnCommandStart(this, FResult ? 0 : 1);
}

// Needs wait mode, as each probe otherwise returns false before its answer is known. The four
// maker probes run in fixed order whatever Types holds, and the first hit ends the call; Types
// limits only the device search that follows.
TZkCameraTypes TZkCamera::SearchCameraToIP(const std::string& Host, uint16_t Port, TZkCameraTypes Types) {
    if (DetectControl() == nullptr) return {};
    if (IsFoscam(Host, Port)) return {zkctFoscam};
    if (IsPanasonic(Host, Port)) return {zkctPanasonic};
    if (IsDLink(Host, Port)) return {zkctDLink};
    if (IsAxis(Host, Port)) return {zkctAxis};
    TZkCameraTypes devices;
    std::string url;
    IsCamDevices(Types, devices, url);
    // A device set without a URL counts as nothing found.
    return url.empty() ? TZkCameraTypes() : devices;
}

// Both outputs are emptied first, so they stay empty on refusal, on failure and in no-wait mode,
// where the findings reach only the camera itself through the end handler.
std::string TZkCamera::IsCamDevices(TZkCameraTypes Types, TZkCameraTypes& Devices, std::string& AURL) {
    Devices = {};
    AURL.clear();
    IZkIPCamControl* control = DetectControl();
    TZkBaseCamThread* thread = control != nullptr ? control->MakeDevicesThread(this, Types, VideoFormat()) : nullptr;
    if (thread == nullptr) return {};
    struct TFound {
        std::string URL, Models;
        TZkCameraTypes Devices;
    };
    // Shared with the end handler, which may run after this call returned (no-wait mode).
    auto found = std::make_shared<TFound>();
    // DevicesResult must fill the shared record before ThreadDoneIsCamDevices, which copies from
    // it into the camera.
    const bool positive = RunDetectWorker(thread, FIsCamDevicesThread, [this, control, found](TObject* Sender) {
        control->DevicesResult(static_cast<TZkBaseCamThread*>(Sender), found->URL, found->Models, found->Devices);
        ThreadDoneIsCamDevices(Sender, found->URL, found->Models, found->Devices);
    });
    if (!positive) return {};
    Devices = found->Devices;
    AURL = found->URL;
    return found->Models;
}

void TZkCamera::ThreadDoneIsCamDevices(TObject* Sender, const std::string& AURL, const std::string& Models,
                                       TZkCameraTypes Devices) {
    if (Sender == FIsCamDevicesThread) FIsCamDevicesThread = nullptr;
    if (Destroying()) return;
    FResult = static_cast<TZkBaseCamThread*>(Sender)->FTResult.load();
    // After a negative result the camera keeps its types, URL, host and port.
    if (FResult) {
        // The camera is played by the URL found from now on.
        DoSetIPCameraTypes(Devices);
        SetURL(AURL);
        Parameters().SetAliasFromAPI(Models);
        SetCameraHost("");
        SetCameraPort(0);
    }
    if (OnCommandStart) OnCommandStart(this, FResult ? 0 : 1);
}

// The outcome is not returned; callers learn it from OnPrepared, which gets 0 for success and 1
// for failure.
void TZkCamera::PrepareTypes(TZkCameraTypes Types) {
    IZkIPCamControl* control = DetectControl();
    TZkBaseCamThread* thread = control != nullptr ? control->MakePrepareThread(this, Types, ProtocolVersion())
                                                  : nullptr;
    if (thread == nullptr) return;
    RunDetectWorker(thread, FPrepareThread, [this](TObject* Sender) { ThreadDonePrepareCamera(Sender); });
}

// Uses the camera's own types, while the variants below prepare for one maker whatever is set.
void TZkCamera::Prepare() { PrepareTypes(IPCameraTypes()); }
void TZkCamera::PrepareFoscam() { PrepareTypes(TZkCameraTypes{zkctFoscam}); }
void TZkCamera::PreparePanasonic() { PrepareTypes(TZkCameraTypes{zkctPanasonic}); }
void TZkCamera::PrepareDLink() { PrepareTypes(TZkCameraTypes{zkctDLink}); }
void TZkCamera::PrepareAxis() { PrepareTypes(TZkCameraTypes{zkctAxis}); }

void TZkCamera::ThreadDonePrepareCamera(TObject* Sender) {
    if (Sender == FPrepareThread) FPrepareThread = nullptr;
    if (Destroying()) return;
    auto* thread = static_cast<TZkBaseCamThread*>(Sender);
    // Applied before OnPrepared, so its handler sees the prepared camera.
    if (IZkIPCamControl* control = ZkIPCamControl()) control->ApplyPrepare(this, thread);
    FResult = thread->FTResult.load();
    if (OnPrepared) OnPrepared(this, FResult ? 0 : 1);
}

// ---------------------------------------------------------------------------------------------
// Model-table URLs

void TZkCamera::FillCamURLs(TStringList& List, const TZkCamFormat* Table, int32_t High, TZkCameraTypes Types) {
    if (IZkIPCamControl* control = ZkIPCamControl()) control->FillCamURLs(this, List, Table, High, Types);
}

// Tries the candidates one after another in the calling thread and returns the first that answers,
// or an empty string. List keeps all candidates afterwards, including those not tried.
std::string TZkCamera::CheckURLs(TStringList& List, TZkCameraTypes Types, TZkVideoFormat AVideoFormat) {
    List.Clear();
    IZkIPCamControl* control = ZkIPCamControl();
    if (control == nullptr) return {};
    int32_t high = -1;
    const TZkCamFormat* table = control->CamFormatTable(AVideoFormat, high);
    FillCamURLs(List, table, high, Types);
    for (int i = 0; i < List.Count(); ++i) {
        const std::string url = List.Strings(i);
        const bool http = LowerCase(url).find("http://") != std::string::npos;
        if (http ? CheckConnectMJPEG(url, 8000, nullptr) : control->CheckRTSP(this, url)) return url;
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Plain download

bool TZkCamera::GetFileHTTP(const std::string& AURL, const std::string& User, const std::string& Password,
                            TStream* Stream, const std::string& FileName, bool ToFile) {
    IZkIPCamControl* control = ZkIPCamControl();
    if (control == nullptr || AURL.empty() || (Application() != nullptr && Application()->Terminated())) return false;
    TZkCamRequest request = MakeRequest(TZkCamRequest::rkBody, AURL, SearchHTTPTimeOut());
    request.UserName = User;
    request.Password = Password;
    request.StopAtNotFoundText = false;
    // The flag is passed by address, so a change made during the download is visible to the
    // control layer.
    request.Abort.push_back(&FRequestAbort);
    TZkCamResponse response;
    control->Request(request, response);
    // Only a success status with its whole, non-empty body counts; anything else writes
    // nothing, so a failed download never replaces a good file with part of one.
    const bool success = response.Success && response.Status >= 200 && response.Status <= 299;
    if (!success || response.Body.empty()) {
        // An aborted download fails silently. Otherwise the control layer's own error text comes
        // first; without one, a 404 is reported as "status 404" and a 204 without content as
        // "empty body".
        if (!response.Aborted) {
            std::string why = response.Error;
            if (why.empty()) why = success ? "empty body" : "status " + IntToStr(int32_t(response.Status));
            ReportControlError(2, "download failed: " + why);
        }
        return false;
    }
    const std::string& body = response.Body;
    // The body is appended: a stream of 100 bytes that receives 40 ends with 140, wherever its
    // position stood before.
    if (Stream != nullptr) {
        Stream->SetPosition(Stream->Size());
        Stream->WriteBuffer(body.data(), int64_t(body.size()));
    }
    // fmCreate replaces an existing file. Stream and file are independent, so one call can fill
    // both, and FileName matters only when ToFile is set.
    if (ToFile) {
        TFileStream file(FileName, fmCreate);
        file.WriteBuffer(body.data(), int64_t(body.size()));
    }
    return true;
}

}  // namespace orbusta
