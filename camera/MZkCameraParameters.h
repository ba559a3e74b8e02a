// The IP-camera settings tree a camera keeps under Parameters: the root (identity, alias, UPnP,
// device methods) and its nine groups (network, clock, Wi-Fi, PPPoE, mail, FTP, alarm, pan/tilt,
// decoder) with their collections. The camera owns the root, the root its groups, each group
// its sub-objects and collections. A setter stores its value and sends the group's write URLs
// through the camera; Init and DoSet... store without sending. Main thread; a read into a
// detached copy (no camera) may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "camera/MZkCameraUsers.h"
#include "foundation/base/MZkType.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Collections.h"

namespace orbusta {

class TZkCamera;
class TZkCameraParameters;
class TStringList;

// Days since 1899-12-30 with the time of day as the fraction, as the platform's clock counts.
using TDateTime = double;
// The computer's current local time.
TDateTime ZkNowDateTime();

// Base of every settings group.
class TZkBaseProperty : public TPersistent {
public:
    explicit TZkBaseProperty(TPersistent* AParent) : Parent(AParent) {}

    // The root that owns the group (the camera for the root itself); null for a detached copy.
    TPersistent* Parent;

    virtual TZkCamPropertyGroup GetIPCamPropertyGroup() const = 0;
    virtual bool GetProperties();
    virtual TZkCamProperties GetAvailableCamProperties();
    virtual TZkCamMethods GetAvailableCamMethods();
    virtual TZkCamProperties GetAccessibleCamProperties();
    virtual TZkCamMethods GetAccessibleCamMethods();
    virtual bool ApplyProperties();

    TZkCamera* GetCamera() const;
    // Hands the group's write URLs to the camera; false (and OnSetProperty with status 1) when
    // none was handed on; false without an event while the camera's commands are locked.
    bool DoApplyProperties(TZkCamPropertyGroup Group);
    bool DoGetProperties(TZkCamPropertyGroup Group);
    bool CallMethodRes(TZkCamMethod Method, std::string& Result, const std::string& Param);
    bool CallMethod(TZkCamMethod Method, const std::string& Param);

protected:
    // OnSetProperty of the camera, when there is one.
    void EndApply(bool Success) const;
    // The write pattern: an unchanged value ends with status 0, a new one is stored and applied.
    template <class T>
    void SetValue(T& Field, const T& Value) {
        if (Field == Value) {
            EndApply(true);
            return;
        }
        Field = Value;
        ApplyProperties();
    }
};

// Base of the items of the settings collections: a change of an item applies its collection
// (and so the group that owns it).
class TZkBaseItem : public TCollectionItem {
public:
    explicit TZkBaseItem(TCollection* Collection) : TCollectionItem(Collection) {}
    virtual void ApplyProperties();
    virtual void EndApplyProperties(bool Success);

protected:
    template <class T>
    void SetValue(T& Field, const T& Value) {
        if (Field == Value) {
            EndApplyProperties(true);
            return;
        }
        Field = Value;
        ApplyProperties();
    }
};

// A collection whose owner (a group or a sub-object) is applied for every change of an item.
class TZkSettingsCollection : public TCollection {
public:
    using TApply = std::function<void()>;
    using TEnd = std::function<void(bool)>;
    TZkSettingsCollection(TItemFactory ItemClass, TPersistent* AOwner, TApply Apply, TEnd End)
        : TCollection(std::move(ItemClass)), FOwner(AOwner), FApply(std::move(Apply)), FEnd(std::move(End)) {}
    TPersistent* GetOwner() const override { return FOwner; }
    void ApplyProperties() {
        if (FApply) FApply();
    }
    void EndApplyProperties(bool Success) {
        if (FEnd) FEnd(Success);
    }
    // Into a string list: every item's display name, in order.
    void AssignToStrings(TStringList& Dest) const;

protected:
    // Empties the collection and adds Count items through Add(i), telling nobody.
    template <class F>
    void Refill(int Count, F&& Add) {
        BeginUpdate();
        Clear();
        for (int i = 0; i < Count; ++i) Add(i);
        EndUpdate();
    }

    virtual std::string DisplayName(int Index) const = 0;

private:
    TPersistent* FOwner;
    TApply FApply;
    TEnd FEnd;
};

// ---------------------------------------------------------------------------------------------
// Network

class TZkCamNetworkProperties : public TZkBaseProperty {
public:
    explicit TZkCamNetworkProperties(TPersistent* AParent) : TZkBaseProperty(AParent) {}
    void Assign(const TPersistent* Source) override;
    TZkCamPropertyGroup GetIPCamPropertyGroup() const override { return zkcpNetwork; }

    void Init(bool ADynamicIP, const std::string& AIPAddr, const std::string& ASubnetMask, const std::string& AGateway,
              const std::string& ADNSServer, const std::string& AHttpPort);

    bool DynamicIP() const { return FDynamicIP; }
    // False while IPAddr is empty sets IPAddr to 192.168.0.1 first.
    void SetDynamicIP(bool Value);
    const std::string& IPAddr() const { return FIPAddr; }
    // Also sets DynamicIP to whether the new address is empty.
    void SetIPAddr(const std::string& Value);
    const std::string& SubnetMask() const { return FSubnetMask; }
    void SetSubnetMask(const std::string& Value) { SetValue(FSubnetMask, Value); }
    const std::string& Gateway() const { return FGateway; }
    void SetGateway(const std::string& Value) { SetValue(FGateway, Value); }
    const std::string& DNSServer() const { return FDNSServer; }
    void SetDNSServer(const std::string& Value) { SetValue(FDNSServer, Value); }
    const std::string& HttpPort() const { return FHttpPort; }
    void SetHttpPort(const std::string& Value) { SetValue(FHttpPort, Value); }

private:
    bool FDynamicIP = false;
    std::string FIPAddr = "192.168.0.1";
    std::string FSubnetMask = "255.255.255.0";
    std::string FGateway = "192.168.1.0";
    std::string FDNSServer = "192.168.1.0";
    std::string FHttpPort = "80";
};

// ---------------------------------------------------------------------------------------------
// Date and time: the camera's clock kept as an offset from the computer's.

class TZkDateTimeParameter : public TZkBaseProperty {
public:
    explicit TZkDateTimeParameter(TPersistent* AParent);
    void Assign(const TPersistent* Source) override;
    TZkCamPropertyGroup GetIPCamPropertyGroup() const override { return zkcpDateTimeParameter; }

    // Whole days from 1899-12-30 x 86400 + the time of day in seconds; milliseconds dropped.
    static uint32_t ConvertDateTimeToSec(TDateTime Value);
    static TDateTime SecondToTime(uint32_t Seconds);

    uint32_t Sec1970() const { return FSec1970; }
    bool SyncWithPC() const { return FSyncWithPC; }
    void SetSyncWithPC(bool Value) { SetValue(FSyncWithPC, Value); }
    // The computer's time now plus the camera's offset.
    TDateTime Now() const;
    // Unchanged within half a second of Now(): status 0, nothing sent.
    void SetNow(TDateTime Value);
    int32_t TimeZone() const { return FTimeZone; }
    void SetTimeZone(int32_t Value) { SetValue(FTimeZone, Value); }
    bool NTPEnabled() const { return FNTPEnabled; }
    void SetNTPEnabled(bool Value) { SetValue(FNTPEnabled, Value); }
    const std::string& NTPServer() const { return FNTPServer; }
    void SetNTPServer(const std::string& Value) { SetValue(FNTPServer, Value); }
    // "GMT " and TimeZone / -3600 truncated toward zero.
    std::string GetTimeZoneStr() const;

    void DoSetNowCam(TDateTime CameraTime, TDateTime ComputerTime) {
        FNowCamera = CameraTime;
        FNowCurr = ComputerTime;
    }
    void DoSetTimeZone(int32_t Value) { FTimeZone = Value; }
    void DoSetNTPEnabled(bool Value) { FNTPEnabled = Value; }
    void DoSetNTPServer(const std::string& Value) { FNTPServer = Value; }

private:
    uint32_t FSec1970 = 0;
    bool FSyncWithPC = false;
    TDateTime FNowCamera = 0;
    TDateTime FNowCurr = 0;
    int32_t FTimeZone = 0;
    bool FNTPEnabled = false;
    std::string FNTPServer;
};

// ---------------------------------------------------------------------------------------------
// Wireless LAN

class TZkWEP;
class TZkWPA;
class TZkWirelessLan;
class TZkWirelessNetworkItem;

class TZkWEPKey : public TZkBaseItem {
public:
    explicit TZkWEPKey(TCollection* Collection);
    void Assign(const TPersistent* Source) override;

    const std::string& Key() const { return FKey; }
    void SetKey(const std::string& Value) { SetValue(FKey, Value); }
    TZkWiFiEncryptionBits KeyBits() const { return FKeyBits; }
    void SetKeyBits(TZkWiFiEncryptionBits Value) { SetValue(FKeyBits, Value); }
    void DoSet(const std::string& AKey, TZkWiFiEncryptionBits ABits) {
        FKey = AKey;
        FKeyBits = ABits;
    }

private:
    std::string FKey;
    TZkWiFiEncryptionBits FKeyBits = zkeb64bits;
};

class TZkWEPKeyCollection : public TZkSettingsCollection {
public:
    explicit TZkWEPKeyCollection(TZkWEP* AOwner);
    void Assign(const TPersistent* Source) override;
    TZkWEPKey* Items(int Index) const { return static_cast<TZkWEPKey*>(TCollection::Items(Index)); }
    // Appends a key and stores both values without sending.
    TZkWEPKey* AddKey(const std::string& Key, TZkWiFiEncryptionBits Bits);

protected:
    std::string DisplayName(int Index) const override { return Items(Index)->Key(); }
};

class TZkWEP : public TPersistent {
public:
    explicit TZkWEP(TZkWirelessNetworkItem* AParent);
    void Assign(const TPersistent* Source) override;
    void ApplyProperties();
    void EndApplyProperties(bool Success);
    void Init(TZkWiFiAuthenticationEncryption AAuthentication, TZkWiFiEncryptionKeyFormat AKeyFormat,
              int32_t ADefaultTXKey);

    TZkWiFiAuthenticationEncryption Authentication() const { return FAuthentication; }
    void SetAuthentication(TZkWiFiAuthenticationEncryption Value);
    TZkWiFiEncryptionKeyFormat KeyFormat() const { return FKeyFormat; }
    void SetKeyFormat(TZkWiFiEncryptionKeyFormat Value);
    int32_t DefaultTXKey() const { return FDefaultTXKey; }
    void SetDefaultTXKey(int32_t Value);
    TZkWEPKeyCollection& Keys() { return *FKeys; }
    const TZkWEPKeyCollection& Keys() const { return *FKeys; }
    // Copies the given keys and applies; null does nothing.
    void SetKeys(const TZkWEPKeyCollection* Value);

private:
    template <class T>
    void Set(T& Field, const T& Value);

    TZkWirelessNetworkItem* FParent;
    TZkWiFiAuthenticationEncryption FAuthentication = zkaeOpenSystem;
    TZkWiFiEncryptionKeyFormat FKeyFormat = zkefHex;
    int32_t FDefaultTXKey = 1;
    std::unique_ptr<TZkWEPKeyCollection> FKeys;
};

class TZkWPA : public TPersistent {
public:
    explicit TZkWPA(TZkWirelessNetworkItem* AParent) : FParent(AParent) {}
    void Assign(const TPersistent* Source) override;
    void Init(const std::string& AShareKey) { FShareKey = AShareKey; }
    const std::string& ShareKey() const { return FShareKey; }  // never logged or shown
    void SetShareKey(const std::string& Value);

private:
    TZkWirelessNetworkItem* FParent;
    std::string FShareKey;
};

class TZkWirelessNetworkItem : public TZkBaseItem {
public:
    explicit TZkWirelessNetworkItem(TCollection* Collection);
    void Assign(const TPersistent* Source) override;
    void Init(const std::string& ASSID, TZkWiFiEncryption AEncryption, TZkWiFiNetworkType ANetworkType,
              const std::string& AMac, int32_t AQuality);

    const std::string& SSID() const { return FSSID; }
    void SetSSID(const std::string& Value) { SetValue(FSSID, Value); }
    TZkWiFiEncryption Encryption() const { return FEncryption; }
    void SetEncryption(TZkWiFiEncryption Value) { SetValue(FEncryption, Value); }
    TZkWiFiNetworkType NetworkType() const { return FNetworkType; }
    void SetNetworkType(TZkWiFiNetworkType Value) { SetValue(FNetworkType, Value); }
    TZkWEP& WEP() { return *FWEP; }
    const TZkWEP& WEP() const { return *FWEP; }
    void SetWEP(const TZkWEP* Value);
    TZkWPA& WPA() { return *FWPA; }
    const TZkWPA& WPA() const { return *FWPA; }
    void SetWPA(const TZkWPA* Value);
    const std::string& Mac() const { return FMac; }
    int32_t Quality() const { return FQuality; }

private:
    std::string FSSID;
    TZkWiFiEncryption FEncryption = zketNone;
    TZkWiFiNetworkType FNetworkType = zkntInfra;
    std::unique_ptr<TZkWEP> FWEP;
    std::unique_ptr<TZkWPA> FWPA;
    std::string FMac;
    int32_t FQuality = -1;
};

class TZkWirelessNetworkCollection : public TZkSettingsCollection {
public:
    explicit TZkWirelessNetworkCollection(TZkWirelessLan* AOwner);
    void Assign(const TPersistent* Source) override;
    TZkWirelessNetworkItem* Items(int Index) const {
        return static_cast<TZkWirelessNetworkItem*>(TCollection::Items(Index));
    }
    TZkWirelessNetworkItem* Add() { return static_cast<TZkWirelessNetworkItem*>(TCollection::Add()); }

protected:
    std::string DisplayName(int Index) const override { return Items(Index)->SSID(); }
};

class TZkWirelessLan : public TZkBaseProperty {
public:
    explicit TZkWirelessLan(TPersistent* AParent);
    void Assign(const TPersistent* Source) override;
    TZkCamPropertyGroup GetIPCamPropertyGroup() const override { return zkcpWirelessLan; }

    bool IsUsed() const { return FIsUsed; }
    void SetIsUsed(bool Value) { SetValue(FIsUsed, Value); }
    int32_t CurrentConnectionIndex() const { return FCurrentConnectionIndex; }
    // Clamped to 0 .. count - 1 (-1 for an empty list).
    void SetCurrentConnectionIndex(int32_t Value);
    TZkWirelessNetworkCollection& Networks() { return *FNetworks; }
    const TZkWirelessNetworkCollection& Networks() const { return *FNetworks; }
    void SetNetworks(const TZkWirelessNetworkCollection* Value);
    // The network in use; on an empty list one is added (silently) and becomes current.
    TZkWirelessNetworkItem* CurrentConnection();
    // Off, index 0, no networks; sends nothing.
    void Clear();
    bool Scan() { return CallMethod(zkcm_wlScan, ""); }
    bool GetScanResults() { return CallMethod(zkcm_wlScanResults, ""); }
    void DoSetIsUsed(bool Value) { FIsUsed = Value; }
    void DoSetCurrentConnectionIndex(int32_t Value) { FCurrentConnectionIndex = Value; }

private:
    bool FIsUsed = false;
    int32_t FCurrentConnectionIndex = -1;
    std::unique_ptr<TZkWirelessNetworkCollection> FNetworks;
};

// ---------------------------------------------------------------------------------------------
// ADSL (PPPoE)

class TZkADSL : public TZkBaseProperty {
public:
    explicit TZkADSL(TPersistent* AParent) : TZkBaseProperty(AParent) {}
    void Assign(const TPersistent* Source) override;
    TZkCamPropertyGroup GetIPCamPropertyGroup() const override { return zkcpADSL; }
    void Init(bool AIsUsed, const std::string& AUser, const std::string& APassword);

    bool IsUsed() const { return FIsUsed; }
    void SetIsUsed(bool Value) { SetValue(FIsUsed, Value); }
    const std::string& User() const { return FUser; }
    void SetUser(const std::string& Value) { SetValue(FUser, Value); }
    const std::string& Password() const { return FPassword; }  // never logged or shown
    void SetPassword(const std::string& Value) { SetValue(FPassword, Value); }

private:
    bool FIsUsed = false;
    std::string FUser;
    std::string FPassword;
};

// ---------------------------------------------------------------------------------------------
// Mail

class TZkMailService;

class TZkMailAuthentication : public TPersistent {
public:
    explicit TZkMailAuthentication(TZkMailService* AParent) : FParent(AParent) {}
    void Assign(const TPersistent* Source) override;
    void Init(bool ANeedAuthentication, const std::string& ASMTPUser, const std::string& ASMTPPassword,
              TZkTLS ASMTPTLS);

    bool NeedAuthentication() const { return FNeedAuthentication; }
    void SetNeedAuthentication(bool Value) { Set(FNeedAuthentication, Value); }
    const std::string& SMTPUser() const { return FSMTPUser; }
    void SetSMTPUser(const std::string& Value) { Set(FSMTPUser, Value); }
    const std::string& SMTPPassword() const { return FSMTPPassword; }  // never logged or shown
    void SetSMTPPassword(const std::string& Value) { Set(FSMTPPassword, Value); }
    TZkTLS SMTPTLS() const { return FSMTPTLS; }
    void SetSMTPTLS(TZkTLS Value) { Set(FSMTPTLS, Value); }

private:
    template <class T>
    void Set(T& Field, const T& Value);

    TZkMailService* FParent;
    bool FNeedAuthentication = false;
    std::string FSMTPUser;
    std::string FSMTPPassword;
    TZkTLS FSMTPTLS = zktlsNone;
};

class TZkMailReceiver : public TZkBaseItem {
public:
    explicit TZkMailReceiver(TCollection* Collection);
    // Applies the mail group first, leaving this receiver out of the write.
    ~TZkMailReceiver() override;
    void Assign(const TPersistent* Source) override;

    const std::string& Receiver() const { return FReceiver; }
    void SetReceiver(const std::string& Value) { SetValue(FReceiver, Value); }
    void DoSetReceiver(const std::string& Value) { FReceiver = Value; }
    // Being freed: the group's write leaves it out.
    bool Leaving() const { return FLeaving; }

private:
    std::string FReceiver;
    bool FLeaving = false;
};

class TZkMailReceiverCollection : public TZkSettingsCollection {
public:
    explicit TZkMailReceiverCollection(TZkMailService* AOwner);
    void Assign(const TPersistent* Source) override;
    TZkMailReceiver* Items(int Index) const { return static_cast<TZkMailReceiver*>(TCollection::Items(Index)); }
    // Appends a receiver and stores the address directly.
    TZkMailReceiver* AddReceiver(const std::string& Address);
    // The addresses of the receivers that stay (one being freed is left out).
    std::vector<std::string> Addresses() const;

protected:
    std::string DisplayName(int Index) const override { return Items(Index)->Receiver(); }
};

class TZkMailService : public TZkBaseProperty {
public:
    explicit TZkMailService(TPersistent* AParent);
    ~TZkMailService() override;
    void Assign(const TPersistent* Source) override;
    TZkCamPropertyGroup GetIPCamPropertyGroup() const override { return zkcpMailService; }
    void Init(const std::string& ASender, const std::string& ASMTPServer, const std::string& ASMTPPort,
              bool AReportInternetIPbyMail);

    const std::string& Sender() const { return FSender; }
    void SetSender(const std::string& Value) { SetValue(FSender, Value); }
    TZkMailReceiverCollection& Receivers() { return *FReceivers; }
    const TZkMailReceiverCollection& Receivers() const { return *FReceivers; }
    // Null: status 0, nothing changed.
    void SetReceivers(const TZkMailReceiverCollection* Value);
    const std::string& SMTPServer() const { return FSMTPServer; }
    void SetSMTPServer(const std::string& Value) { SetValue(FSMTPServer, Value); }
    const std::string& SMTPPort() const { return FSMTPPort; }
    void SetSMTPPort(const std::string& Value) { SetValue(FSMTPPort, Value); }
    TZkMailAuthentication& Authentication() { return *FAuthentication; }
    const TZkMailAuthentication& Authentication() const { return *FAuthentication; }
    // Null: status 0, nothing changed.
    void SetAuthentication(const TZkMailAuthentication* Value);
    bool ReportInternetIPbyMail() const { return FReportInternetIPbyMail; }
    void SetReportInternetIPbyMail(bool Value) { SetValue(FReportInternetIPbyMail, Value); }

private:
    std::string FSender;
    std::unique_ptr<TZkMailReceiverCollection> FReceivers;
    std::string FSMTPServer;
    std::string FSMTPPort = "25";
    std::unique_ptr<TZkMailAuthentication> FAuthentication;
    bool FReportInternetIPbyMail = false;
};

// ---------------------------------------------------------------------------------------------
// FTP

class TZkFtpService : public TZkBaseProperty {
public:
    explicit TZkFtpService(TPersistent* AParent) : TZkBaseProperty(AParent) {}
    void Assign(const TPersistent* Source) override;
    TZkCamPropertyGroup GetIPCamPropertyGroup() const override { return zkcpFtpService; }
    void Init(const std::string& AServer, const std::string& APort, const std::string& AUser,
              const std::string& APassword, const std::string& AUploadFolder, TZkFTPMode AMode, int32_t AUploadInterval,
              bool AUploadImageEnabled);

    const std::string& Server() const { return FServer; }
    void SetServer(const std::string& Value) { SetValue(FServer, Value); }
    const std::string& Port() const { return FPort; }
    void SetPort(const std::string& Value) { SetValue(FPort, Value); }
    const std::string& User() const { return FUser; }
    void SetUser(const std::string& Value) { SetValue(FUser, Value); }
    const std::string& Password() const { return FPassword; }  // never logged or shown
    void SetPassword(const std::string& Value) { SetValue(FPassword, Value); }
    const std::string& UploadFolder() const { return FUploadFolder; }
    void SetUploadFolder(const std::string& Value) { SetValue(FUploadFolder, Value); }
    TZkFTPMode Mode() const { return FMode; }
    void SetMode(TZkFTPMode Value) { SetValue(FMode, Value); }
    bool UploadImageEnabled() const { return FUploadImageEnabled; }
    void SetUploadImageEnabled(bool Value) { SetValue(FUploadImageEnabled, Value); }
    int32_t UploadInterval() const { return FUploadInterval; }
    void SetUploadInterval(int32_t Value) { SetValue(FUploadInterval, Value); }

private:
    std::string FServer;
    std::string FPort = "21";
    std::string FUser;
    std::string FPassword;
    std::string FUploadFolder;
    TZkFTPMode FMode = ftpmPASV;
    bool FUploadImageEnabled = false;
    int32_t FUploadInterval = 1;
};

// ---------------------------------------------------------------------------------------------
// Alarm

class TZkAlarmService : public TZkBaseProperty {
public:
    static constexpr int32_t kSchedulerHours = 24;
    static constexpr int32_t kSchedulerDays = 7;
    static constexpr int32_t kAreaSize = 10;

    explicit TZkAlarmService(TPersistent* AParent);
    void Assign(const TPersistent* Source) override;
    TZkCamPropertyGroup GetIPCamPropertyGroup() const override { return zkcpAlarmService; }
    void Init(bool AMotionDetectEnabled, int32_t AMotionDetectSensitivity, bool AAlarmInputEnabled,
              TZkAlarmLevel AAlarmTriggerLevel, int32_t AAlarmTriggerInterval, TZkMPicQuality ASnapPicQuality,
              TZkMSaveLocation ASaveLocation, TZkAlarmLevel AOutputLevel, bool AIOLinkage, bool ASendMail,
              bool AUploadImageEnabled, int32_t AUploadImageInterval, bool ARing, bool AAlarmRecord,
              int32_t ARecordSecs, bool ASchedulerEnabled);

    bool MotionDetectEnabled() const { return FMotionDetectEnabled; }
    void SetMotionDetectEnabled(bool Value) { SetValue(FMotionDetectEnabled, Value); }
    int32_t MotionDetectSensitivity() const { return FMotionDetectSensitivity; }
    void SetMotionDetectSensitivity(int32_t Value) { SetValue(FMotionDetectSensitivity, Value); }
    bool AlarmInputEnabled() const { return FAlarmInputEnabled; }
    void SetAlarmInputEnabled(bool Value) { SetValue(FAlarmInputEnabled, Value); }
    TZkAlarmLevel AlarmTriggerLevel() const { return FAlarmTriggerLevel; }
    void SetAlarmTriggerLevel(TZkAlarmLevel Value) { SetValue(FAlarmTriggerLevel, Value); }
    bool IOLinkage() const { return FIOLinkage; }
    void SetIOLinkage(bool Value) { SetValue(FIOLinkage, Value); }
    TZkAlarmLevel OutputLevel() const { return FOutputLevel; }
    void SetOutputLevel(TZkAlarmLevel Value) { SetValue(FOutputLevel, Value); }
    bool SendMail() const { return FSendMail; }
    void SetSendMail(bool Value) { SetValue(FSendMail, Value); }
    bool UploadImageEnabled() const { return FUploadImageEnabled; }
    void SetUploadImageEnabled(bool Value) { SetValue(FUploadImageEnabled, Value); }
    int32_t UploadImageInterval() const { return FUploadImageInterval; }
    void SetUploadImageInterval(int32_t Value) { SetValue(FUploadImageInterval, Value); }
    bool Ring() const { return FRing; }
    void SetRing(bool Value) { SetValue(FRing, Value); }
    bool AlarmRecord() const { return FAlarmRecord; }
    void SetAlarmRecord(bool Value) { SetValue(FAlarmRecord, Value); }
    int32_t RecordSec() const { return FRecordSecs; }
    void SetRecordSec(int32_t Value) { SetValue(FRecordSecs, Value); }
    bool Scheduler() const { return FSchedulerEnabled; }
    void SetScheduler(bool Value) { SetValue(FSchedulerEnabled, Value); }
    TZkMPicQuality SchedulerSnapPicQuality() const { return FSchedulerSnapPicQuality; }
    void SetSchedulerSnapPicQuality(TZkMPicQuality Value) { SetValue(FSchedulerSnapPicQuality, Value); }
    TZkMSaveLocation SchedulerSaveLocation() const { return FSchedulerSaveLocation; }
    void SetSchedulerSaveLocation(TZkMSaveLocation Value) { SetValue(FSchedulerSaveLocation, Value); }
    int32_t AlarmTriggerInterval() const { return FAlarmTriggerInterval; }
    void SetAlarmTriggerInterval(int32_t Value) { SetValue(FAlarmTriggerInterval, Value); }

    // Hour taken mod 24 (a negative hour or a day outside 1 .. 7 reads 0).
    int32_t SchedulerEnabled(int32_t Hour, int32_t Day) const;
    // A day outside 1 .. 7 or a negative hour: status 1, nothing changed.
    void SetSchedulerEnabled(int32_t Hour, int32_t Day, int32_t Value);
    // 0 outside the 10 x 10 table.
    int32_t Area(int32_t Row, int32_t Column) const;
    void SetArea(int32_t Row, int32_t Column, int32_t Value);
    bool IsSchedulerSet() const;
    // Store-only access for the vendor parsers (hour 0 .. 23, day 1 .. 7; row and column 0 .. 9).
    void DoSetSchedulerCell(int32_t Hour, int32_t Day, int32_t Value);
    void DoSetAreaCell(int32_t Row, int32_t Column, int32_t Value);
    void DoClearScheduler();

private:
    bool FMotionDetectEnabled = false;
    int32_t FMotionDetectSensitivity = 5;
    bool FAlarmInputEnabled = false;
    TZkAlarmLevel FAlarmTriggerLevel = zkalLow;
    bool FIOLinkage = false;
    TZkAlarmLevel FOutputLevel = zkalLow;
    bool FSendMail = false;
    bool FUploadImageEnabled = false;
    int32_t FUploadImageInterval = 1;
    bool FRing = false;
    bool FAlarmRecord = false;
    int32_t FRecordSecs = 30;
    bool FSchedulerEnabled = false;
    TZkMPicQuality FSchedulerSnapPicQuality = zkmpqNormal;
    TZkMSaveLocation FSchedulerSaveLocation = zkmslNotUse;
    int32_t FAlarmTriggerInterval = 0;
    std::array<std::array<int32_t, kSchedulerDays>, kSchedulerHours> FSchedulerData{};
    std::array<std::array<int32_t, kAreaSize>, kAreaSize> FAreaData{};
};

// ---------------------------------------------------------------------------------------------
// Pan/tilt settings (movement and LED, two groups in one object)

class TZkPTZSettings : public TZkBaseProperty {
public:
    explicit TZkPTZSettings(TPersistent* AParent) : TZkBaseProperty(AParent) {}
    void Assign(const TPersistent* Source) override;
    TZkCamPropertyGroup GetIPCamPropertyGroup() const override { return zkcpPTZSettings; }
    // Reads the movement group, then the LED group; true when both succeeded.
    bool GetProperties() override;
    bool ApplyLed() { return DoApplyProperties(zkcpPTZSettingsLed); }

    void InitLed(TZkLedMode ALedMode, bool AAutoLed);
    void InitMovement(bool ACenterOnStart, int32_t AAutoPatrolInterval, TZkPatrolType AAutoPatrolType,
                      int32_t APatrolHoriz, int32_t APatrolVert, int32_t APatrolRate, int32_t APatrolUpRate,
                      int32_t APatrolDownRate, int32_t APatrolLeftRate, int32_t APatrolRightRate);

    TZkLedMode LedMode() const { return FLedMode; }
    void SetLedMode(TZkLedMode Value) { SetLed(FLedMode, Value); }
    bool AutoLed() const { return FAutoLed; }
    void SetAutoLed(bool Value) { SetLed(FAutoLed, Value); }
    bool CenterOnStart() const { return FCenterOnStart; }
    void SetCenterOnStart(bool Value) { SetValue(FCenterOnStart, Value); }
    int32_t AutoPatrolInterval() const { return FAutoPatrolInterval; }
    void SetAutoPatrolInterval(int32_t Value) { SetValue(FAutoPatrolInterval, Value); }
    TZkPatrolType AutoPatrolType() const { return FAutoPatrolType; }
    void SetAutoPatrolType(TZkPatrolType Value) { SetValue(FAutoPatrolType, Value); }
    int32_t PatrolHoriz() const { return FPatrolHoriz; }
    void SetPatrolHoriz(int32_t Value) { SetValue(FPatrolHoriz, Value); }
    int32_t PatrolVert() const { return FPatrolVert; }
    void SetPatrolVert(int32_t Value) { SetValue(FPatrolVert, Value); }
    int32_t PatrolRate() const { return FPatrolRate; }
    void SetPatrolRate(int32_t Value) { SetValue(FPatrolRate, Value); }
    int32_t PatrolUpRate() const { return FPatrolUpRate; }
    void SetPatrolUpRate(int32_t Value) { SetValue(FPatrolUpRate, Value); }
    int32_t PatrolDownRate() const { return FPatrolDownRate; }
    void SetPatrolDownRate(int32_t Value) { SetValue(FPatrolDownRate, Value); }
    int32_t PatrolLeftRate() const { return FPatrolLeftRate; }
    void SetPatrolLeftRate(int32_t Value) { SetValue(FPatrolLeftRate, Value); }
    int32_t PatrolRightRate() const { return FPatrolRightRate; }
    void SetPatrolRightRate(int32_t Value) { SetValue(FPatrolRightRate, Value); }

private:
    template <class T>
    void SetLed(T& Field, const T& Value) {
        if (Field == Value) {
            EndApply(true);
            return;
        }
        Field = Value;
        ApplyLed();
    }

    TZkLedMode FLedMode = lmOff;
    bool FAutoLed = false;
    bool FCenterOnStart = false;
    int32_t FAutoPatrolInterval = 0;
    TZkPatrolType FAutoPatrolType = ptBoth;
    int32_t FPatrolHoriz = 100;
    int32_t FPatrolVert = 100;
    int32_t FPatrolRate = 100;
    int32_t FPatrolUpRate = 100;
    int32_t FPatrolDownRate = 100;
    int32_t FPatrolLeftRate = 100;
    int32_t FPatrolRightRate = 100;
};

// ---------------------------------------------------------------------------------------------
// Decoder

class TZkDecoder : public TZkBaseProperty {
public:
    explicit TZkDecoder(TPersistent* AParent) : TZkBaseProperty(AParent) {}
    void Assign(const TPersistent* Source) override;
    TZkCamPropertyGroup GetIPCamPropertyGroup() const override { return zkcpDecoder; }
    void Init(int32_t ABitrate) { FBitrate = ABitrate; }
    // The pan/tilt decoder's baud rate.
    int32_t Bitrate() const { return FBitrate; }
    void SetBitrate(int32_t Value) { SetValue(FBitrate, Value); }

private:
    int32_t FBitrate = 0;
};

// ---------------------------------------------------------------------------------------------
// The root

class TZkCameraParameters : public TZkBaseProperty {
public:
    // Parent: the camera, or null for a detached copy (a read in progress).
    explicit TZkCameraParameters(TPersistent* AParent);
    ~TZkCameraParameters() override;
    void Assign(const TPersistent* Source) override;
    TZkCamPropertyGroup GetIPCamPropertyGroup() const override { return zkcpParameters; }
    // Each root setter sends its own URL.
    bool ApplyProperties() override { return false; }
    TZkCamProperties GetAvailableCamProperties() override;
    TZkCamProperties GetAccessibleCamProperties() override;
    TZkCamMethods GetAvailableCamMethods() override;
    TZkCamMethods GetAccessibleCamMethods() override;

    // Hands URL to the camera's SetProperty; false without a camera.
    bool Update(const std::string& URL, TZkCamPropertyGroup Group);

    const std::string& ID() const { return FID; }
    void SetID(const std::string& Value) { FID = Value; }
    const std::string& Version() const { return FVersion; }
    void SetVersion(const std::string& Value) { FVersion = Value; }
    const std::string& Alias() const { return FAlias; }
    void SetAlias(const std::string& Value);
    // The alias the camera reported, kept only while AutoUpdateAlias is on.
    void SetAliasFromAPI(const std::string& Value);
    bool UPnPtoMapPort() const { return FUPnPtoMapPort; }
    void SetUPnPtoMapPort(bool Value);
    void DoSetUPnPtoMapPort(bool Value) { FUPnPtoMapPort = Value; }
    bool AutoUpdateAlias() const { return FAutoUpdateAlias; }
    void SetAutoUpdateAlias(bool Value) { FAutoUpdateAlias = Value; }

    TZkCamNetworkProperties& Network() { return *FNetwork; }
    TZkDateTimeParameter& DateTimeParameter() { return *FDateTimeParameter; }
    TZkWirelessLan& WirelessLan() { return *FWirelessLan; }
    TZkADSL& ADSL() { return *FADSL; }
    TZkMailService& MailService() { return *FMailService; }
    TZkFtpService& FtpService() { return *FFtpService; }
    TZkAlarmService& AlarmService() { return *FAlarmService; }
    TZkPTZSettings& PTZSettings() { return *FPTZSettings; }
    TZkDecoder& Decoder() { return *FDecoder; }
    const TZkCamNetworkProperties& Network() const { return *FNetwork; }
    const TZkDateTimeParameter& DateTimeParameter() const { return *FDateTimeParameter; }
    const TZkWirelessLan& WirelessLan() const { return *FWirelessLan; }
    const TZkADSL& ADSL() const { return *FADSL; }
    const TZkMailService& MailService() const { return *FMailService; }
    const TZkFtpService& FtpService() const { return *FFtpService; }
    const TZkAlarmService& AlarmService() const { return *FAlarmService; }
    const TZkPTZSettings& PTZSettings() const { return *FPTZSettings; }
    const TZkDecoder& Decoder() const { return *FDecoder; }
    // Assigning a group copies it in and applies it.
    void SetNetwork(const TZkCamNetworkProperties* Value);
    void SetDateTimeParameter(const TZkDateTimeParameter* Value);
    void SetWirelessLan(const TZkWirelessLan* Value);
    void SetADSL(const TZkADSL* Value);
    void SetMailService(const TZkMailService* Value);
    void SetFtpService(const TZkFtpService* Value);
    void SetAlarmService(const TZkAlarmService* Value);
    void SetPTZSettings(const TZkPTZSettings* Value);
    void SetDecoder(const TZkDecoder* Value);
    // The group object of a group (PTZ for both PTZ groups); null for the others.
    TZkBaseProperty* Group(TZkCamPropertyGroup Group);

    TZkCameraTypes IPCameraTypes() const;
    TZkDeviceType DeviceType() const;
    TZkUserAccess UserAccess() const;
    // "Foscam, Axis" and so on; "NoCamera" when no maker with a name is known.
    std::string IPCameraTypesStr() const;
    std::string UserAccessStr() const;

    // Device methods.
    bool UpgradeDeviceFirmware(const std::string& FileName);
    bool Backup(const std::string& FileName);
    bool Restore(const std::string& FileName);
    bool RestoreFactorySettings();
    bool RebootDevice();
    std::string Log();

private:
    std::string FID;
    std::string FVersion;
    std::string FAlias;
    std::unique_ptr<TZkCamNetworkProperties> FNetwork;
    std::unique_ptr<TZkDateTimeParameter> FDateTimeParameter;
    std::unique_ptr<TZkWirelessLan> FWirelessLan;
    std::unique_ptr<TZkADSL> FADSL;
    bool FUPnPtoMapPort = false;
    std::unique_ptr<TZkMailService> FMailService;
    std::unique_ptr<TZkFtpService> FFtpService;
    std::unique_ptr<TZkAlarmService> FAlarmService;
    std::unique_ptr<TZkPTZSettings> FPTZSettings;
    std::unique_ptr<TZkDecoder> FDecoder;
    bool FAutoUpdateAlias = true;
};

// ---------------------------------------------------------------------------------------------
// A read in progress: what a vendor parser fills from a camera's reply, detached from the
// camera so that a read on any thread touches none of its settings and a failed read changes
// nothing. It starts as a copy of the camera's values; the done side stores the read group
// into the camera on the main thread.

// The image settings of a camera as a read reports them.
struct TZkCamImageValues {
    int32_t Brightness = 96;
    int32_t Contrast = 4;
    int32_t Hue = 50;
    int32_t Saturation = 50;
    int32_t Sharpness = 50;
    int32_t Flip = 0;  // bit 1 horizontal mirror, bit 0 vertical flip
    TZkVideoResolution VideoResolution = zkDefault;
    TZkQualityType Quality = qtStandard;
    TZkCamFocus FocusType = zkcfFocusAuto;
    int32_t FocusDistance = 1;
    TZkVideoMode VideoMode = vm50HZ;
};

struct TZkCamReadResult {
    TZkCamReadResult();
    ~TZkCamReadResult();
    // Copies the camera's current values (settings tree, image settings, users).
    void CopyFrom(TZkCamera& Camera);
    // Stores Group (zkcpAll: everything) into the camera without sending. Main thread.
    void StoreInto(TZkCamera& Camera, TZkCamPropertyGroup Group) const;

    std::unique_ptr<TZkCameraParameters> Parameters;  // detached: its setters send nothing
    TZkCamImageValues Image;
    std::unique_ptr<TZkCamUserCollection> Users;  // without hooks
    int32_t MaxUsers = 0;
    // Why the read failed: request and key, never a credential.
    std::string Error;
};

}  // namespace orbusta
