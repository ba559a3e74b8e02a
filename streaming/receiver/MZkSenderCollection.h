// The receiver's accepted-sender lists: per-kind lists of sender GUIDs inside the items of the
// published Senders collection (each item also names a peer to poll), the acceptance rule
// over them, and the lock-protected key list of reassembly buffers. Collections own their
// items; they are edited on the main thread; the key list may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/MZkType.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Collections.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

class TBitmap;
class TWavelet;
class TStringList;
class TZkImageWrapper;
class TZkSenderCollection;
class TZkSenderCollectionEx;

// One accepted sender of one kind; an all-zero GUID stands for every sender.
class TZkSenderItem : public TCollectionItem {
public:
    explicit TZkSenderItem(TCollection* Collection);
    ~TZkSenderItem() override;

    void Assign(const TPersistent* Source) override;
    std::string GetDisplayName() const { return FGUIDFrom; }

    const std::string& GUIDFrom() const { return FGUIDFrom; }
    // Stores the text; empty gives the all-zero GUID. Text that does not parse raises
    // EZkMediaError "Invalid GUID value" with the text kept and the GUID unchanged.
    void SetGUIDFrom(const std::string& Value);
    const TGUID& GUID() const { return nGUIDFrom; }

private:
    std::string FGUIDFrom;
    TGUID nGUIDFrom{};
};

// The change hooks of the sender collections, called with the item as Sender.
struct TZkSenderHooks {
    TNotifyEvent OnAdd;
    TNotifyEvent OnModify;
    TNotifyEvent OnRemove;
};

// A list of accepted senders of one kind, owned by a TZkSenderItemEx.
class TZkSenderCollection : public TCollection {
public:
    explicit TZkSenderCollection(TPersistent* Owner);
    // Frees the items while the hooks still exist.
    ~TZkSenderCollection() override;

    TPersistent* GetOwner() const override { return FOwner; }
    // The GUIDFrom texts in item order replace the list's lines.
    void AssignTo(TStringList& Dest) const;
    void Assign(const TPersistent* Source) override;

    TZkSenderItem* Items(int Index) const { return static_cast<TZkSenderItem*>(TCollection::Items(Index)); }
    TZkSenderItem* Add() { return static_cast<TZkSenderItem*>(TCollection::Add()); }
    // The index of the first item that is all-zero or equals the parsed GUID; -1 when none.
    // A text that does not parse matches only an all-zero item.
    int FindGUID(const std::string& GUID) const;
    // Appends an item when FindGUID gives -1 (true), else false.
    bool AddGUID(const std::string& GUID);
    // Deletes the item FindGUID gives (which may be an all-zero item); false when none.
    bool DeleteGUID(const std::string& GUID);
    // True when an item is all-zero or equals Guid.
    bool Contains(const TGUID& Guid) const;

    TZkSenderHooks Hooks;

protected:
    // The copy into another persistent object stays the base's (and protected); the list
    // overload above is an addition, not a replacement.
    using TCollection::AssignTo;

private:
    TPersistent* FOwner;
};

// One item of the receiver's Senders: a sender to poll (GUID, host, port) and, without a GUID,
// per-kind lists of senders to accept, each with its default for an empty list.
class TZkSenderItemEx : public TCollectionItem {
public:
    explicit TZkSenderItemEx(TCollection* Collection);
    ~TZkSenderItemEx() override;

    void Assign(const TPersistent* Source) override;
    std::string GetDisplayName() const { return FGUIDFrom; }

    const std::string& GUIDFrom() const { return FGUIDFrom; }
    void SetGUIDFrom(const std::string& Value);  // as TZkSenderItem's
    const TGUID& GUID() const { return nGUIDFrom; }

    TZkSenderCollection* VideoSenders() const { return FVideoSenders.get(); }
    TZkSenderCollection* AudioSenders() const { return FAudioSenders.get(); }
    TZkSenderCollection* UserDataSenders() const { return FUserDataSenders.get(); }
    TZkSenderCollection* FileSenders() const { return FFileSenders.get(); }
    TZkSenderCollection* CmdSenders() const { return FCmdSenders.get(); }
    void SetVideoSenders(const TZkSenderCollection* Value) { SetList(*FVideoSenders, Value); }
    void SetAudioSenders(const TZkSenderCollection* Value) { SetList(*FAudioSenders, Value); }
    void SetUserDataSenders(const TZkSenderCollection* Value) { SetList(*FUserDataSenders, Value); }
    void SetFileSenders(const TZkSenderCollection* Value) { SetList(*FFileSenders, Value); }
    void SetCmdSenders(const TZkSenderCollection* Value) { SetList(*FCmdSenders, Value); }

    // The list of a data-kind word: 1 video, 2 audio, 4 user data, 16 files, anything else
    // commands. / Its default flag: only the five words have one (false for any other).
    TZkSenderCollection* ListOfKind(uint16_t DataType) const;
    bool DefaultOfKind(uint16_t DataType) const;
    // The list of a media type.
    TZkSenderCollection* ListOf(TZkMediaType MediaType) const;

    bool VideoDefaultAcceptAll = true;
    bool AudioDefaultAcceptAll = true;
    bool UserDefaultAcceptAll = true;
    bool FileDefaultAcceptAll = true;
    bool CmdDefaultAcceptAll = true;
    std::string SenderHost;
    uint16_t SenderPort = 0;

private:
    void SetList(TZkSenderCollection& List, const TZkSenderCollection* Value);
    void TakeHooks(TZkSenderCollection& List);

    std::string FGUIDFrom;
    TGUID nGUIDFrom{};
    std::unique_ptr<TZkSenderCollection> FVideoSenders, FAudioSenders, FUserDataSenders, FFileSenders, FCmdSenders;
};

// The receiver's Senders collection; its owner is the receiver component.
class TZkSenderCollectionEx : public TCollection {
public:
    explicit TZkSenderCollectionEx(TPersistent* Owner);
    ~TZkSenderCollectionEx() override;

    TPersistent* GetOwner() const override { return FOwner; }
    void AssignTo(TStringList& Dest) const;
    void Assign(const TPersistent* Source) override;

    TZkSenderItemEx* Items(int Index) const { return static_cast<TZkSenderItemEx*>(TCollection::Items(Index)); }
    TZkSenderItemEx* Add() { return static_cast<TZkSenderItemEx*>(TCollection::Add()); }

    // The acceptance rule for a block of kind DataType from GUIDFrom: an item with a GUID
    // accepts exactly that sender for every kind; an item without one accepts by its list of
    // the kind (an entry that is all-zero or equals GUIDFrom), or by the kind's default when
    // the list is empty. The first item that accepts decides; none gives false.
    bool IsSenderAccepted(uint16_t DataType, const TGUID& GUIDFrom) const;

    TZkSenderHooks Hooks;

protected:
    // The copy into another persistent object stays the base's (and protected); the list
    // overload above is an addition, not a replacement.
    using TCollection::AssignTo;

private:
    TPersistent* FOwner;
};

// ---------------------------------------------------------------------------------------------
// Key list: reassembly buffers keyed by a 64-bit key and an optional sender GUID.

class TZkKeyList;

class TZkKeyItem : public TObject {
public:
    explicit TZkKeyItem(int64_t AKey);
    TZkKeyItem(int64_t AKey, const TGUID& GUID);
    ~TZkKeyItem() override;
    // PartStart, IndexPart := 0, IsFirst := true, both streams emptied.
    void Clear();

    TZkKeyList* Owner = nullptr;  // not set
    int64_t Key = 0;
    TGUID nGUIDFrom{};
    TMemoryStream ReceiveStream;
    TMemoryStream JPEGStream;
    std::unique_ptr<TZkImageWrapper> Jpg;
    std::unique_ptr<TBitmap> ShaderImg;  // 24-bit
    std::unique_ptr<TWavelet> Wavelet;
    uint16_t OldChangedImg = 0;
    uint32_t PartStart = 0;
    uint16_t IndexPart = 0;
    bool IsFirst = true;
};

// Oldest first, at most kMaxItems; every call takes the list's lock. A returned item stays
// valid until it is deleted; callers that share it between threads guard it themselves.
class TZkKeyList : public TObject {
public:
    static constexpr int kMaxItems = 9999;

    TZkKeyList() = default;
    ~TZkKeyList() override = default;

    // Null for a null stream; else a new item holding Stream's bytes from its position to its
    // end (possibly none), rewound; the oldest items go when the list grows beyond the cap.
    TZkKeyItem* AddKey(int64_t Key, TMemoryStream* Stream);
    TZkKeyItem* AddKeyGUID(int64_t Key, const TGUID& GUID, TMemoryStream* Stream);
    // Null when Stream is null or has no bytes after its position; else the bytes are
    // appended to the first item of the key (and GUID), made when missing; rewound.
    TZkKeyItem* AddData(int64_t Key, TMemoryStream* Stream);
    TZkKeyItem* AddDataGUID(int64_t Key, const TGUID& GUID, TMemoryStream* Stream);
    TZkKeyItem* GetKey(int64_t Key);
    TZkKeyItem* GetKeyGUID(int64_t Key, const TGUID& GUID);
    void ClearData(int64_t Key);
    void ClearDataGUID(int64_t Key, const TGUID& GUID);
    // Frees every item of the key. / Frees the first item of the key and GUID.
    void DeleteKey(int64_t Key);
    void DeleteKeyGUID(int64_t Key, const TGUID& GUID);
    // Clears every item; the items stay.
    void Clear();
    void CutKey();
    void DeleteIndex(int Index);
    int Count() const;

private:
    TZkKeyItem* AddLocked(std::unique_ptr<TZkKeyItem> Item, TMemoryStream& Stream) ZK_REQUIRES(FCriticalSection);
    // AddData and AddDataGUID: GUID null matches any GUID and makes an all-zero one.
    TZkKeyItem* AppendData(int64_t Key, const TGUID* GUID, TMemoryStream* Stream);
    TZkKeyItem* FindLocked(int64_t Key, const TGUID* GUID) ZK_REQUIRES(FCriticalSection);
    void CutLocked() ZK_REQUIRES(FCriticalSection);

    // Not re-entrant: every call takes it once and calls nothing outside the list under it.
    mutable TZkMutex FCriticalSection;
    std::vector<std::unique_ptr<TZkKeyItem>> List ZK_GUARDED_BY(FCriticalSection);
};

}  // namespace orbusta
