/*
 * Holds a camera's settings as a tree of groups under one root and carries changes to the camera.
 * A setter stores its value and then applies its group; nested items and collections pass that
 * apply upwards until a group finds the camera through its parent and sends the URLs the vendor
 * control returns. Setters that compare first send nothing for an unchanged value but still report
 * success, so the caller gets an answer. The Init and DoSet methods only store, which is how
 * copies and values read from the camera get in. A read gathers its values in a detached tree and
 * puts them into the camera's own under the command lock.
 */
#include "camera/MZkCameraParameters.h"

#include <cmath>
#include <ctime>

#include "camera/MZkCamera.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/SysUtils.h"

namespace orbusta {

namespace {

// Days from the platform's date origin (1899-12-30) to 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;
// 64 bits wide because day counts are multiplied by it: 45000 days are 3888000000 seconds, more
// than a signed 32-bit integer holds.
constexpr int64_t kSecondsPerDay = 86400;
// The group's write URLs a vendor may hand out for one apply; more is a vendor fault.
constexpr int32_t kMaxWriteURLs = 64;
// The unchanged test of the clock setter: within half a second of the running clock.
constexpr double kNowTolerance = 0.5 / kSecondsPerDay;

// Null both for a null source and for an object of another class. The Assign methods then hand the
// source on to TPersistent::Assign.
template <class T>
const T* SameClass(const TPersistent* Source) {
    return dynamic_cast<const T*>(Source);
}

}  // namespace

// Local time as days since the date origin, with the time of day as the fraction. At Unix second 0
// in a zone one hour east the result is 25569 + 3600 / 86400, about 25569.0417.
TDateTime ZkNowDateTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    const time_t seconds = ts.tv_sec;
    localtime_r(&seconds, &local);
    // tm_gmtoff is the number of seconds east of UTC valid at this very moment, so daylight saving
    // time is already included.
    const double offset = static_cast<double>(local.tm_gmtoff);
    return kUnixEpochDays + (static_cast<double>(ts.tv_sec) + offset + ts.tv_nsec / 1e9) / kSecondsPerDay;
}

// ---------------------------------------------------------------------------------------------
// TZkBaseProperty

TZkCamera* TZkBaseProperty::GetCamera() const {
    // The root's parent is the camera and a group's parent is the root, so two steps cover the
    // tree. A root without a parent, as in TZkCamReadResult, gives null, and then applying its
    // groups reaches no camera.
    if (auto* camera = dynamic_cast<TZkCamera*>(Parent)) return camera;
    if (auto* root = dynamic_cast<TZkCameraParameters*>(Parent)) return root->GetCamera();
    return nullptr;
}

// Reports the end of an apply to the camera. Without a camera there is nobody to tell and the call
// does nothing.
void TZkBaseProperty::EndApply(bool Success) const {
    if (TZkCamera* camera = GetCamera()) camera->EndApplyProperties(Success);
}

bool TZkBaseProperty::ApplyProperties() { return DoApplyProperties(GetIPCamPropertyGroup()); }

bool TZkBaseProperty::GetProperties() { return DoGetProperties(GetIPCamPropertyGroup()); }

// Sends a whole group, not a single value: the vendor control builds the URLs from what the tree
// holds now, so setters must store before they apply. True means that at least one URL was handed
// over, not that the camera accepted it.
bool TZkBaseProperty::DoApplyProperties(TZkCamPropertyGroup Group) {
    TZkCamera* camera = GetCamera();
    if (camera == nullptr) return false;
    bool handed = false;
    if (camera->Parameters().DeviceType() == zkdtIPCamera) {
        // A write refused while a command holds the lock is dropped without an event; so is
        // one to a camera whose maker is not known yet (it has nobody to send to).
        if (camera->AreCommandsLocked() || camera->IPCameraTypes().Empty()) return false;
        if (IZkIPCamControl* control = ZkIPCamControl()) {
            for (int32_t i = 0; i < kMaxWriteURLs; ++i) {
                // The control is asked for URL 0, 1, 2 and so on until it returns an empty one, so
                // a group may need several requests. The upper bound ends the loop for a control
                // that never returns an empty string.
                const std::string url = control->SetToCameraURL(camera, Group, i);
                if (url.empty()) break;
                camera->Parameters().Update(url, Group);
                handed = true;
            }
        }
    }
    // Reached with nothing handed over when the device is no IP camera, no control is present or
    // the first URL is empty. The failure is reported here because no request will run that could
    // report it.
    if (!handed) camera->EndApplyProperties(false);
    return handed;
}

// Unlike an apply, a refused read raises no event; the caller has only the result to go by.
bool TZkBaseProperty::DoGetProperties(TZkCamPropertyGroup Group) {
    TZkCamera* camera = GetCamera();
    IZkIPCamControl* control = ZkIPCamControl();
    if (camera == nullptr || control == nullptr || camera->DeviceType() != zkdtIPCamera) return false;
    return control->GetFromCamera(camera, Group);
}

// The four queries from here on follow one pattern: without a camera, without a control or for
// another device type the answer is an empty set. The control is asked for this object's own group
// only; TZkCameraParameters joins the answers of all groups.
TZkCamProperties TZkBaseProperty::GetAvailableCamProperties() {
    TZkCamera* camera = GetCamera();
    IZkIPCamControl* control = ZkIPCamControl();
    if (camera == nullptr || control == nullptr || camera->DeviceType() != zkdtIPCamera) return {};
    return control->GetAvailableProperties(camera, GetIPCamPropertyGroup());
}

TZkCamProperties TZkBaseProperty::GetAccessibleCamProperties() {
    TZkCamera* camera = GetCamera();
    IZkIPCamControl* control = ZkIPCamControl();
    if (camera == nullptr || control == nullptr || camera->DeviceType() != zkdtIPCamera) return {};
    return control->GetAccessibleProperties(camera, GetIPCamPropertyGroup());
}

TZkCamMethods TZkBaseProperty::GetAvailableCamMethods() {
    TZkCamera* camera = GetCamera();
    IZkIPCamControl* control = ZkIPCamControl();
    if (camera == nullptr || control == nullptr || camera->DeviceType() != zkdtIPCamera) return {};
    return control->GetAvailableMethods(camera, GetIPCamPropertyGroup());
}

TZkCamMethods TZkBaseProperty::GetAccessibleCamMethods() {
    TZkCamera* camera = GetCamera();
    IZkIPCamControl* control = ZkIPCamControl();
    if (camera == nullptr || control == nullptr || camera->DeviceType() != zkdtIPCamera) return {};
    return control->GetAccessibleMethods(camera, GetIPCamPropertyGroup());
}

bool TZkBaseProperty::CallMethodRes(TZkCamMethod Method, std::string& Result, const std::string& Param) {
    // Cleared before the checks, so a refused call cannot leave the caller with text from an
    // earlier one.
    Result.clear();
    TZkCamera* camera = GetCamera();
    IZkIPCamControl* control = ZkIPCamControl();
    if (camera == nullptr || control == nullptr || camera->DeviceType() != zkdtIPCamera) return false;
    return control->CallMethod(camera, Method, Param, Result);
}

bool TZkBaseProperty::CallMethod(TZkCamMethod Method, const std::string& Param) {
    std::string ignored;
    return CallMethodRes(Method, ignored, Param);
}

// An item does not know its group; it goes through the collection that owns it. An item without a
// collection, or in one of another kind, applies nothing.
void TZkBaseItem::ApplyProperties() {
    if (auto* items = dynamic_cast<TZkSettingsCollection*>(Collection())) items->ApplyProperties();
}

void TZkBaseItem::EndApplyProperties(bool Success) {
    if (auto* items = dynamic_cast<TZkSettingsCollection*>(Collection())) items->EndApplyProperties(Success);
}

// Replaces the old contents. Line i belongs to item i, so a position chosen in the list can be
// used as an item index.
void TZkSettingsCollection::AssignToStrings(TStringList& Dest) const {
    Dest.Clear();
    for (int i = 0; i < Count(); ++i) Dest.Add(DisplayName(i));
}

// ---------------------------------------------------------------------------------------------
// Network

void TZkCamNetworkProperties::Assign(const TPersistent* Source) {
    if (auto* o = SameClass<TZkCamNetworkProperties>(Source)) {
        // Goes through Init and not through the setters, so copying sends nothing and raises no
        // event. SetNetwork does the apply after the copy.
        Init(o->FDynamicIP, o->FIPAddr, o->FSubnetMask, o->FGateway, o->FDNSServer, o->FHttpPort);
        return;
    }
    TPersistent::Assign(Source);
}

// Stores the values as given. The link between an empty address and dynamic addressing is made in
// the setters only, so the caller must pass a consistent pair.
void TZkCamNetworkProperties::Init(bool ADynamicIP, const std::string& AIPAddr, const std::string& ASubnetMask,
                                   const std::string& AGateway, const std::string& ADNSServer,
                                   const std::string& AHttpPort) {
    FDynamicIP = ADynamicIP;
    FIPAddr = AIPAddr;
    FSubnetMask = ASubnetMask;
    FGateway = AGateway;
    FDNSServer = ADNSServer;
    FHttpPort = AHttpPort;
}

void TZkCamNetworkProperties::SetDynamicIP(bool Value) {
    // Nothing is sent for an unchanged value, but success is still reported so that a caller
    // waiting for the end of the apply gets it.
    if (FDynamicIP == Value) {
        EndApply(true);
        return;
    }
    FDynamicIP = Value;
    // A fixed address needs a value, so an empty one gets a default before the group is sent. An
    // address already stored is kept.
    if (!Value && FIPAddr.empty()) FIPAddr = "192.168.0.1";
    ApplyProperties();
}

void TZkCamNetworkProperties::SetIPAddr(const std::string& Value) {
    if (FIPAddr == Value) {
        EndApply(true);
        return;
    }
    FIPAddr = Value;
    // The address decides the mode: an empty string switches to dynamic addressing, any other text
    // switches it off. Both fields change before the single apply, so the camera does not get them
    // in contradiction.
    FDynamicIP = Value.empty();
    ApplyProperties();
}

// ---------------------------------------------------------------------------------------------
// Date and time

TZkDateTimeParameter::TZkDateTimeParameter(TPersistent* AParent) : TZkBaseProperty(AParent) {
    // FNowCamera and FNowCurr form a pair: the camera's clock and the local clock at the same
    // instant. Now() uses only their difference, so whoever changes one must set the other with
    // it.
    FNowCamera = kUnixEpochDays;
    FNowCurr = ZkNowDateTime();
    FSec1970 = ConvertDateTimeToSec(FNowCamera);
}

void TZkDateTimeParameter::Assign(const TPersistent* Source) {
    if (auto* o = SameClass<TZkDateTimeParameter>(Source)) {
        FSec1970 = o->FSec1970;
        FSyncWithPC = o->FSyncWithPC;
        FNowCamera = o->FNowCamera;
        FNowCurr = o->FNowCurr;
        FTimeZone = o->FTimeZone;
        FNTPEnabled = o->FNTPEnabled;
        FNTPServer = o->FNTPServer;
        return;
    }
    TPersistent::Assign(Source);
}

uint32_t TZkDateTimeParameter::ConvertDateTimeToSec(TDateTime Value) {
    const double days = std::floor(Value);
    // The tiny addend makes up for rounding: near day 45000 a double resolves about 6e-7 seconds,
    // so a full second may arrive slightly too small and floor would lose it. The limit of 86399
    // on the next line keeps the addend from running into the next day.
    const int64_t secondsOfDay = static_cast<int64_t>(std::floor((Value - days) * kSecondsPerDay + 1e-6));
    // For the value 1.5 this is 1 * 86400 + 43200 = 129600. The count starts at the same origin as
    // the date value itself; no epoch is subtracted.
    const int64_t total = static_cast<int64_t>(days) * kSecondsPerDay + std::min<int64_t>(secondsOfDay, 86399);
    return static_cast<uint32_t>(total);
}

// Reverse of ConvertDateTimeToSec, with the same origin. 129600 gives one whole day and a
// remainder of 43200 seconds, hence 1.5.
TDateTime TZkDateTimeParameter::SecondToTime(uint32_t Seconds) {
    return static_cast<double>(Seconds / kSecondsPerDay) +
           static_cast<double>(Seconds % kSecondsPerDay) / static_cast<double>(kSecondsPerDay);
}

// The camera's clock is not stored but derived, so it runs on with the local one. If the camera
// was two hours ahead when the pair was taken, the difference is 2 / 24 and this returns local
// time plus two hours.
TDateTime TZkDateTimeParameter::Now() const { return ZkNowDateTime() + (FNowCamera - FNowCurr); }

void TZkDateTimeParameter::SetNow(TDateTime Value) {
    // Compared with the running clock and not with FNowCamera, which is only the reading at the
    // last setting and grows older from then on.
    if (std::fabs(Value - Now()) < kNowTolerance) {
        EndApply(true);
        return;
    }
    FNowCamera = Value;
    // Taken together with the new camera time; keeping the old reading would add the time passed
    // since then to the clock.
    FNowCurr = ZkNowDateTime();
    ApplyProperties();
}

// The stored zone is in seconds with the opposite sign of the text: -7200 gives "GMT 2" and 3600
// gives "GMT -1". The division drops part hours, so -19800 gives "GMT 5". Positive values get no
// plus sign.
std::string TZkDateTimeParameter::GetTimeZoneStr() const { return "GMT " + IntToStr(FTimeZone / -3600); }

// ---------------------------------------------------------------------------------------------
// Wireless LAN

TZkWEPKey::TZkWEPKey(TCollection* Collection) : TZkBaseItem(Collection) {
    // The placeholder is set before the possible apply below, so the key has a value if it is sent
    // at once.
    FKey = "Key" + IntToStr(Index());
    // A key added on its own is sent immediately. Inside BeginUpdate and EndUpdate the constructor
    // stays silent, which AddKey uses to keep the placeholder from going out.
    if (Collection != nullptr && Collection->UpdateCount() == 0) ApplyProperties();
}

void TZkWEPKey::Assign(const TPersistent* Source) {
    if (auto* o = SameClass<TZkWEPKey>(Source)) {
        DoSet(o->FKey, o->FKeyBits);
        return;
    }
    TPersistent::Assign(Source);
}

// The callbacks keep a bare pointer to the owner. This holds because TZkWEP owns the collection
// through FKeys and so outlives it. From there the apply climbs through the network item and its
// collection to the wireless group.
TZkWEPKeyCollection::TZkWEPKeyCollection(TZkWEP* AOwner)
    : TZkSettingsCollection(
          ItemClass<TZkWEPKey>(), AOwner, [AOwner] { AOwner->ApplyProperties(); },
          [AOwner](bool Success) { AOwner->EndApplyProperties(Success); }) {}

void TZkWEPKeyCollection::Assign(const TPersistent* Source) {
    auto* o = SameClass<TZkWEPKeyCollection>(Source);
    if (o == nullptr) {
        TPersistent::Assign(Source);
        return;
    }
    // A refill from itself would read the very list it is rebuilding.
    if (o == this) return;
    Refill(o->Count(), [&](int i) { AddKey(o->Items(i)->Key(), o->Items(i)->KeyBits()); });
}

// The update bracket covers only Add, whose constructor would otherwise apply a key with
// placeholder contents. The real values are then stored by DoSet; sending them is left to the
// caller, as SetKeys does once for the whole list.
TZkWEPKey* TZkWEPKeyCollection::AddKey(const std::string& Key, TZkWiFiEncryptionBits Bits) {
    BeginUpdate();
    auto* key = static_cast<TZkWEPKey*>(Add());
    EndUpdate();
    key->DoSet(Key, Bits);
    return key;
}

TZkWEP::TZkWEP(TZkWirelessNetworkItem* AParent)
    : FParent(AParent), FKeys(std::make_unique<TZkWEPKeyCollection>(this)) {}

void TZkWEP::Assign(const TPersistent* Source) {
    if (auto* o = SameClass<TZkWEP>(Source)) {
        // Init covers the plain fields only; the keys are a collection and are copied separately.
        // The FKeys object itself stays, so its callbacks still lead to this owner.
        Init(o->FAuthentication, o->FKeyFormat, o->FDefaultTXKey);
        FKeys->Assign(o->FKeys.get());
        return;
    }
    TPersistent::Assign(Source);
}

// Without a parent the values are simply stored.
void TZkWEP::ApplyProperties() {
    if (FParent != nullptr) FParent->ApplyProperties();
}

void TZkWEP::EndApplyProperties(bool Success) {
    if (FParent != nullptr) FParent->EndApplyProperties(Success);
}

void TZkWEP::Init(TZkWiFiAuthenticationEncryption AAuthentication, TZkWiFiEncryptionKeyFormat AKeyFormat,
                  int32_t ADefaultTXKey) {
    FAuthentication = AAuthentication;
    FKeyFormat = AKeyFormat;
    FDefaultTXKey = ADefaultTXKey;
}

// Shared body of the three setters below: compare, store, apply. The unchanged case ends with a
// success report and leaves the camera alone.
template <class T>
void TZkWEP::Set(T& Field, const T& Value) {
    if (Field == Value) {
        EndApplyProperties(true);
        return;
    }
    Field = Value;
    ApplyProperties();
}

void TZkWEP::SetAuthentication(TZkWiFiAuthenticationEncryption Value) { Set(FAuthentication, Value); }
void TZkWEP::SetKeyFormat(TZkWiFiEncryptionKeyFormat Value) { Set(FKeyFormat, Value); }
void TZkWEP::SetDefaultTXKey(int32_t Value) { Set(FDefaultTXKey, Value); }

// Applies once after the whole list is in, without comparing it with the old one. Null is ignored
// and raises no event.
void TZkWEP::SetKeys(const TZkWEPKeyCollection* Value) {
    if (Value == nullptr) return;
    FKeys->Assign(Value);
    ApplyProperties();
}

void TZkWPA::Assign(const TPersistent* Source) {
    if (auto* o = SameClass<TZkWPA>(Source)) {
        FShareKey = o->FShareKey;
        return;
    }
    TPersistent::Assign(Source);
}

// The key lies outside the group classes, so both the success report for an unchanged key and the
// apply for a new one go through the network item that owns it.
void TZkWPA::SetShareKey(const std::string& Value) {
    if (FShareKey == Value) {
        if (FParent != nullptr) FParent->EndApplyProperties(true);
        return;
    }
    FShareKey = Value;
    if (FParent != nullptr) FParent->ApplyProperties();
}

// The WEP and WPA parts get this item as parent, so a change inside them applies through the
// network they belong to. They are built in the initializer list and thus exist before the apply
// at the end of the body can run.
TZkWirelessNetworkItem::TZkWirelessNetworkItem(TCollection* Collection)
    : TZkBaseItem(Collection), FWEP(std::make_unique<TZkWEP>(this)), FWPA(std::make_unique<TZkWPA>(this)) {
    FSSID = "SSID" + IntToStr(Index());
    if (Collection != nullptr && Collection->UpdateCount() == 0) ApplyProperties();
}

// A deep copy: the plain fields, then the contents of both security parts. This item keeps its own
// WEP and WPA objects, whose parent pointers must go on naming this item and not the source.
void TZkWirelessNetworkItem::Assign(const TPersistent* Source) {
    if (auto* o = SameClass<TZkWirelessNetworkItem>(Source)) {
        Init(o->FSSID, o->FEncryption, o->FNetworkType, o->FMac, o->FQuality);
        FWEP->Assign(o->FWEP.get());
        FWPA->Assign(o->FWPA.get());
        return;
    }
    TPersistent::Assign(Source);
}

void TZkWirelessNetworkItem::Init(const std::string& ASSID, TZkWiFiEncryption AEncryption,
                                  TZkWiFiNetworkType ANetworkType, const std::string& AMac, int32_t AQuality) {
    FSSID = ASSID;
    FEncryption = AEncryption;
    FNetworkType = ANetworkType;
    FMac = AMac;
    FQuality = AQuality;
}

// Copies the contents into the existing part and sends the group once. Null leaves everything as
// it is, without an event.
void TZkWirelessNetworkItem::SetWEP(const TZkWEP* Value) {
    if (Value == nullptr) return;
    FWEP->Assign(Value);
    ApplyProperties();
}

void TZkWirelessNetworkItem::SetWPA(const TZkWPA* Value) {
    if (Value == nullptr) return;
    FWPA->Assign(Value);
    ApplyProperties();
}

// An apply goes to the owning wireless group, which sends its full state; the end of an apply goes
// straight to the group's camera, if it has one.
TZkWirelessNetworkCollection::TZkWirelessNetworkCollection(TZkWirelessLan* AOwner)
    : TZkSettingsCollection(
          ItemClass<TZkWirelessNetworkItem>(), AOwner, [AOwner] { AOwner->ApplyProperties(); },
          [AOwner](bool Success) {
              if (TZkCamera* camera = AOwner->GetCamera()) camera->EndApplyProperties(Success);
          }) {}

void TZkWirelessNetworkCollection::Assign(const TPersistent* Source) {
    auto* o = SameClass<TZkWirelessNetworkCollection>(Source);
    if (o == nullptr) {
        TPersistent::Assign(Source);
        return;
    }
    if (o == this) return;
    // Each network is added as a fresh item and then filled from its counterpart, so the two lists
    // share no items and can change independently.
    Refill(o->Count(), [&](int i) { Add()->Assign(o->Items(i)); });
}

TZkWirelessLan::TZkWirelessLan(TPersistent* AParent)
    : TZkBaseProperty(AParent), FNetworks(std::make_unique<TZkWirelessNetworkCollection>(this)) {}

void TZkWirelessLan::Assign(const TPersistent* Source) {
    if (auto* o = SameClass<TZkWirelessLan>(Source)) {
        FIsUsed = o->FIsUsed;
        // Copied directly and not through SetCurrentConnectionIndex, which would clamp it against
        // the old list, since the networks are replaced only on the next line.
        FCurrentConnectionIndex = o->FCurrentConnectionIndex;
        FNetworks->Assign(o->FNetworks.get());
        return;
    }
    TPersistent::Assign(Source);
}

void TZkWirelessLan::SetCurrentConnectionIndex(int32_t Value) {
    const int32_t count = FNetworks->Count();
    // With three networks 5 becomes 2 and -4 becomes 0; with none the result is -1. The empty list
    // is tested first because count - 1 would be no valid upper limit.
    const int32_t clamped = count == 0 ? -1 : std::max(0, std::min(Value, count - 1));
    SetValue(FCurrentConnectionIndex, clamped);
}

void TZkWirelessLan::SetNetworks(const TZkWirelessNetworkCollection* Value) {
    if (Value == nullptr) return;
    FNetworks->Assign(Value);
    ApplyProperties();
}

// More than a getter: on an empty list it creates the first network and selects it, so the caller
// has an item to fill. An index outside a list that has entries gives null instead and changes
// nothing.
TZkWirelessNetworkItem* TZkWirelessLan::CurrentConnection() {
    const int32_t count = FNetworks->Count();
    if (FCurrentConnectionIndex >= 0 && FCurrentConnectionIndex < count)
        return FNetworks->Items(FCurrentConnectionIndex);
    if (count > 0) return nullptr;
    // The first network of an empty list is made silently: it sends nothing.
    FNetworks->BeginUpdate();
    TZkWirelessNetworkItem* item = FNetworks->Add();
    FNetworks->EndUpdate();
    // The index may still be -1 from an earlier clamp on the empty list; it has to name the new
    // item, or the next call would return null.
    FCurrentConnectionIndex = 0;
    return item;
}

void TZkWirelessLan::Clear() {
    FIsUsed = false;
    FCurrentConnectionIndex = 0;
    // The bracket marks this as a bulk change, and no apply is requested here. After it
    // CurrentConnection finds an empty list and makes a new first network on demand.
    FNetworks->BeginUpdate();
    FNetworks->Clear();
    FNetworks->EndUpdate();
}

// ---------------------------------------------------------------------------------------------
// ADSL

void TZkADSL::Assign(const TPersistent* Source) {
    if (auto* o = SameClass<TZkADSL>(Source)) {
        Init(o->FIsUsed, o->FUser, o->FPassword);
        return;
    }
    TPersistent::Assign(Source);
}

// Stores only. The caller decides whether the group is sent, as AssignAndApply does for SetADSL.
void TZkADSL::Init(bool AIsUsed, const std::string& AUser, const std::string& APassword) {
    FIsUsed = AIsUsed;
    FUser = AUser;
    FPassword = APassword;
}

// ---------------------------------------------------------------------------------------------
// Mail

void TZkMailAuthentication::Assign(const TPersistent* Source) {
    if (auto* o = SameClass<TZkMailAuthentication>(Source)) {
        Init(o->FNeedAuthentication, o->FSMTPUser, o->FSMTPPassword, o->FSMTPTLS);
        return;
    }
    TPersistent::Assign(Source);
}

// Fills all fields in one go without an event, for copies and for values that come from the
// camera.
void TZkMailAuthentication::Init(bool ANeedAuthentication, const std::string& ASMTPUser,
                                 const std::string& ASMTPPassword, TZkTLS ASMTPTLS) {
    FNeedAuthentication = ANeedAuthentication;
    FSMTPUser = ASMTPUser;
    FSMTPPassword = ASMTPPassword;
    FSMTPTLS = ASMTPTLS;
}

template <class T>
void TZkMailAuthentication::Set(T& Field, const T& Value) {
    // This object is part of the mail group and has no camera of its own, so an unchanged value is
    // reported through the parent's camera.
    if (Field == Value) {
        if (FParent != nullptr) {
            if (TZkCamera* camera = FParent->GetCamera()) camera->EndApplyProperties(true);
        }
        return;
    }
    Field = Value;
    if (FParent != nullptr) FParent->ApplyProperties();
}

// The template body is in this source file, so setters used from other files link against these
// instantiations. A field of a further type needs a line of its own here.
template void TZkMailAuthentication::Set<bool>(bool&, const bool&);
template void TZkMailAuthentication::Set<std::string>(std::string&, const std::string&);
template void TZkMailAuthentication::Set<TZkTLS>(TZkTLS&, const TZkTLS&);

TZkMailReceiver::TZkMailReceiver(TCollection* Collection) : TZkBaseItem(Collection) {
    FReceiver = "Receiver" + IntToStr(Index());
    // A receiver added on its own is sent at once, with the placeholder name. AddReceiver avoids
    // that by raising the update count around Add.
    if (Collection != nullptr && Collection->UpdateCount() == 0) ApplyProperties();
}

// Deleting a single receiver sends the shortened list to the camera. Under an open update, or
// without a collection, it goes silently; bulk changes depend on that.
TZkMailReceiver::~TZkMailReceiver() {
    TCollection* receivers = Collection();
    if (receivers == nullptr || receivers->UpdateCount() > 0) return;
    // The write that tells the camera leaves this receiver out.
    FLeaving = true;
    // The collection may still list this item at this point, which is why FLeaving has to be set
    // before the apply: Addresses() passes over a receiver marked that way.
    ApplyProperties();
}

void TZkMailReceiver::Assign(const TPersistent* Source) {
    if (auto* o = SameClass<TZkMailReceiver>(Source)) {
        FReceiver = o->FReceiver;
        return;
    }
    TPersistent::Assign(Source);
}

TZkMailReceiverCollection::TZkMailReceiverCollection(TZkMailService* AOwner)
    : TZkSettingsCollection(
          ItemClass<TZkMailReceiver>(), AOwner, [AOwner] { AOwner->ApplyProperties(); },
          [AOwner](bool Success) {
              if (TZkCamera* camera = AOwner->GetCamera()) camera->EndApplyProperties(Success);
          }) {}

// Copies only the addresses; the new receivers are objects of this collection. Any other class of
// source goes to the base.
void TZkMailReceiverCollection::Assign(const TPersistent* Source) {
    auto* o = SameClass<TZkMailReceiverCollection>(Source);
    if (o == nullptr) {
        TPersistent::Assign(Source);
        return;
    }
    if (o == this) return;
    Refill(o->Count(), [&](int i) { AddReceiver(o->Items(i)->Receiver()); });
}

// The address is stored after the item was added silently, and nothing is sent. SetReceivers
// applies once when all of them are in.
TZkMailReceiver* TZkMailReceiverCollection::AddReceiver(const std::string& Address) {
    BeginUpdate();
    auto* item = static_cast<TZkMailReceiver*>(Add());
    EndUpdate();
    item->DoSetReceiver(Address);
    return item;
}

// The list to use for a write. With three receivers of which the second is being destroyed it
// returns two addresses, although Count() may still say three.
std::vector<std::string> TZkMailReceiverCollection::Addresses() const {
    std::vector<std::string> out;
    for (int i = 0; i < Count(); ++i)
        if (!Items(i)->Leaving()) out.push_back(Items(i)->Receiver());
    return out;
}

TZkMailService::TZkMailService(TPersistent* AParent)
    : TZkBaseProperty(AParent),
      FReceivers(std::make_unique<TZkMailReceiverCollection>(this)),
      FAuthentication(std::make_unique<TZkMailAuthentication>(this)) {}

TZkMailService::~TZkMailService() {
    // The receivers go with the group, without telling the camera.
    FReceivers->BeginUpdate();
    // The update opened above is never closed: the count must stay above zero while the receivers
    // are destroyed, or each destructor would apply a group that is itself being taken down.
    FReceivers->Clear();
}

// Sender and server fields go through Init; the receivers and the login are objects of their own
// and are copied into the existing ones. No apply is requested here.
void TZkMailService::Assign(const TPersistent* Source) {
    if (auto* o = SameClass<TZkMailService>(Source)) {
        Init(o->FSender, o->FSMTPServer, o->FSMTPPort, o->FReportInternetIPbyMail);
        FReceivers->Assign(o->FReceivers.get());
        FAuthentication->Assign(o->FAuthentication.get());
        return;
    }
    TPersistent::Assign(Source);
}

void TZkMailService::Init(const std::string& ASender, const std::string& ASMTPServer, const std::string& ASMTPPort,
                          bool AReportInternetIPbyMail) {
    FSender = ASender;
    FSMTPServer = ASMTPServer;
    FSMTPPort = ASMTPPort;
    FReportInternetIPbyMail = AReportInternetIPbyMail;
}

// Null changes nothing but is reported as a success, so a caller waiting for the event is not left
// hanging. A real list is always sent, even if it equals the old one.
void TZkMailService::SetReceivers(const TZkMailReceiverCollection* Value) {
    if (Value == nullptr) {
        EndApply(true);
        return;
    }
    FReceivers->Assign(Value);
    ApplyProperties();
}

void TZkMailService::SetAuthentication(const TZkMailAuthentication* Value) {
    if (Value == nullptr) {
        EndApply(true);
        return;
    }
    // Copied first, applied second: the apply sends the whole mail group, so the new login has to
    // be in place by then.
    FAuthentication->Assign(Value);
    ApplyProperties();
}

// ---------------------------------------------------------------------------------------------
// FTP

void TZkFtpService::Assign(const TPersistent* Source) {
    if (auto* o = SameClass<TZkFtpService>(Source)) {
        Init(o->FServer, o->FPort, o->FUser, o->FPassword, o->FUploadFolder, o->FMode, o->FUploadInterval,
             o->FUploadImageEnabled);
        return;
    }
    TPersistent::Assign(Source);
}

// Mode, interval and the upload switch are taken as passed, without a range check; limits have to
// be kept by the caller.
void TZkFtpService::Init(const std::string& AServer, const std::string& APort, const std::string& AUser,
                         const std::string& APassword, const std::string& AUploadFolder, TZkFTPMode AMode,
                         int32_t AUploadInterval, bool AUploadImageEnabled) {
    FServer = AServer;
    FPort = APort;
    FUser = AUser;
    FPassword = APassword;
    FUploadFolder = AUploadFolder;
    FMode = AMode;
    FUploadInterval = AUploadInterval;
    FUploadImageEnabled = AUploadImageEnabled;
}

// ---------------------------------------------------------------------------------------------
// Alarm

TZkAlarmService::TZkAlarmService(TPersistent* AParent) : TZkBaseProperty(AParent) {
    // Area cells start at -1, which differs from the 0 that Area() gives for a position outside
    // the grid.
    for (auto& row : FAreaData) row.fill(-1);
}

void TZkAlarmService::Assign(const TPersistent* Source) {
    if (auto* o = SameClass<TZkAlarmService>(Source)) {
        Init(o->FMotionDetectEnabled, o->FMotionDetectSensitivity, o->FAlarmInputEnabled, o->FAlarmTriggerLevel,
             o->FAlarmTriggerInterval, o->FSchedulerSnapPicQuality, o->FSchedulerSaveLocation, o->FOutputLevel,
             o->FIOLinkage, o->FSendMail, o->FUploadImageEnabled, o->FUploadImageInterval, o->FRing, o->FAlarmRecord,
             o->FRecordSecs, o->FSchedulerEnabled);
        // Init does not cover the two grids, so they are copied here, cell for cell. Leaving them
        // out would pair the new switches with the old schedule and areas.
        FSchedulerData = o->FSchedulerData;
        FAreaData = o->FAreaData;
        return;
    }
    TPersistent::Assign(Source);
}

// Several neighbouring parameters have the same type, so swapped arguments compile without a word;
// compare the order when calling. The schedule grid and the area grid keep their contents.
void TZkAlarmService::Init(bool AMotionDetectEnabled, int32_t AMotionDetectSensitivity, bool AAlarmInputEnabled,
                           TZkAlarmLevel AAlarmTriggerLevel, int32_t AAlarmTriggerInterval,
                           TZkMPicQuality ASnapPicQuality, TZkMSaveLocation ASaveLocation, TZkAlarmLevel AOutputLevel,
                           bool AIOLinkage, bool ASendMail, bool AUploadImageEnabled, int32_t AUploadImageInterval,
                           bool ARing, bool AAlarmRecord, int32_t ARecordSecs, bool ASchedulerEnabled) {
    FMotionDetectEnabled = AMotionDetectEnabled;
    FMotionDetectSensitivity = AMotionDetectSensitivity;
    FAlarmInputEnabled = AAlarmInputEnabled;
    FAlarmTriggerLevel = AAlarmTriggerLevel;
    FAlarmTriggerInterval = AAlarmTriggerInterval;
    FSchedulerSnapPicQuality = ASnapPicQuality;
    FSchedulerSaveLocation = ASaveLocation;
    FOutputLevel = AOutputLevel;
    FIOLinkage = AIOLinkage;
    FSendMail = ASendMail;
    FUploadImageEnabled = AUploadImageEnabled;
    FUploadImageInterval = AUploadImageInterval;
    FRing = ARing;
    FAlarmRecord = AAlarmRecord;
    FRecordSecs = ARecordSecs;
    FSchedulerEnabled = ASchedulerEnabled;
}

// Day counts from 1 and is shifted to a column, while Hour counts from 0 and wraps:
// kSchedulerHours reads the same row as 0. A day outside the range or a negative hour reads as 0.
int32_t TZkAlarmService::SchedulerEnabled(int32_t Hour, int32_t Day) const {
    if (Day < 1 || Day > kSchedulerDays || Hour < 0) return 0;
    return FSchedulerData[static_cast<size_t>(Hour % kSchedulerHours)][static_cast<size_t>(Day - 1)];
}

void TZkAlarmService::SetSchedulerEnabled(int32_t Hour, int32_t Day, int32_t Value) {
    // A bad position is answered with a failure report, so the caller still gets an end of the
    // apply although no cell changed.
    if (Day < 1 || Day > kSchedulerDays || Hour < 0) {
        EndApply(false);
        return;
    }
    // Uses the same wrap and day shift as the getter, so a value set with some Hour and Day is
    // read back with the same pair.
    SetValue(FSchedulerData[static_cast<size_t>(Hour % kSchedulerHours)][static_cast<size_t>(Day - 1)], Value);
}

// Row and Column both count from 0 and do not wrap. Since 0 is also the answer outside the grid,
// the result alone does not show whether the position exists.
int32_t TZkAlarmService::Area(int32_t Row, int32_t Column) const {
    if (Row < 0 || Row >= kAreaSize || Column < 0 || Column >= kAreaSize) return 0;
    return FAreaData[static_cast<size_t>(Row)][static_cast<size_t>(Column)];
}

void TZkAlarmService::SetArea(int32_t Row, int32_t Column, int32_t Value) {
    if (Row < 0 || Row >= kAreaSize || Column < 0 || Column >= kAreaSize) {
        EndApply(false);
        return;
    }
    SetValue(FAreaData[static_cast<size_t>(Row)][static_cast<size_t>(Column)], Value);
}

// Looks at the cells only. FSchedulerEnabled is a separate switch and does not affect the answer.
bool TZkAlarmService::IsSchedulerSet() const {
    for (const auto& row : FSchedulerData)
        for (int32_t cell : row)
            if (cell != 0) return true;
    return false;
}

// Silent store for filling the grid. Unlike SetSchedulerEnabled it does not wrap the hour:
// kSchedulerHours is ignored here instead of landing in row 0, and a bad position raises no event.
void TZkAlarmService::DoSetSchedulerCell(int32_t Hour, int32_t Day, int32_t Value) {
    if (Day < 1 || Day > kSchedulerDays || Hour < 0 || Hour >= kSchedulerHours) return;
    FSchedulerData[static_cast<size_t>(Hour)][static_cast<size_t>(Day - 1)] = Value;
}

// Stores a cell without sending; a position outside the grid is ignored. Filling a whole grid
// through SetArea would go through the apply path for the single cells.
void TZkAlarmService::DoSetAreaCell(int32_t Row, int32_t Column, int32_t Value) {
    if (Row < 0 || Row >= kAreaSize || Column < 0 || Column >= kAreaSize) return;
    FAreaData[static_cast<size_t>(Row)][static_cast<size_t>(Column)] = Value;
}

// Empties the cells, after which IsSchedulerSet() is false. FSchedulerEnabled keeps its value and
// nothing is sent.
void TZkAlarmService::DoClearScheduler() {
    for (auto& row : FSchedulerData) row.fill(0);
}

// ---------------------------------------------------------------------------------------------
// PTZ and decoder

void TZkPTZSettings::Assign(const TPersistent* Source) {
    if (auto* o = SameClass<TZkPTZSettings>(Source)) {
        // The object covers two property groups of the camera, the LED and the movement settings,
        // so a full copy needs both Init calls.
        InitLed(o->FLedMode, o->FAutoLed);
        InitMovement(o->FCenterOnStart, o->FAutoPatrolInterval, o->FAutoPatrolType, o->FPatrolHoriz, o->FPatrolVert,
                     o->FPatrolRate, o->FPatrolUpRate, o->FPatrolDownRate, o->FPatrolLeftRate, o->FPatrolRightRate);
        return;
    }
    TPersistent::Assign(Source);
}

bool TZkPTZSettings::GetProperties() {
    // The first result is kept in a variable so that both reads are always tried. Joined directly
    // with &&, a failed movement read would skip the LED read. True needs both to succeed.
    const bool movement = DoGetProperties(zkcpPTZSettings);
    return DoGetProperties(zkcpPTZSettingsLed) && movement;
}

// Kept apart from InitMovement so that one half can be filled without touching the other.
void TZkPTZSettings::InitLed(TZkLedMode ALedMode, bool AAutoLed) {
    FLedMode = ALedMode;
    FAutoLed = AAutoLed;
}

void TZkPTZSettings::InitMovement(bool ACenterOnStart, int32_t AAutoPatrolInterval, TZkPatrolType AAutoPatrolType,
                                  int32_t APatrolHoriz, int32_t APatrolVert, int32_t APatrolRate, int32_t APatrolUpRate,
                                  int32_t APatrolDownRate, int32_t APatrolLeftRate, int32_t APatrolRightRate) {
    FCenterOnStart = ACenterOnStart;
    FAutoPatrolInterval = AAutoPatrolInterval;
    FAutoPatrolType = AAutoPatrolType;
    FPatrolHoriz = APatrolHoriz;
    FPatrolVert = APatrolVert;
    FPatrolRate = APatrolRate;
    FPatrolUpRate = APatrolUpRate;
    FPatrolDownRate = APatrolDownRate;
    FPatrolLeftRate = APatrolLeftRate;
    FPatrolRightRate = APatrolRightRate;
}

void TZkDecoder::Assign(const TPersistent* Source) {
    if (auto* o = SameClass<TZkDecoder>(Source)) {
        FBitrate = o->FBitrate;
        return;
    }
    TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------
// The root

TZkCameraParameters::TZkCameraParameters(TPersistent* AParent)
    : TZkBaseProperty(AParent),
      FNetwork(std::make_unique<TZkCamNetworkProperties>(this)),
      FDateTimeParameter(std::make_unique<TZkDateTimeParameter>(this)),
      FWirelessLan(std::make_unique<TZkWirelessLan>(this)),
      FADSL(std::make_unique<TZkADSL>(this)),
      FMailService(std::make_unique<TZkMailService>(this)),
      FFtpService(std::make_unique<TZkFtpService>(this)),
      FAlarmService(std::make_unique<TZkAlarmService>(this)),
      FPTZSettings(std::make_unique<TZkPTZSettings>(this)),
      FDecoder(std::make_unique<TZkDecoder>(this)) {}

TZkCameraParameters::~TZkCameraParameters() = default;

void TZkCameraParameters::Assign(const TPersistent* Source) {
    auto* o = SameClass<TZkCameraParameters>(Source);
    if (o == nullptr) {
        TPersistent::Assign(Source);
        return;
    }
    // Nothing to do for the root itself; this spares the groups from being copied onto themselves.
    if (o == this) return;
    FID = o->FID;
    FVersion = o->FVersion;
    FAlias = o->FAlias;
    // Each group copies the contents and stays the same object, so references handed out earlier
    // remain valid and its parent is still this root.
    FNetwork->Assign(o->FNetwork.get());
    FDateTimeParameter->Assign(o->FDateTimeParameter.get());
    FWirelessLan->Assign(o->FWirelessLan.get());
    FADSL->Assign(o->FADSL.get());
    FMailService->Assign(o->FMailService.get());
    FFtpService->Assign(o->FFtpService.get());
    FAlarmService->Assign(o->FAlarmService.get());
    FPTZSettings->Assign(o->FPTZSettings.get());
    FDecoder->Assign(o->FDecoder.get());
    FUPnPtoMapPort = o->FUPnPtoMapPort;
    FAutoUpdateAlias = o->FAutoUpdateAlias;
}

// Hands a finished URL to the camera under the group it belongs to. True says only that there was
// a camera to take it; whether the write succeeded is not known here.
bool TZkCameraParameters::Update(const std::string& URL, TZkCamPropertyGroup Group) {
    TZkCamera* camera = GetCamera();
    if (camera == nullptr) return false;
    camera->SetProperty(Group, URL);
    return true;
}

// Finds the object behind a group value. Both PTZ values lead to the same object and
// zkcpParameters to the root. Values without an object here, such as zkcpUsers and
// zkcpImageSettings, give null, so the result must be checked.
TZkBaseProperty* TZkCameraParameters::Group(TZkCamPropertyGroup AGroup) {
    switch (AGroup) {
        case zkcpNetwork: return FNetwork.get();
        case zkcpDateTimeParameter: return FDateTimeParameter.get();
        case zkcpWirelessLan: return FWirelessLan.get();
        case zkcpADSL: return FADSL.get();
        case zkcpMailService: return FMailService.get();
        case zkcpFtpService: return FFtpService.get();
        case zkcpAlarmService: return FAlarmService.get();
        case zkcpPTZSettings:
        case zkcpPTZSettingsLed: return FPTZSettings.get();
        case zkcpDecoder: return FDecoder.get();
        case zkcpParameters: return this;
        default: return nullptr;
    }
}

namespace {
// Common body of the group setters below. The group is sent as a whole after the copy, without a
// test for equality. Null is ignored: no copy, no apply, no event.
template <class T>
void AssignAndApply(T& Own, const T* Value) {
    if (Value == nullptr) return;
    Own.Assign(Value);
    Own.ApplyProperties();
}
}  // namespace

void TZkCameraParameters::SetNetwork(const TZkCamNetworkProperties* Value) { AssignAndApply(*FNetwork, Value); }
void TZkCameraParameters::SetDateTimeParameter(const TZkDateTimeParameter* Value) {
    AssignAndApply(*FDateTimeParameter, Value);
}
void TZkCameraParameters::SetWirelessLan(const TZkWirelessLan* Value) { AssignAndApply(*FWirelessLan, Value); }
void TZkCameraParameters::SetADSL(const TZkADSL* Value) { AssignAndApply(*FADSL, Value); }
void TZkCameraParameters::SetMailService(const TZkMailService* Value) { AssignAndApply(*FMailService, Value); }
void TZkCameraParameters::SetFtpService(const TZkFtpService* Value) { AssignAndApply(*FFtpService, Value); }
void TZkCameraParameters::SetAlarmService(const TZkAlarmService* Value) { AssignAndApply(*FAlarmService, Value); }
void TZkCameraParameters::SetPTZSettings(const TZkPTZSettings* Value) { AssignAndApply(*FPTZSettings, Value); }
void TZkCameraParameters::SetDecoder(const TZkDecoder* Value) { AssignAndApply(*FDecoder, Value); }

void TZkCameraParameters::SetAlias(const std::string& Value) {
    TZkCamera* camera = GetCamera();
    // Two cases end here without a request: the alias is kept locally only, or it has not changed.
    // The assignment matters for the first, where the value may be new. Both count as success.
    if (!FAutoUpdateAlias || FAlias == Value) {
        FAlias = Value;
        EndApply(true);
        return;
    }
    FAlias = Value;
    IZkIPCamControl* control = ZkIPCamControl();
    std::string url;
    if (camera != nullptr && control != nullptr && DeviceType() == zkdtIPCamera)
        url = control->SetPropURL(camera, zkcp_dmAlias, Value);
    // The URL is empty when there is no camera, no control, another device type or when the
    // control offers none. All of these end in a failure report, as no request will follow that
    // could give one.
    if (url.empty()) EndApply(false);
    else Update(url, zkcpParameters);
}

// For an alias read from the camera. With FAutoUpdateAlias off the name is a local one, and the
// camera's must not overwrite it. Nothing is sent back in either case.
void TZkCameraParameters::SetAliasFromAPI(const std::string& Value) {
    if (FAutoUpdateAlias) FAlias = Value;
}

void TZkCameraParameters::SetUPnPtoMapPort(bool Value) {
    if (FUPnPtoMapPort == Value) {
        EndApply(true);
        return;
    }
    FUPnPtoMapPort = Value;
    TZkCamera* camera = GetCamera();
    IZkIPCamControl* control = ZkIPCamControl();
    std::string url;
    // The switch travels as text, "1" for on and "0" for off. As with the alias, an empty URL is
    // reported as a failure.
    if (camera != nullptr && control != nullptr && DeviceType() == zkdtIPCamera)
        url = control->SetPropURL(camera, zkcp_dmUPnPtoMapPort, Value ? "1" : "0");
    if (url.empty()) EndApply(false);
    else Update(url, zkcpParameters);
}

TZkCameraTypes TZkCameraParameters::IPCameraTypes() const {
    TZkCamera* camera = GetCamera();
    return camera != nullptr ? camera->IPCameraTypes() : TZkCameraTypes{};
}

TZkDeviceType TZkCameraParameters::DeviceType() const {
    TZkCamera* camera = GetCamera();
    // A root without a camera counts as an IP camera, so code asking the type of a detached tree
    // must not conclude that a camera exists.
    return camera != nullptr ? camera->DeviceType() : zkdtIPCamera;
}

TZkUserAccess TZkCameraParameters::UserAccess() const {
    TZkCamera* camera = GetCamera();
    return camera != nullptr ? camera->UserAccess() : uaNone;
}

// Joins the names in the order of the table, not in the order the makers were found. A maker
// without an entry in the table adds nothing, so a set holding only such makers also reads
// "NoCamera".
std::string TZkCameraParameters::IPCameraTypesStr() const {
    static const std::pair<TZkCameraType, const char*> kNames[] = {
        {zkctFoscam, "Foscam, "},     {zkctPanasonic, "Panasonic, "}, {zkctDLink, "DLink, "}, {zkctAxis, "Axis, "},
        {zkctTrendnet, "Trendnet, "}, {zkctAviosys, "Aviosys, "},     {zkctACTi, "Acti, "}};
    const TZkCameraTypes types = IPCameraTypes();
    std::string text;
    for (const auto& [maker, name] : kNames)
        if (types.Contains(maker)) text += name;
    // Each name ends in a comma and a space. For two names "A, B, " is trimmed to "A, B,"; only
    // then is the comma the last character, and removing it gives "A, B".
    text = Trim(text);
    if (!text.empty() && text.back() == ',') text.pop_back();
    return text.empty() ? "NoCamera" : text;
}

std::string TZkCameraParameters::UserAccessStr() const {
    static const char* const kNames[] = {"None", "Present", "Visitor", "Operator", "Admin"};
    const TZkUserAccess access = UserAccess();
    // The access value is used directly as an index, so the names must stay in the order of
    // TZkUserAccess with uaAdmin last. A value above it reads as "None" instead of going past the
    // table.
    return access <= uaAdmin ? kNames[access] : "None";
}

namespace {
// The nine groups of a root, in construction order.
template <class F>
void ForEachGroup(TZkCameraParameters& Root, F&& Each) {
    Each(Root.Network());
    Each(Root.DateTimeParameter());
    Each(Root.WirelessLan());
    Each(Root.ADSL());
    Each(Root.MailService());
    Each(Root.FtpService());
    Each(Root.AlarmService());
    Each(Root.Decoder());
    Each(Root.PTZSettings());
}
}  // namespace

TZkCamProperties TZkCameraParameters::GetAvailableCamProperties() {
    // The qualified call asks only for the root's own properties. Without the class name it would
    // call this very method again and never end.
    TZkCamProperties all = TZkBaseProperty::GetAvailableCamProperties();
    // The groups' sets are joined, so a property counts as available as soon as one group offers
    // it.
    ForEachGroup(*this, [&](TZkBaseProperty& g) { all |= g.GetAvailableCamProperties(); });
    return all;
}

TZkCamProperties TZkCameraParameters::GetAccessibleCamProperties() {
    TZkCamProperties all = TZkBaseProperty::GetAccessibleCamProperties();
    ForEachGroup(*this, [&](TZkBaseProperty& g) { all |= g.GetAccessibleCamProperties(); });
    return all;
}

TZkCamMethods TZkCameraParameters::GetAvailableCamMethods() {
    TZkCamMethods all = TZkBaseProperty::GetAvailableCamMethods();
    ForEachGroup(*this, [&](TZkBaseProperty& g) { all |= g.GetAvailableCamMethods(); });
    return all;
}

TZkCamMethods TZkCameraParameters::GetAccessibleCamMethods() {
    TZkCamMethods all = TZkBaseProperty::GetAccessibleCamMethods();
    ForEachGroup(*this, [&](TZkBaseProperty& g) { all |= g.GetAccessibleCamMethods(); });
    return all;
}

// The reboot is requested only after the upload was accepted, because && stops at the first
// failure. True therefore means that both calls succeeded; false does not tell which of them
// failed.
bool TZkCameraParameters::UpgradeDeviceFirmware(const std::string& FileName) {
    return CallMethod(zkcm_dmUpgradeDeviceFirmware, FileName) && RebootDevice();
}
bool TZkCameraParameters::Backup(const std::string& FileName) { return CallMethod(zkcm_dmBackup, FileName); }
// Same sequence as a firmware upgrade: no reboot after a failed restore.
bool TZkCameraParameters::Restore(const std::string& FileName) {
    return CallMethod(zkcm_dmRestore, FileName) && RebootDevice();
}
// Only the reset is requested. Unlike Restore, it does not follow up with a reboot.
bool TZkCameraParameters::RestoreFactorySettings() { return CallMethod(zkcm_dmRestoreFactorySettings, ""); }
bool TZkCameraParameters::RebootDevice() { return CallMethod(zkcm_dmRebootDevice, ""); }

std::string TZkCameraParameters::Log() {
    std::string text;
    // A failed call may have left part of the text behind, so it is cleared; callers get the full
    // log or an empty string. An empty log and a failure look the same.
    if (!CallMethodRes(zkcm_dmLog, text, "")) text.clear();
    return text;
}

// ---------------------------------------------------------------------------------------------
// A read in progress

TZkCamReadResult::TZkCamReadResult()
    : Parameters(std::make_unique<TZkCameraParameters>(nullptr)),
      Users(std::make_unique<TZkCamUserCollection>(nullptr)) {}

TZkCamReadResult::~TZkCamReadResult() = default;

// Starts the read from the camera's present values. Whatever the read does not fill in keeps its
// value when StoreInto later writes the whole set back.
void TZkCamReadResult::CopyFrom(TZkCamera& Camera) {
    Parameters->Assign(&Camera.Parameters());
    Image = Camera.ImageValues();
    Users->Assign(&Camera.Users());
    MaxUsers = Camera.MaxUsers();
}

// Moves the values of one group from the detached tree into the camera. Each case leaves the
// switch by break and not by return, because the commands have to be unlocked at the end.
void TZkCamReadResult::StoreInto(TZkCamera& Camera, TZkCamPropertyGroup Group) const {
    // Stores only: the locked commands drop every apply a store could set off.
    Camera.LockCommands();
    TZkCameraParameters& own = Camera.Parameters();
    switch (Group) {
        case zkcpAll:
            own.Assign(Parameters.get());
            Camera.DoSetImageValues(Image);
            Camera.Users().Assign(Users.get());
            Camera.DoSetMaxUsers(MaxUsers);
            break;
        case zkcpParameters:
            // Only the root's own fields, not the groups below it. The alias goes through
            // SetAliasFromAPI, which respects a local name, and the port mapping through the DoSet
            // form, which avoids the setter's request.
            own.SetID(Parameters->ID());
            own.SetVersion(Parameters->Version());
            own.SetAliasFromAPI(Parameters->Alias());
            own.DoSetUPnPtoMapPort(Parameters->UPnPtoMapPort());
            break;
        case zkcpImageSettings: Camera.DoSetImageValues(Image); break;
        case zkcpUsers:
            Camera.Users().Assign(Users.get());
            Camera.DoSetMaxUsers(MaxUsers);
            break;
        case zkcpNone: break;
        default:
            // Both trees are asked with the same group value, so source and target have the same
            // class and Assign takes them. A value without an object is skipped. Either PTZ value
            // copies the LED and the movement half together.
            if (TZkBaseProperty* group = own.Group(Group)) {
                TZkBaseProperty* read = Parameters->Group(Group);
                group->Assign(read);
            }
            break;
    }
    Camera.UnlockCommands();
}

}  // namespace orbusta
