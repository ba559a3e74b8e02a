// The camera's command channel, its settings writes and its identity settings: command and
// settings-writer threads, the synchronous requests, the command lock, and the list of control
// workers the camera joins before it goes. Main thread, except the requests (their callers'
// threads) and the workers' Execute.
#include "camera/MZkCameraCommand.h"

#include <algorithm>

#include "camera/MZkCamera.h"
#include "foundation/base/MZkTypePosting.h"
#include "foundation/net/MZkInetUtils.h"
#include "platform/rtl/Log.h"
#include "platform/vcl/Forms.h"

namespace orbusta {

namespace {

// Bytes that are not UTF-8 come back one character per byte (as ISO 8859-1).
bool IsUtf8(const std::string& Bytes) {
    // Walks the text one sequence at a time and stops at the first that fails. Empty text passes,
    // as does plain ASCII.
    const size_t n = Bytes.size();
    size_t i = 0;
    while (i < n) {
        // The lead byte alone sets the length. A continuation byte (0x80 to 0xBF) found here, or
        // 0xC0, 0xC1 and 0xF5 upwards, matches no range and fails the whole text.
        const auto c = static_cast<unsigned char>(Bytes[i]);
        size_t len = 1;
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) len = 3;
        else if (c >= 0xF0 && c <= 0xF4) len = 4;
        else return false;
        // A sequence cut off by the end fails before its bytes are read. For "caf" followed by
        // 0xE9, i is 3 and len is 3, and 6 is past n = 4, so the text is taken as Latin-1.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(Bytes[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// The reserve covers the worst case, in which every byte is 0x80 or above and becomes two.
std::string Latin1ToUtf8(const std::string& Bytes) {
    std::string out;
    out.reserve(Bytes.size() * 2);
    for (char ch : Bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // The top two bits go into the first byte and the low six into the second: 0xE9 gives
            // 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// With no application object the answer is false, so requests still run in a process that has
// none.
bool ApplicationTerminated() { return Application() != nullptr && Application()->Terminated(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Workers

TZkBaseCamThread::TZkBaseCamThread(TZkCamera* AOwner) : TZkBaseThread(true), FOwner(AOwner) {}

// The flag goes up before the signal fires, so a request that returns because of the signal finds
// FTAbort already set and its worker reports failure.
void TZkBaseCamThread::Abort() {
    TZkBaseThread::Abort();
    FTAbort.store(true);
    FAbortSignal.Abort();
}

TZkCamCommandThread::TZkCamCommandThread(TZkCamera* ACamera, const std::string& AURL, const std::string& AURL2,
                                         const TZkCamRequest& ARequest, TZkCamCommand ACMD)
    : TZkBaseCamThread(ACamera), FURL(AURL), FURL2(AURL2), FCMD(ACMD), FRequest(ARequest) {
    // This is the setting for a worker nobody waits for. RunControlWorker sets it again, either
    // way, before the start.
    SetFreeOnTerminate(true);
}

void TZkCamCommandThread::Execute() {
    IsState.store(zktsRun);
    SetName();
    IZkIPCamControl* control = ZkIPCamControl();
    auto send = [&](const std::string& URL) {
        // Tested before each URL, so an abort that arrives between the two keeps the second from
        // being sent.
        if (control == nullptr || FTAbort.load() || Terminated()) return false;
        // Each send works on its own copy, so the first URL and its abort entry do not carry over
        // into the second request.
        TZkCamRequest request = FRequest;
        request.URL = URL;
        // MakeRequest adds no abort signal to the template, so the command is cut short through
        // this one. StopControlWorkers reaches it by calling Abort on the worker.
        request.Abort.push_back(&FAbortSignal);
        TZkCamResponse response;
        control->Request(request, response);
        if (!response.Success && !response.Aborted) ZkLog(zkllWarning, zklcIPCam, "command failed: " + response.Error);
        return response.Success && !FTAbort.load();
    };
    bool result = send(FURL);
    if (result && !FURL2.empty()) result = send(FURL2);
    // The flag is read once more, so a command aborted after its last answer still counts as
    // failed. The result is stored before the state says finished.
    FTResult.store(result && !FTAbort.load());
    IsState.store(zktsFinish);
}

TSetPropertyThread::TSetPropertyThread(TZkCamera* ACamera, const std::string& AURL)
    : TZkBaseCamThread(ACamera), CMDURL(AURL) {
    SetFreeOnTerminate(true);
}

void TSetPropertyThread::Execute() {
    IsState.store(zktsRun);
    SetName();
    // ExecuteURL tests the command lock again on this thread, so a write is refused if a command
    // took the lock after SetProperty let it through. The request listens to both the camera's
    // signal and this worker's.
    FTResult.store(!FTAbort.load() && FOwner->ExecuteURL(CMDURL, &FAbortSignal) && !FTAbort.load());
    IsState.store(zktsFinish);
}

bool TZkCamera::RunControlWorker(TZkBaseCamThread* Worker, const TNotifyEvent& Done, bool Wait) {
    // Listed before the start, so that the end handler finds the entry and StopControlWorkers can
    // reach the worker from its first moment.
    FControlWorkers.push_back(Worker);
    // The worker leaves the list before Done runs. Done may therefore start another worker without
    // this one being counted as running.
    Worker->OnTerminate = [this, Done](TObject* Sender) {
        auto it = std::find(FControlWorkers.begin(), FControlWorkers.end(), Sender);
        if (it != FControlWorkers.end()) FControlWorkers.erase(it);
        if (Done) Done(Sender);
    };
    if (!Wait) {
        // From the start on, the worker frees itself and must not be touched here. The true
        // returned means started, not succeeded; the outcome reaches the caller through Done.
        Worker->SetFreeOnTerminate(true);
        StartThread(Worker);
        return true;
    }
    // Waited for: freed here once its end handler has run (the handler ends the wait).
    Worker->SetFreeOnTerminate(false);
    StartThread(Worker);
    WaitWhile([this, Worker] {
        return std::find(FControlWorkers.begin(), FControlWorkers.end(), Worker) != FControlWorkers.end();
    });
    // The worker is still owned here, so its outcome can be read after the end handler. WaitFor
    // then joins the thread before the object is deleted.
    const bool result = Worker->FTResult.load();
    Worker->WaitFor();
    delete Worker;
    return result;
}

void TZkCamera::StopControlWorkers() {
    // The camera's own signal ends the synchronous requests and the settings writes; the loop
    // below is what reaches the command threads, whose requests do not listen to it.
    FRequestAbort.Abort();
    // The loop relies on the list not changing under it. Entries leave in the end handlers, which
    // run on this same main thread during the wait that follows.
    for (TZkBaseCamThread* worker : FControlWorkers) worker->Abort();
    // Each end handler takes its worker off the list (and, being destroyed, does nothing else).
    WaitWhile([this] { return !FControlWorkers.empty(); });
}

// ---------------------------------------------------------------------------------------------
// Identity settings

std::string TZkCamera::UserName() const {
    // Returns a copy made under the lock, because requests read these strings on other threads
    // while the main thread may be changing them. The other identity strings below follow the same
    // pattern.
    TZkGuard lock(FIPCamLock);
    return FUserName;
}
void TZkCamera::SetUserName(const std::string& Value) {
    TZkGuard lock(FIPCamLock);
    FUserName = Value;
}
std::string TZkCamera::UserPassword() const {
    TZkGuard lock(FIPCamLock);
    return FUserPassword;
}
void TZkCamera::SetUserPassword(const std::string& Value) {
    TZkGuard lock(FIPCamLock);
    FUserPassword = Value;
}
std::string TZkCamera::Agent() const {
    TZkGuard lock(FIPCamLock);
    return FAgent;
}
void TZkCamera::SetAgent(const std::string& Value) {
    TZkGuard lock(FIPCamLock);
    FAgent = Value;
}
std::string TZkCamera::CameraHost() const {
    TZkGuard lock(FIPCamLock);
    return FCameraHost;
}
void TZkCamera::SetCameraHost(const std::string& Value) {
    TZkGuard lock(FIPCamLock);
    FCameraHost = Value;
}
std::string TZkCamera::AxisParamScriptName() const {
    TZkGuard lock(FIPCamLock);
    return FAxisParamScriptName;
}
void TZkCamera::DoSetAxisParamScriptName(const std::string& Value) {
    TZkGuard lock(FIPCamLock);
    FAxisParamScriptName = Value;
}

std::string TZkCamera::GetExtractCameraHost() const {
    // A host set on the camera wins over the one in the URL. The getter has released the lock by
    // the time the URL is parsed. With neither given, the result is empty.
    std::string host = CameraHost();
    if (!host.empty() || FURL.empty()) return host;
    std::string path;
    uint16_t port = 0;
    ParseURL2(FURL, host, path, port, 80);
    return host;
}

uint16_t TZkCamera::GetExtractCameraPort() const {
    // Port 0 means none was set, and the URL is then asked, with 80 as the default handed to the
    // parser. With no URL either, the result stays 0, and a caller has to expect that.
    const uint16_t own = CameraPort();
    if (own != 0 || FURL.empty()) return own;
    std::string host, path;
    uint16_t port = 80;
    ParseURL2(FURL, host, path, port, 80);
    return port;
}

void TZkCamera::DoSetUserAccess(TZkUserAccess Access) {
    FUserAccess.store(Access);
    // Derived from the access level: operators and administrators may control the camera, all
    // other levels may not. Changing the level anywhere but here would leave this flag behind.
    FIsControllableCamera.store(Access == uaOperator || Access == uaAdmin);
}

void TZkCamera::SetCameraParameters(const TZkCameraParameters* Value) {
    // The values are copied into the camera's own object, which stays in place. Null leaves the
    // settings as they are.
    if (Value != nullptr) FParameters->Assign(Value);
}

// ---------------------------------------------------------------------------------------------
// Requests

TZkCamRequest TZkCamera::MakeRequest(TZkCamRequest::TKind Kind, const std::string& AURL, TZkTimeOut Preset) const {
    // Fills in what the request kinds share. Abort signals, the caller's flag and the size limit
    // are left for the calling method to add.
    TZkCamRequest r;
    r.Kind = Kind;
    r.URL = AURL;
    r.DefaultPort = CameraPort() != 0 ? CameraPort() : 80;
    {
        // The fields are read directly instead of through their getters, so that all three come
        // from a single hold of the lock.
        TZkGuard lock(FIPCamLock);
        r.Agent = FAgent;
        r.UserName = FUserName;
        r.Password = FUserPassword;
    }
    const TZkProxyProperty& proxy = *FProxyProperty;
    r.ProxyMode = proxy.ProxyMode();
    r.ProxyHost = proxy.Host();
    r.ProxyPort = proxy.Port();
    r.ProxyUserName = proxy.Username();
    r.ProxyPassword = proxy.Password();
    r.Preset = Preset;
    // Settled when the request is made, so a later change of FDebugWanted affects later requests
    // only. The callback holds a bare pointer to the camera, which must outlive the request.
    if (FDebugWanted.load()) {
        const TZkCamera* self = this;
        r.OnDataRead = [self](int32_t Size, const std::string& Host) { ZkPostMessageDebug(self, Size, Host); };
    }
    return r;
}

bool TZkCamera::ExecuteURL(const std::string& AURL) { return ExecuteURL(AURL, nullptr); }

bool TZkCamera::ExecuteURL(const std::string& AURL, TZkCamAbortSignal* Extra) {
    IZkIPCamControl* control = ZkIPCamControl();
    // Refusals return false without a log entry; the warning below is kept for requests that were
    // sent and failed.
    if (control == nullptr || AreCommandsLocked() || FDeviceType != zkdtIPCamera || AURL.empty()) return false;
    if (FAbort.load() || ApplicationTerminated()) return false;
    TZkCamRequest request = MakeRequest(TZkCamRequest::rkCommand, AURL, SearchHTTPTimeOut());
    // Either signal ends the request: the camera's own, raised in StopControlWorkers, or the one a
    // worker passes in as Extra.
    request.Abort.push_back(&FRequestAbort);
    if (Extra != nullptr) request.Abort.push_back(Extra);
    TZkCamResponse response;
    control->Request(request, response);
    if (!response.Success && !response.Aborted) ZkLog(zkllWarning, zklcIPCam, "request failed: " + response.Error);
    return response.Success;
}

bool TZkCamera::ExecuteRequest(const std::string& AURL, const std::atomic<bool>* Flag, bool IgnoreLock,
                               uint32_t MaxSize, TZkCamResponse& Response) {
    // Cleared first, so that a refused call does not leave an earlier answer in the caller's
    // object.
    Response = TZkCamResponse();
    IZkIPCamControl* control = ZkIPCamControl();
    if (control == nullptr) {
        Response.Error = "no IP-camera control layer is installed";
        return false;
    }
    // IgnoreLock lifts the command lock and nothing else; the device type and the URL are still
    // checked.
    if ((AreCommandsLocked() && !IgnoreLock) || FDeviceType != zkdtIPCamera || AURL.empty()) {
        Response.Error = "request refused";
        return false;
    }
    if (FAbort.load() || ApplicationTerminated() || (Flag != nullptr && Flag->load())) {
        // Marked as aborted, so the caller can tell a cancelled request from a refused or failed
        // one.
        Response.Aborted = true;
        Response.Error = "aborted";
        return false;
    }
    TZkCamRequest request = MakeRequest(TZkCamRequest::rkBody, AURL, SearchHTTPTimeOut());
    request.MaxSize = MaxSize;
    // The pointer itself goes into the request, so the caller's flag has to stay alive until this
    // call returns.
    request.Flag = Flag;
    request.Abort.push_back(&FRequestAbort);
    control->Request(request, Response);
    // Done whether or not the request succeeded. MaxSize applies to the bytes received: the
    // conversion can double them, so the body may come out longer than that.
    if (!Response.Body.empty() && !IsUtf8(Response.Body)) Response.Body = Latin1ToUtf8(Response.Body);
    return Response.Success;
}

std::string TZkCamera::ExecuteStr(const std::string& AURL, const std::atomic<bool>* Flag, bool IgnoreLock,
                                  uint32_t MaxSize) {
    TZkCamResponse response;
    // A failure and an empty body both come back as an empty string. ExecuteRequest is the call
    // for those who must tell them apart.
    if (!ExecuteRequest(AURL, Flag, IgnoreLock, MaxSize, response)) return {};
    return response.Body;
}

std::string TZkCamera::EncodeAndExecuteStr(const std::string& AURL, const std::atomic<bool>* Flag) {
    return ExecuteStr(URLEncode(AURL), Flag, false, 0xFFFFFFFFu);
}

bool TZkCamera::CheckConnectMJPEG(const std::string& AURL, uint32_t /*TimeOut*/, const std::atomic<bool>* Flag) {
    IZkIPCamControl* control = ZkIPCamControl();
    if (control == nullptr || AreCommandsLocked() || FDeviceType != zkdtIPCamera || AURL.empty()) return false;
    if (FAbort.load() || ApplicationTerminated() || (Flag != nullptr && Flag->load())) return false;
    TZkCamRequest request = MakeRequest(TZkCamRequest::rkProbe, AURL, MJPEGTimeOut());
    request.Flag = Flag;
    request.Abort.push_back(&FRequestAbort);
    TZkCamResponse response;
    control->Request(request, response);
    // An answer alone is not enough: an address that replies with something other than JPEG also
    // gives false.
    return response.Success && response.IsJPEG;
}

std::string TZkCamera::GetFoscamUserAndPasswordCGI() const {
    TZkGuard lock(FIPCamLock);
    // Both values are encoded, since a bare "&" or "=" in a password would read as a further
    // parameter. The leading "&" means the text has to follow an existing parameter.
    return "&usr=" + URLEncodeValue(FUserName) + "&pwd=" + URLEncodeValue(FUserPassword);
}

void TZkCamera::ReportControlError(int32_t Code, const std::string& Text) {
    // Masked before anything else, so that neither the log nor the error handler receives
    // credentials contained in a URL.
    const std::string shown = MaskURLCredentials(Text);
    ZkLog(zkllWarning, zklcIPCam, shown);
    if (!OnError) return;
    bool critical = false;
    OnError(this, zkcesWebCamera, kControlErrorBase + Code, shown, critical);
}

// ---------------------------------------------------------------------------------------------
// Commands

void TZkCamera::UnlockCommands() {
    // Never below zero: an unbalanced unlock is a fault of its caller, said in the log.
    int32_t count = FCommandLockCount.load();
    // A failed exchange reloads count, so the test is repeated on the current value. If two
    // threads release a count of 1, one takes it to 0 while the other reads 0, leaves the loop and
    // logs. After a successful exchange count keeps its old positive value, so nothing is logged.
    while (count > 0 && !FCommandLockCount.compare_exchange_weak(count, count - 1)) {
    }
    if (count <= 0) ZkLog(zkllWarning, zklcIPCam, "command lock released more often than taken");
}

bool TZkCamera::SetSendModeCMD(TZkSendMode Value) {
    // True means the change was refused because a command holds the lock, the reverse of what the
    // command methods return.
    const bool locked = AreCommandsLocked();
    if (!locked) FCommandMode = Value;
    return locked;
}

bool TZkCamera::StartCommand(const std::string& AURL, const std::string& AURL2, TZkCamCommand Command,
                             const TNotifyEvent& OnDone) {
    // A refusal comes before the lock is taken and no worker is made, so OnDone is not called.
    if (AreCommandsLocked() || FDeviceType != zkdtIPCamera || ZkIPCamControl() == nullptr) return false;
    // Released by the end handler, not here. An OnDone passed in replaces ThreadExecuteDone and so
    // has to call UnlockCommands itself, as ThreadDoneVideoProperty does.
    LockCommands();
    auto* thread = new TZkCamCommandThread(this, AURL, AURL2,
                                           MakeRequest(TZkCamRequest::rkCommand, "", SearchHTTPTimeOut()), Command);
    // Set before the start, because ThreadExecuteDone ignores a sender that is not the current
    // command.
    FThreadExecute = thread;
    const TNotifyEvent done = OnDone ? OnDone : TNotifyEvent([this](TObject* Sender) { ThreadExecuteDone(Sender); });
    const bool wait = FCommandMode == zksmWait;
    const bool result = RunControlWorker(thread, done, wait);
    // RunControlWorker has already deleted a waited-for worker, so the pointer must go. Without
    // waiting, the end handler clears it.
    if (wait) FThreadExecute = nullptr;
    return result;
}

bool TZkCamera::MultiExecute(const std::string& AURL, TZkCamCommand Command, const TNotifyEvent& OnDone) {
    return StartCommand(AURL, "", Command, OnDone);
}

bool TZkCamera::MultiExecute2(const std::string& AURL, const std::string& AURL2, TZkCamCommand Command,
                              const TNotifyEvent& OnDone) {
    return StartCommand(AURL, AURL2, Command, OnDone);
}

bool TZkCamera::MultiExecuteVideoProperty(const std::string& AURL, TZkCamCommand Command) {
    return StartCommand(AURL, "", Command, [this](TObject* Sender) { ThreadDoneVideoProperty(Sender); });
}

bool TZkCamera::WaitThreadExecute() {
    // The pointer is merely compared with the list entries and not followed, so it does not matter
    // that the worker may free itself during the wait.
    TZkCamCommandThread* running = FThreadExecute;
    if (running == nullptr) return true;
    WaitWhile([this, running] {
        return std::find(FControlWorkers.begin(), FControlWorkers.end(), running) != FControlWorkers.end();
    });
    return true;
}

void TZkCamera::ThreadExecuteDone(TObject* Sender) {
    if (Destroying()) {
        if (Sender == FThreadExecute) FThreadExecute = nullptr;
        return;
    }
    if (Sender != FThreadExecute || FThreadExecute == nullptr) return;
    FResult = FThreadExecute->FTResult.load();
    // An unwaited worker is about to free itself, so its pointer is dropped once the result has
    // been read. In wait mode StartCommand does this.
    if (FCommandMode == zksmNoWait) FThreadExecute = nullptr;
    UnlockCommands();
}

void TZkCamera::ThreadDoneVideoProperty(TObject* Sender) {
    auto* thread = static_cast<TZkCamCommandThread*>(Sender);
    if (Destroying()) {
        if (Sender == FThreadExecute) FThreadExecute = nullptr;
        return;
    }
    FResult = thread->FTResult.load();
    if (FCommandMode == zksmNoWait && Sender == FThreadExecute) FThreadExecute = nullptr;
    // Released before the video properties are read back, since requests that respect the lock
    // would otherwise be refused.
    UnlockCommands();
    if (FResult) GetVideoProperty();
    // The handler gets a status, not a truth value: 0 for success, 1 for failure.
    if (OnMoved) OnMoved(this, FResult ? 0 : 1);
}

// ---------------------------------------------------------------------------------------------
// Settings writes

void TZkCamera::SetProperty(TZkCamPropertyGroup Group, const std::string& URL) {
    // A settings write respects the command lock but does not take it, so several writers may run
    // at once. FSetPropertyThread holds the latest; the worker list holds them all.
    if (AreCommandsLocked() || FDeviceType != zkdtIPCamera || IPCameraTypes().Empty() || URL.empty()) return;
    auto* writer = new TSetPropertyThread(this, URL);
    writer->CameraProperty = Group;
    FSetPropertyThread = writer;
    const bool wait = FCommandMode == zksmWait;
    RunControlWorker(
        writer, [this](TObject* Sender) { ThreadDoneSetProperty(Sender); }, wait);
    // The writer has been deleted by now. The comparison keeps the pointer if another writer was
    // set during the wait.
    if (wait && FSetPropertyThread == writer) FSetPropertyThread = nullptr;
}

void TZkCamera::ThreadDoneSetProperty(TObject* Sender) {
    auto* writer = static_cast<TSetPropertyThread*>(Sender);
    if (Destroying()) {
        if (Sender == FSetPropertyThread) FSetPropertyThread = nullptr;
        return;
    }
    // Read from the sender, not from FSetPropertyThread, so a writer that a later one has replaced
    // still reports its own outcome.
    FResult = writer->FTResult.load();
    if (FCommandMode == zksmNoWait && Sender == FSetPropertyThread) FSetPropertyThread = nullptr;
    // After a successful write the group is read again, so the stored settings follow what the
    // device made of them. Groups not named below are not read back.
    if (FResult) {
        switch (writer->CameraProperty) {
            case zkcpAll:
                if (FDeviceType == zkdtIPCamera) ReprepareCamera();
                break;
            case zkcpDateTimeParameter:
            case zkcpNetwork:
            case zkcpWirelessLan:
            case zkcpADSL:
            case zkcpMailService:
            case zkcpFtpService:
            case zkcpAlarmService:
            case zkcpDecoder:
            case zkcpPTZSettings:
            case zkcpPTZSettingsLed:
                if (TZkBaseProperty* group = FParameters->Group(writer->CameraProperty)) group->GetProperties();
                break;
            case zkcpParameters: FParameters->GetProperties(); break;
            default: break;
        }
    }
    // The write's outcome is told even while a command holds the lock: only stores (which
    // never start a writer) are kept quiet by it.
    if (OnSetProperty) OnSetProperty(this, FResult ? 0 : 1);
}

void TZkCamera::ReprepareCamera() {
    if (IZkIPCamControl* control = ZkIPCamControl()) control->GetFromCamera(this, zkcpAll);
}

TZkCamProperties TZkCamera::GetAvailableCamProperties() {
    // The parameters' own set is the base. For an IP camera the control layer adds its groups, and
    // without that layer the base is the whole answer.
    TZkCamProperties r = FParameters->GetAvailableCamProperties();
    IZkIPCamControl* control = ZkIPCamControl();
    switch (FDeviceType) {
        case zkdtIPCamera:
            if (control != nullptr)
                for (TZkCamPropertyGroup g : {zkcpImageSettings, zkcpUsers, zkcpNone})
                    r |= control->GetAvailableProperties(this, g);
            return r;
        case zkdtWebCamera: return r | WebCamColourProperties();
        case zkdtDesktop:
        case zkdtFile:
            return r | TZkCamProperties{zkcp_FlipHorizontally, zkcp_FlipVertically, zkcp_VideoResolution,
                                        zkcp_Brightness, zkcp_Contrast};
        default: return r;
    }
}

TZkCamProperties TZkCamera::GetAccessibleCamProperties() {
    // Access rights matter for IP cameras alone; for other sources whatever is available is also
    // accessible.
    if (FDeviceType != zkdtIPCamera) return GetAvailableCamProperties();
    TZkCamProperties r = FParameters->GetAccessibleCamProperties();
    if (IZkIPCamControl* control = ZkIPCamControl())
        for (TZkCamPropertyGroup g : {zkcpImageSettings, zkcpUsers, zkcpNone})
            r |= control->GetAccessibleProperties(this, g);
    return r;
}

TZkCamMethods TZkCamera::GetAvailableCammethods() {
    TZkCamMethods r = FParameters->GetAvailableCamMethods();
    IZkIPCamControl* control = ZkIPCamControl();
    switch (FDeviceType) {
        case zkdtIPCamera:
            if (control != nullptr)
                for (TZkCamPropertyGroup g : {zkcpNone, zkcpUsers, zkcpImageSettings})
                    r |= control->GetAvailableMethods(this, g);
            return r;
        case zkdtWebCamera:
            r |= TZkCamMethods{zkcm_VideoStream, zkcm_SnapShot};
            // Movement is offered for a webcam only if the device reports that it can pan or tilt.
            if (WebCamCanPanOrTilt()) r.Include(zkcm_Move);
            return r;
        default: return r | TZkCamMethods{zkcm_VideoStream, zkcm_SnapShot};
    }
}

TZkCamMethods TZkCamera::GetAccessibleCamMethods() {
    if (FDeviceType != zkdtIPCamera) return GetAvailableCammethods();
    TZkCamMethods r = FParameters->GetAccessibleCamMethods();
    if (IZkIPCamControl* control = ZkIPCamControl())
        for (TZkCamPropertyGroup g : {zkcpNone, zkcpUsers, zkcpImageSettings})
            r |= control->GetAccessibleMethods(this, g);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Users

void TZkCamera::InstallUserHooks() {
    FUsers->OnAppend = [this](TObject* Sender) { HookAppendUser(Sender); };
    FUsers->OnModify = [this](TObject* Sender) { HookModifyUser(Sender); };
    FUsers->OnRemove = [this](TObject* Sender) { HookRemoveUser(Sender); };
}

void TZkCamera::SetUsers(const TZkCamUserCollection* Value) {
    if (Value == nullptr) return;
    FUsers->Assign(Value);
    // Set again after the copy, so that the collection calls this camera's hooks whatever Assign
    // has done to them.
    InstallUserHooks();
}

namespace {
int32_t IndexOfUser(TObject* Sender) {
    // The cast gives null for a null sender or one of another type, and the index is then -1.
    auto* user = dynamic_cast<TZkCamUser*>(Sender);
    return user != nullptr ? user->Index() : -1;
}
}  // namespace

void TZkCamera::HookAppendUser(TObject* Sender) {
    IZkIPCamControl* control = ZkIPCamControl();
    if (control != nullptr && FDeviceType == zkdtIPCamera && !Destroying())
        control->ChangeUsers(this, zkcioAdd, IndexOfUser(Sender));
}

void TZkCamera::HookModifyUser(TObject* Sender) {
    IZkIPCamControl* control = ZkIPCamControl();
    if (control != nullptr && FDeviceType == zkdtIPCamera && !Destroying())
        control->ChangeUsers(this, zkcioModify, IndexOfUser(Sender));
}

void TZkCamera::HookRemoveUser(TObject* Sender) {
    IZkIPCamControl* control = ZkIPCamControl();
    // The Destroying test keeps a removal made during the camera's own teardown from being sent on
    // as a deletion of the user's account.
    if (control != nullptr && FDeviceType == zkdtIPCamera && !Destroying())
        control->ChangeUsers(this, zkcioDelete, IndexOfUser(Sender));
}

void TZkCamera::AddUser(const std::string& AUserName, const std::string& APassword, TZkUserAccess Access) {
    FUsers->BeginUpdate();
    FUsers->AddUser(AUserName, APassword, Access);
    FUsers->EndUpdate();
    // Relies on the new user being the last item. The hook is given that item, as its index is
    // what ChangeUsers receives.
    TZkCamUser* user = FUsers->Items(FUsers->Count() - 1);
    HookAppendUser(user);
    // Follows the hook, so the old values are brought level only after the addition has been
    // passed on.
    user->SyncOldValues();
}

void TZkCamera::ModifyUser(int32_t Index, const std::string& AUserName, const std::string& APassword,
                           TZkUserAccess Access) {
    // An index outside the list is ignored, and nothing is sent.
    if (Index < 0 || Index >= FUsers->Count()) return;
    TZkCamUser* user = FUsers->Items(Index);
    // The old values stay those before this call until the one change has been sent.
    user->DoSet(AUserName, APassword, Access);
    HookModifyUser(user);
    user->SyncOldValues();
}

bool TZkCamera::RefreshUsers() {
    IZkIPCamControl* control = ZkIPCamControl();
    // False both when no control layer is installed and when the read fails.
    return control != nullptr && control->GetFromCamera(this, zkcpUsers);
}

}  // namespace orbusta
