/*
 * Finds out which maker's camera answers at a host and port, what access level the credentials
 * give, and then reads the camera's settings with that maker's requests. The search first checks
 * that the host can be reached, then runs one probe thread per wanted maker in parallel and
 * collects their answers. When no maker is recognised, it tries a table of known stream URLs with
 * a limited pool of threads. Worker threads publish results through atomics and plain fields that
 * are read after they finish, while locks guard the owning pointers so that an abort can reach the
 * children. Settings are read into a copy, and the Apply methods store that copy into the camera
 * afterwards.
 */
#include "ipcam/control/MZkSearchCamThreads.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include "camera/MZkCamera.h"
#include "camera/MZkCameraUsers.h"
#include "foundation/net/MZkInetSettings.h"
#include "foundation/net/MZkInetUtils.h"
#include "ipcam/control/MZkCamReply.h"
#include "ipcam/control/MZkIPCamAPI.h"
#include "ipcam/control/vendors/MZkAxisAPI.h"
#include "ipcam/control/vendors/MZkDLinkAPI.h"
#include "ipcam/control/vendors/MZkFoscamAPI_Ver1.h"
#include "ipcam/control/vendors/MZkFoscamAPI_Ver1_2.h"
#include "ipcam/control/vendors/MZkMobotixAPI.h"
#include "ipcam/control/vendors/MZkPanasonicAPI.h"
#include "ipcam/control/vendors/MZkVendorCommon.h"
#include "ipcam/inet/MZkInet.h"
#include "platform/rtl/SysUtils.h"

namespace orbusta {

namespace {

// The search is case-sensitive. The probes pass replies that Get has already lowercased, so every
// Part written for them must be lower case too.
bool Has(const std::string& Text, const char* Part) { return Text.find(Part) != std::string::npos; }

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string Lower(std::string Text) {
    for (char& c : Text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Text;
}

// The wait steps of a thread that watches its abort flag while it waits for another.
constexpr uint32_t kWaitStepMs = 50;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Probe readers

namespace ZkProbe {
// These readers expect lowercased text, as Get returns it, and keep no state, so they can be run
// on a stored reply without a camera.
bool FoscamStatus(const std::string& Reply) { return Has(Reply, "sys_ver="); }
// Empty means the request failed or was stopped. Looking backwards from position 0 tests just the
// start of the text, so an HTML page in place of data counts as a refusal, while "<html>" further
// into the reply does not.
bool Grants(const std::string& Reply) { return !Reply.empty() && Reply.rfind("<html>", 0) != 0; }
bool FoscamProxyFront(const std::string& Reply) {
    return Has(Reply, "<title>ipcam client</title>") || Has(Reply, "<title>foscam</title>");
}
// Each test needs the one before it. A page with the title but no "resolution=" gives uaPresent;
// adding "resolution=" gives uaVisitor; adding both the direction link and "panleft" gives
// uaOperator.
TZkUserAccess PanasonicLevel(const std::string& Reply) {
    if (!Has(Reply, "<title>nphpantiltcontrol</title>") && !Has(Reply, "nphcontrolcamera")) return uaNone;
    if (!Has(Reply, "resolution=")) return uaPresent;
    if (Has(Reply, "nphcontrolcamera?direction") && Has(Reply, "panleft")) return uaOperator;
    return uaVisitor;
}
// Both words are required, since either one alone could stand on an unrelated page.
bool DLinkDevicePage(const std::string& Reply) { return Has(Reply, "product") && Has(Reply, "cameraname"); }
bool DLinkParamPage(const std::string& Reply) {
    return Has(Reply, "system.modelname") && Has(Reply, "system.serialnumber");
}
bool DLinkNamePage(const std::string& Reply) { return Has(Reply, "<cameraname>") && Has(Reply, "</cameraname>"); }
// The listing itself shows the level. A list holding "root.properties." and "root.image." but no
// "root.ptz" gives uaVisitor; without the image group it would be uaPresent. Admin is not decided
// here but by AxisAdmin, from another request.
TZkUserAccess AxisLevel(const std::string& ParamList) {
    if (!Has(ParamList, "properties.")) return uaNone;
    if (!Has(ParamList, "image.")) return uaPresent;
    return Has(ParamList, "root.ptz") ? uaOperator : uaVisitor;
}
bool AxisAdmin(const std::string& Groups) { return Has(Groups, "admin=\""); }
bool MobotixMoves(const std::string& Reply) { return Has(Reply, "moverel"); }
}  // namespace ZkProbe

// ---------------------------------------------------------------------------------------------
// Requests of the detection threads

std::string TZkDetectThread::Get(const std::string& URL) {
    // An empty string stands for every kind of failure: no control layer, a failed request or a
    // stopped thread. The reader functions turn an empty text into "not recognised", so the probes
    // need no separate error path.
    IZkIPCamControl* control = ZkIPCamControl();
    if (control == nullptr || Stopped()) return {};
    TZkCamRequest request = FOwner->MakeRequest(TZkCamRequest::rkBody, URL, FOwner->SearchHTTPTimeOut());
    // Caps the reply, because at this stage whatever device sits at the address may be answering.
    request.MaxSize = kZkCamMaxReplyBytes;
    request.Flag = &FTAbort;
    // Two signals can end a request early: the one of this thread and the one of the camera that
    // owns it.
    request.Abort = {&FAbortSignal, &FOwner->RequestAbort()};
    TZkCamResponse response;
    control->Request(request, response);
    // Stopped is asked again after the request, so a reply that arrives during an abort is
    // dropped. The text comes back lowercased, which makes it fit for matching but not for values
    // where case matters.
    return response.Success && !Stopped() ? Lower(response.Body) : std::string();
}

// Checks the kind of the reply and not its text: success alone is not enough, the answer must also
// be recognised as JPEG. It has its own timeout, separate from the one used by Get.
bool TZkDetectThread::ProbeMJPEG(const std::string& URL) {
    IZkIPCamControl* control = ZkIPCamControl();
    if (control == nullptr || Stopped()) return false;
    TZkCamRequest request = FOwner->MakeRequest(TZkCamRequest::rkProbe, URL, FOwner->MJPEGTimeOut());
    request.Flag = &FTAbort;
    request.Abort = {&FAbortSignal, &FOwner->RequestAbort()};
    TZkCamResponse response;
    control->Request(request, response);
    return response.Success && response.IsJPEG && !Stopped();
}

// ---------------------------------------------------------------------------------------------
// Maker probes

TCamThread::TCamThread(TZkCamera* ACamera, const std::string& AIP, uint16_t APort)
    : TZkDetectThread(ACamera),
      FIP(AIP),
      FPort(APort),
      FUser(ACamera->UserName()),
      FPassword(ACamera->UserPassword()) {}

// Ends without a slash, so callers append a path that begins with one.
std::string TCamThread::Base() const { return "http://" + GetHTTPHost(FIP, FPort); }

// The result is stored before the state becomes finished. Whoever sees the finished state may then
// read the result, which is the order collect in SearchCameraToIP relies on.
void TCamThread::Execute() {
    IsState.store(zktsRun);
    SetName();
    const bool positive = Probe();
    FTResult.store(positive && !Stopped());
    IsState.store(zktsFinish);
}

// Tries the first protocol generation by its status script and, if that is not recognised, the
// second by the title of its front page. Once a generation is recognised the probe is positive,
// even when the credentials open nothing beyond uaPresent.
bool TIsFoscamThread::Probe() {
    using V1 = TZkFoscamAPI_Ver1;
    // Both generations take the password before the user name, the reverse of ZkUserInfoURLAt.
    auto cgi = [&](const char* Script) { return V1::DoGetCGI(FIP, FPort, Script, false, "", FPassword, FUser); };
    if (ZkProbe::FoscamStatus(Get(cgi("get_status")))) {
        FProtocolVersion.store(zkpvVer1);
        FLevel.store(uaPresent);
        // Ordered from the lowest right to the highest, and the climb ends at the first refusal.
        // If get_camera_params answers with data but camera_control returns an HTML page, the
        // level stays uaVisitor and get_params is not requested.
        const std::pair<const char*, TZkUserAccess> steps[] = {
            {"get_camera_params", uaVisitor}, {"camera_control", uaOperator}, {"get_params", uaAdmin}};
        for (const auto& [script, level] : steps) {
            if (!ZkProbe::Grants(Get(cgi(script)))) break;
            FLevel.store(level);
        }
        return true;
    }
    // The front page is requested without a user or password in its URL, so it settles the
    // generation but says nothing about access.
    if (Stopped() || !ZkProbe::FoscamProxyFront(Get(Base() + "/"))) return false;
    using V2 = TZkFoscamAPI_Ver1_2;
    FProtocolVersion.store(zkpvVer1_2);
    FLevel.store(uaPresent);
    // Here a step counts when its reply contains the expected key, not merely when it is something
    // other than HTML. The keys are in lower case because Get lowercases the reply.
    const std::tuple<const char*, const char*, TZkUserAccess> steps[] = {{"getDevInfo", "devname", uaVisitor},
                                                                         {"getPTZSpeed", "speed", uaOperator},
                                                                         {"getIOAlarmConfig", "alarmlevel", uaAdmin}};
    for (const auto& [command, key, level] : steps) {
        if (!Has(Get(V2::DoGetCGI(FIP, FPort, command, "", FPassword, FUser)), key)) break;
        FLevel.store(level);
    }
    return true;
}

bool TIsPanasonicThread::Probe() {
    // One page gives both the recognition and the level, so a single request is enough.
    const TZkUserAccess level = ZkProbe::PanasonicLevel(
        Get(ZkUserInfoURLAt(FIP, FPort, FUser, FPassword, "nphPanTiltControl", "Mode=Disp")));
    FLevel.store(level);
    return level != uaNone;
}

// Two known device pages are tried to recognise the maker, then the level is raised step by step
// through a snapshot and two settings pages. After recognition every exit returns true; a failed
// step just leaves the level reached so far.
bool TIsDLinkThread::Probe() {
    std::string reply = Get(Base() + "/eng/admin/st_device.cgi");
    if (!ZkProbe::DLinkDevicePage(reply)) {
        reply = Stopped() ? std::string() : Get(Base() + "/cgi-bin/admin/getparam.cgi");
        if (!ZkProbe::DLinkParamPage(reply)) return false;
    }
    FLevel.store(uaPresent);
    // The model name is taken from the lowercased reply of whichever page matched, and the group
    // found selects the snapshot path.
    const int32_t group = TZkDLinkAPI::GetModelIndex(TZkDLinkAPI::GetModelName(reply));
    FModelIndex.store(group);
    // Group 0 ends the probe here: the maker is known, no snapshot is tried and the level stays
    // uaPresent.
    if (group == 0) return true;
    const std::string snapshot = TZkDLinkAPI::SnapshotPath(group);
    // The URL builder takes path and query apart. "a.cgi?x=1" becomes "a.cgi" and "x=1"; without a
    // question mark, substr with npos keeps the whole path and the query is empty.
    const size_t q = snapshot.find('?');
    const std::string shot = Get(ZkUserInfoURLAt(FIP, FPort, FUser, FPassword, snapshot.substr(0, q),
                                                 q == std::string::npos ? std::string() : snapshot.substr(q + 1)));
    // Stricter than Grants: "<html>" anywhere in the body, not just at its start, means the
    // snapshot was refused.
    if (shot.empty() || Has(shot, "<html>")) return true;
    FLevel.store(uaVisitor);
    if (!ZkProbe::DLinkNamePage(Get(Base() + "/eng/admin/adv_lan.cgi"))) return true;
    FLevel.store(uaOperator);
    if (ZkProbe::DLinkNamePage(Get(Base() + "/eng/admin/tools_admin.cgi"))) FLevel.store(uaAdmin);
    return true;
}

bool TIsAxisThread::Probe() {
    std::string list = Get(ZkUserInfoURLAt(FIP, FPort, FUser, FPassword, "axis-cgi/view/param.cgi", "action=list"));
    // The second parameter script is tried when the first gives no usable list, be it refused,
    // absent or empty.
    if (!Has(list, "properties.") && !Stopped())
        list = Get(ZkUserInfoURLAt(FIP, FPort, FUser, FPassword, "axis-cgi/param.cgi", "action=list"));
    const TZkUserAccess level = ZkProbe::AxisLevel(list);
    if (level == uaNone) return false;
    FLevel.store(level);
    // The password group is requested only after PTZ entries have raised the level to uaOperator,
    // so a camera listing none stays at uaVisitor or below.
    if (level == uaOperator &&
        ZkProbe::AxisAdmin(Get(ZkUserInfoURLAt(FIP, FPort, FUser, FPassword, "axis-cgi/pwdgrp.cgi", "action=get"))))
        FLevel.store(uaAdmin);
    return true;
}

// A reply to the click script proves both the maker and the right to move. Failing that, a JPEG
// from the stream address proves the maker alone, so the level is uaPresent.
bool TIsMobotixThread::Probe() {
    if (ZkProbe::MobotixMoves(Get(ZkUserInfoURLAt(FIP, FPort, FUser, FPassword, "control/click.cgi", "list")))) {
        FLevel.store(uaOperator);
        return true;
    }
    if (Stopped() || !ProbeMJPEG(ZkUserInfoURLAt(FIP, FPort, FUser, FPassword, "cgi-bin/faststream.jpg", "")))
        return false;
    FLevel.store(uaPresent);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Table probes

TZkCamURLSettings ZkDetectURLSettings(TZkCamera& Camera) {
    TZkCamURLSettings settings = ZkCamURLSettingsOf(Camera);
    // The templates are filled from the host and ports detection is given, not from a URL.
    settings.CameraHost = Camera.CameraHost();
    settings.CameraPort = Camera.CameraPort();
    settings.RTSPPort = Camera.RTSPPort();
    settings.CameraChannel = Camera.CameraChannel();
    return settings;
}

// URL holds the table row's template at first; Execute replaces it with the finished address.
TIsCamDeviceThread::TIsCamDeviceThread(TZkCamera* ACamera, const TZkCamURLSettings& Settings, const TZkCamFormat& Row)
    : TZkDetectThread(ACamera), URL(Row.URL), Models(Row.Model), Devices(Row.Device), FSettings(Settings) {}

void TIsCamDeviceThread::Execute() {
    IsState.store(zktsRun);
    SetName();
    // The finished address is kept in the field because the table search copies it from here when
    // this thread succeeds.
    URL = PrepareURL(FSettings, URL);
    // The lowercased copy serves only to tell the scheme; the request uses the URL in its own
    // case, since paths and credentials can depend on it.
    const std::string lower = Lower(URL);
    bool found = false;
    if (Has(lower, "http://")) {
        found = ProbeMJPEG(URL);
    } else if (Has(lower, "rtsp://") && !Stopped()) {
        // The credentials and RTSP port come from the settings taken when the search was created,
        // not from the camera's present values.
        found = MZkInet::CheckRTSP_URL(FOwner->Agent(), URL, FSettings.UserName, FSettings.UserPassword,
                                       FOwner->SearchRTSPTimeOut(), FSettings.RTSPPort, &FTAbort);
    }
    FTResult.store(found && !Stopped());
    IsState.store(zktsFinish);
}

TIsCamDevicesThread::TIsCamDevicesThread(TZkCamera* ACamera, TZkCameraTypes ATypes, TZkVideoFormat AVideoFormat,
                                         const TZkCamURLSettings& Settings)
    : TZkDetectThread(ACamera), CameraTypes(ATypes), VideoFormat(AVideoFormat), FSettings(Settings) {}

// The own flag is raised before the slots are visited. A thread placed in a slot just after this
// pass is still cut short, because Execute's closing loop sees Stopped and aborts what remains.
void TIsCamDevicesThread::Abort() {
    TZkDetectThread::Abort();
    TZkGuard lock(FSlotsLock);
    for (auto& slot : FSlots)
        if (slot) slot->Abort();
}

// Walks the URL table with at most pool threads at a time and stops starting new ones at the first
// hit. The first thread collected as positive wins, which need not be the earliest row of the
// table.
void TIsCamDevicesThread::Execute() {
    IsState.store(zktsRun);
    SetName();
    // The smaller of the two limits applies, but never less than one: limits of 8 and 4 give 4,
    // and a limit of 0 gives 1. A pool of 0 would also break the modulo used to pick a slot.
    const size_t pool = size_t(
        std::max<int32_t>(1, std::min<int32_t>(FOwner->MaxCameraSearchThreadCount(), glZkInetMaxConnect.load())));
    {
        // Resized under the lock because Abort may be going through the slots from another thread.
        TZkGuard lock(FSlotsLock);
        FSlots.resize(pool);
    }
    const bool mjpeg = VideoFormat == zkvfMJPEG;
    const TZkCamFormat* table = mjpeg ? CamAnyMJPEG : CamAnyH264;
    const int32_t rows = mjpeg ? kCamAnyMJPEGCount : kCamAnyH264Count;
    bool found = false;
    // Takes a finished slot's thread: its result when positive, then frees it.
    auto take = [&](size_t Slot) {
        // The slot must hold a thread. Ownership moves out under the lock, while joining and
        // destroying happen outside it, so Abort is not held up and cannot meet a thread being
        // destroyed.
        std::unique_ptr<TIsCamDeviceThread> done;
        {
            TZkGuard lock(FSlotsLock);
            done = std::move(FSlots[Slot]);
        }
        done->WaitFor();
        if (done->FTResult.load() && !found) {
            // Copied before done goes out of scope and takes its strings with it. Later hits are
            // ignored, so the three fields describe the same row.
            URL = done->URL, Models = done->Models, Devices = done->Devices;
            found = true;
        }
    };
    for (int32_t row = 0; row < rows && !found && !Stopped(); ++row) {
        // With zkctUnknown among the wanted types no row is skipped.
        if (!ZkCamFormatApplies(table[row], CameraTypes) && !CameraTypes.Contains(zkctUnknown)) continue;
        // A free slot, or the first thread to finish (every slot watched in turn).
        for (int round = 0; !Stopped(); ++round) {
            // The value pool means that no slot is free, since valid indexes end at pool - 1.
            size_t free = pool;
            {
                TZkGuard lock(FSlotsLock);
                for (size_t i = 0; i < pool && free == pool; ++i)
                    if (!FSlots[i]) free = i;
            }
            if (free < pool) {
                auto thread = std::make_unique<TIsCamDeviceThread>(FOwner, FSettings, table[row]);
                // The plain pointer is kept because the owning one moves into the slot before the
                // start; that order lets Abort reach the thread from its first moment.
                TIsCamDeviceThread* started = thread.get();
                {
                    TZkGuard lock(FSlotsLock);
                    FSlots[free] = std::move(thread);
                }
                StartThread(started);
                break;
            }
            // Not null here, as no slot was free. The pointer stays valid after the lock is
            // released because only this thread empties slots.
            TIsCamDeviceThread* watched;
            // With a pool of 4, rounds 0 to 3 watch slots 0 to 3 for up to 50 ms each, and round 4
            // returns to slot 0. A finished thread therefore waits about 200 ms at most to be
            // noticed.
            const size_t slot = size_t(round) % pool;
            {
                TZkGuard lock(FSlotsLock);
                watched = FSlots[slot].get();
            }
            // Taking the thread empties its slot, so the next round finds it free and starts the
            // current row there.
            if (watched->WaitEnd(kWaitStepMs)) take(slot);
            if (found) break;
        }
    }
    // The rest: cut short once a URL is found, otherwise each may still find one.
    for (size_t i = 0; i < pool; ++i) {
        TIsCamDeviceThread* t;
        {
            TZkGuard lock(FSlotsLock);
            t = FSlots[i].get();
        }
        if (t == nullptr) continue;
        if (found || Stopped()) t->Abort();
        // Waits without the lock, so an abort can still get through to this thread. If an earlier
        // slot proves positive in take, the ones after it are aborted on their turn.
        t->WaitFor();
        take(i);
    }
    FTResult.store(found && !Stopped());
    IsState.store(zktsFinish);
}

// ---------------------------------------------------------------------------------------------
// The search

TSearchCameraThread::TSearchCameraThread(TZkCamera* ACamera, TZkCameraTypes ATypes, TZkProtocolVersion AVersion,
                                         TZkVideoFormat AVideoFormat)
    : TZkDetectThread(ACamera),
      CameraTypes(ATypes),
      VideoFormat(AVideoFormat),
      ProtocolVersion(AVersion),
      FHost(ACamera->CameraHost()),
      FPort(ACamera->CameraPort()),
      FAgent(ACamera->Agent()),
      FUser(ACamera->UserName()),
      FPassword(ACamera->UserPassword()),
      FPreset(ACamera->SearchHTTPTimeOut()),
      FSettings(ZkDetectURLSettings(*ACamera)) {}

// Joined here, while the fields the running thread uses still exist; a base class destructor would
// run after they are gone.
TSearchCameraThread::~TSearchCameraThread() { StopAndJoin(); }

// The flag is raised before the lock is taken, and probes are made under that same lock with a
// check of Stopped. So a probe either sees the flag and is not made, or is already in its field
// and is aborted here.
void TSearchCameraThread::Abort() {
    TZkDetectThread::Abort();
    TZkGuard lock(FProbesLock);
    if (FFoscam) FFoscam->Abort();
    if (FPanasonic) FPanasonic->Abort();
    if (FDLink) FDLink->Abort();
    if (FAxis) FAxis->Abort();
    if (FMobotix) FMobotix->Abort();
    if (FTable) FTable->Abort();
}

// Waits for a child thread and frees it. The wait runs without the lock, or Abort could not reach
// the child; the pointer is moved out under the lock, and the thread is destroyed after the lock
// is released. An empty field is simply skipped.
template <class T>
void TSearchCameraThread::Join(std::unique_ptr<T> TSearchCameraThread::*Field) {
    T* t;
    {
        TZkGuard lock(FProbesLock);
        t = (this->*Field).get();
    }
    if (t == nullptr) return;
    if (Stopped()) t->Abort();
    t->WaitFor();
    std::unique_ptr<T> gone;
    {
        TZkGuard lock(FProbesLock);
        gone = std::move(this->*Field);
    }
}

TZkCameraTypes TSearchCameraThread::SearchCameraToIP(const std::string& Host, uint16_t Port) {
    // Clears the level first, so one from an earlier detection does not survive a search that
    // finds nothing.
    FOwner->DoSetUserAccess(uaNone);
    // The search's abort flag ends the reachability check at once, not after its receive wait.
    if (Host.empty() || !MZkInet::CheckConnect(FAgent, "http://" + GetHTTPHost(Host, Port) + "/", FUser, FPassword,
                                               FPreset, Port != 0 ? Port : 80, &FTAbort))
        return {};
    // An empty wish means every maker, not none.
    TZkCameraTypes types = CameraTypes.Empty() ? TZkCameraTypes::All() : CameraTypes;
    std::vector<TCamThread*> probes;
    // Made and held under the lock (Abort reads the fields), started once all are held.
    auto make = [&](auto& Field, TZkCameraType Maker) ZK_REQUIRES(FProbesLock) {
        using T = typename std::remove_reference_t<decltype(Field)>::element_type;
        // A maker that is not wanted leaves its field null, which Abort, collect and Join all
        // allow for.
        if (!types.Contains(Maker) || Stopped()) return;
        Field = std::make_unique<T>(FOwner, Host, Port);
        probes.push_back(Field.get());
    };
    {
        TZkGuard lock(FProbesLock);
        make(FFoscam, zkctFoscam);
        make(FPanasonic, zkctPanasonic);
        make(FDLink, zkctDLink);
        make(FAxis, zkctAxis);
        make(FMobotix, zkctMobotix);
    }
    for (TCamThread* p : probes) StartThread(p);
    // Until every probe finished or the search is aborted (then each probe is cut short).
    for (TCamThread* p : probes) {
        // The probes run side by side, so waiting for them in turn takes about as long as the
        // slowest, not the sum. The short steps let the loop notice an abort between them.
        while (!p->WaitEnd(kWaitStepMs))
            if (Stopped()) {
                Abort();
                break;
            }
    }
    TZkCameraTypes found;
    bool first = true;
    // Every positive maker is recorded, but the level comes from the first one in calling order.
    // If Panasonic and Axis both answer, both are in found and Level is Panasonic's.
    auto collect = [&](TCamThread* Probe, TZkCameraType Maker) {
        if (Probe == nullptr || !Probe->IsFinished() || !Probe->FTResult.load()) return;
        found.Include(Maker);
        if (first) {
            Level = Probe->FLevel.load();
            first = false;
        }
    };
    {
        TZkGuard lock(FProbesLock);
        collect(FFoscam.get(), zkctFoscam);
        // The version handed to the constructor is replaced either way: by the probe's finding or,
        // without a positive Foscam probe, by zkpvVer1.
        if (FFoscam && FFoscam->FTResult.load()) ProtocolVersion = FFoscam->GetProtocolVersion();
        else ProtocolVersion = zkpvVer1;
        collect(FPanasonic.get(), zkctPanasonic);
        collect(FDLink.get(), zkctDLink);
        // Must be read before the joins below, which destroy the probes.
        if (FDLink) FDLinkModelIndex = FDLink->FModelIndex.load();
        collect(FAxis.get(), zkctAxis);
        collect(FMobotix.get(), zkctMobotix);
    }
    Join(&TSearchCameraThread::FFoscam);
    Join(&TSearchCameraThread::FPanasonic);
    Join(&TSearchCameraThread::FDLink);
    Join(&TSearchCameraThread::FAxis);
    Join(&TSearchCameraThread::FMobotix);
    // The table is the slow fallback, used when no maker probe was positive. It receives the
    // effective types, so an empty wish has already become all of them.
    if (found.Empty() && !Stopped()) {
        TIsCamDevicesThread* table;
        {
            TZkGuard lock(FProbesLock);
            FTable = std::make_unique<TIsCamDevicesThread>(FOwner, types, VideoFormat, FSettings);
            table = FTable.get();
        }
        StartThread(table);
        table->WaitFor();  // an abort of the search reaches it
        if (table->FTResult.load()) {
            // Copied out before Join frees the table thread. From here on a non-empty TableURL
            // marks a result that came from the table.
            TableURL = table->URL;
            TableModels = table->Models;
            found = table->Devices;
        }
        Join(&TSearchCameraThread::FTable);
    }
    return found;
}

void TSearchCameraThread::Execute() {
    IsState.store(zktsRun);
    SetName();
    FoundTypes = SearchCameraToIP(FHost, FPort);
    // A table row plays its URL itself: no preparation.
    if (!FoundTypes.Empty() && TableURL.empty() && !Stopped()) {
        // Detection's own stores (atomic): the vendor reads of the preparation dispatch on them.
        FOwner->DoSetIPCameraTypes(FoundTypes);
        FOwner->DoSetProtocolVersion(ProtocolVersion);
        FOwner->DoSetUserAccess(Level);
        // Any other maker gets 0, so an index from an earlier D-Link detection does not linger.
        FOwner->DoSetDLinkModelIndex(FoundTypes.Contains(zkctDLink) ? FDLinkModelIndex : 0);
        // Kept apart from the thread's result: a camera that was recognised counts as found even
        // when reading its settings failed.
        Prepared = Prepare();
    }
    FTResult.store((!FoundTypes.Empty() || !TableURL.empty()) && !Stopped());
    IsState.store(zktsFinish);
}

namespace {

// Reads every settings group of the camera's maker (FoundTypes) into Into, which starts as a
// copy of the camera's values; Stopped cuts it short. Whether every read succeeded.
bool PrepareCamera(TZkCamera* camera, TZkCameraTypes FoundTypes, TZkProtocolVersion ProtocolVersion,
                   TZkCamReadResult& into, const std::function<bool()>& Stopped) {
    // Without any access level no request is worth sending, and the copy is not even filled.
    if (camera->UserAccess() == uaNone || Stopped()) return false;
    ZkCopyFromCamera(camera, into);
    std::string axisScript;
    // Each read with a flag of its own: a read lowers its flag, never the thread's abort.
    auto read = [&](TZkCamPropertyGroup Group) {
        return !Stopped() && TZkIPCameraAPI::ReadFromCamera(camera, Group, into);
    };
    // For vendor reads that are called directly instead of being chosen by a property group.
    auto read2 = [&](TZkCamAPIGetFunction Function) {
        std::atomic<bool> flag{false};
        return !Stopped() && Function(camera, into, flag);
    };
    // Gives the image values constants in place of what the copy held. A negative Brightness keeps
    // the present one: fixed(zkDefault, 8, false) sets brightness 8 and leaves contrast,
    // saturation, sharpness and hue alone.
    auto fixed = [&](TZkVideoResolution Resolution, int32_t Brightness, bool Colours) {
        TZkCamImageValues& image = into.Image;
        image.VideoResolution = Resolution;
        image.Quality = qtStandard;
        image.FocusType = zkcfFocusAuto;
        image.FocusDistance = 1;
        image.VideoMode = vm50HZ;
        image.Flip = 0;
        if (Brightness >= 0) image.Brightness = Brightness;
        if (Colours) image.Contrast = 4, image.Saturation = 50, image.Sharpness = 50, image.Hue = 50;
    };
    bool ok = true;
    // With several makers found, just the first matching branch runs. The order equals that of the
    // probes in SearchCameraToIP, so the settings are read from the same maker whose level was
    // taken.
    if (FoundTypes.Contains(zkctFoscam)) {
        if (ProtocolVersion == zkpvVer1) {
            using V1 = TZkFoscamAPI_Ver1;
            ok = read(zkcpImageSettings);
            std::string body, error;
            std::atomic<bool> flag{false};
            // One get_params reply carries most of the groups, so it is fetched once and handed to
            // all the parsers in turn.
            if (!Stopped() &&
                ZkCamFetchReply(camera, V1::GetCGI(camera, "get_params"), "get_params", &flag, false, body, error)) {
                ok = ZkVendorParse(body, "get_params", TZkCamReply::rfKeyValue, into,
                                   [](TZkCamReply& R, TZkCamReadResult& To) {
                                       V1::ParseCameraParameters(R, To);
                                       V1::ParseUsers(R, To);
                                       V1::ParseNetwork(R, To);
                                       V1::ParseDateTime(R, To);
                                       V1::ParseWirelessLan(R, To);
                                       V1::ParseADSL(R, To);
                                       V1::ParseMailService(R, To);
                                       V1::ParseFtpService(R, To);
                                       V1::ParseAlarmService(R, To);
                                       V1::ParseDecoder(R, To);
                                       R.RequireSomeKey();
                                   }) &&
                     ok;
            } else {
                ok = false;
            }
            // The read stands before "&& ok" on purpose: the other way round, one failure would
            // skip the remaining reads.
            ok = read(zkcpPTZSettings) && ok;
        } else {
            using V2 = TZkFoscamAPI_Ver1_2;
            ok = read(zkcpParameters);
            ok = read2(V2::GetDecoderAndVideoResolution) && ok;
            ok = read(zkcpImageSettings) && ok;
            // No read in this branch covers ADSL, so it is set to off instead of keeping the
            // values copied from the camera.
            into.Parameters->ADSL().Init(false, "", "");
            for (TZkCamPropertyGroup g :
                 {zkcpUsers, zkcpNetwork, zkcpDateTimeParameter, zkcpWirelessLan, zkcpFtpService, zkcpMailService,
                  zkcpAlarmService, zkcpPTZSettingsLed, zkcpPTZSettings})
                ok = read(g) && ok;
        }
    } else if (FoundTypes.Contains(zkctPanasonic)) {
        ok = read(zkcpImageSettings);
        // The copy starts with the camera's present settings, perhaps of another device. Values
        // that are not read for this maker are therefore emptied or set to constants.
        into.Parameters->SetID("");
        into.Parameters->SetVersion("");
        into.Parameters->SetAliasFromAPI("Panasonic Camera");
        into.Parameters->WirelessLan().Clear();
        fixed(zk640_480, -1, true);
        into.Users->Clear();
    } else if (FoundTypes.Contains(zkctDLink)) {
        ok = read(zkcpParameters);
        into.Parameters->WirelessLan().Clear();
        fixed(zk640_480, 8, true);
        into.Users->Clear();
    } else if (FoundTypes.Contains(zkctAxis)) {
        using A = TZkAxisAPI;
        axisScript = "param";
        // Set on the camera itself, not in the copy, so the script name stays even when the
        // preparation fails later.
        camera->DoSetAxisParamScriptName(axisScript);
        std::atomic<bool> flag{false};
        std::string body, error;
        ZkCamFetchReply(camera, A::URL(camera, "param", "action=list"), "param", &flag, false, body, error);
        // The text decides, not the result of the fetch: without "properties" the other script is
        // tried. The body is lowercased here because this fetch does not go through Get.
        if (Lower(body).find("properties") == std::string::npos && !Stopped()) {
            axisScript = "view/param";
            camera->DoSetAxisParamScriptName(axisScript);
            ZkCamFetchReply(camera, A::URL(camera, "view/param", "action=list"), "view/param", &flag, false, body,
                            error);
        }
        // Parses the body of whichever script was asked last. The parsers use the names in their
        // original case, such as "Network.UPnP.Enabled", so the body itself was left unchanged.
        ok = ZkVendorParse(body, axisScript, TZkCamReply::rfKeyValue, into, [](TZkCamReply& R, TZkCamReadResult& To) {
            A::ParseCameraParameters(R, To);
            A::ParseNetwork(R, To);
            A::ParseDateTime(R, To);
            A::ParseMailService(R, To);
            A::ParseFtpService(R, To);
            A::ParsePTZSettings(R, To);
            To.Parameters->WirelessLan().Clear();
            To.Parameters->ADSL().Init(false, "", "");
            To.Parameters->DoSetUPnPtoMapPort(R.Bool("Network.UPnP.Enabled"));
            R.RequireSomeKey();
        });
        fixed(zkDefault, 8, false);
        if (!Stopped()) ok = read(zkcpUsers) && ok;
    } else if (FoundTypes.Contains(zkctMobotix)) {
        ok = read(zkcpImageSettings);
        fixed(zkDefault, -1, false);
    }
    // An abort makes the preparation fail even when every read so far succeeded. If no branch
    // matched, the result is true and the copy is unchanged.
    return ok && !Stopped();
}

}  // namespace

// Starts from a fresh result object and passes Stopped along, so an abort of the search also ends
// the reading between two requests.
bool TSearchCameraThread::Prepare() {
    PreparedValues = std::make_unique<TZkCamReadResult>();
    return PrepareCamera(FOwner, FoundTypes, ProtocolVersion, *PreparedValues, [this] { return Stopped(); });
}

TPrepareThread::TPrepareThread(TZkCamera* ACamera, TZkCameraTypes ATypes, TZkProtocolVersion AVersion)
    : TZkDetectThread(ACamera), CameraTypes(ATypes), ProtocolVersion(AVersion) {}

// Reads the settings for makers and a version that are already known, without probing. Here the
// result means that the whole preparation succeeded, whereas for the search it means that a camera
// was found.
void TPrepareThread::Execute() {
    IsState.store(zktsRun);
    SetName();
    PreparedValues = std::make_unique<TZkCamReadResult>();
    const bool ok = PrepareCamera(FOwner, CameraTypes, ProtocolVersion, *PreparedValues, [this] { return Stopped(); });
    FTResult.store(ok && !Stopped());
    IsState.store(zktsFinish);
}

void TPrepareThread::Apply() {
    // Only a whole preparation is stored: a failed read leaves the settings as they were.
    if (FTResult.load() && PreparedValues) PreparedValues->StoreInto(*FOwner, zkcpAll);
}

void TSearchCameraThread::Apply() {
    TZkCamera& camera = *FOwner;
    // A table hit is a complete address, so the URL is stored and host and port are emptied. The
    // row's model text becomes the alias, and no prepared values exist to store.
    if (!TableURL.empty()) {
        camera.DoSetIPCameraTypes(FoundTypes);
        camera.SetURL(TableURL);
        camera.Parameters().SetAliasFromAPI(TableModels);
        camera.SetCameraHost("");
        camera.SetCameraPort(0);
        return;
    }
    if (PreparedValues && !FoundTypes.Empty()) PreparedValues->StoreInto(camera, zkcpAll);
}

}  // namespace orbusta
