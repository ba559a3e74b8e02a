/*
 * Keeps the sender GUIDs a receiver accepts and, separately, a bounded list of byte buffers found
 * by key. An outer item either names one sender or carries five inner lists, and IsSenderAccepted
 * walks the outer items for a data kind, an all-zero GUID in an inner list matching every sender.
 * Items find the change hooks through the collection that holds them, so hooks must be set before
 * items are added if additions are to be heard. Inner lists work on copies of the outer hooks. The
 * key list shares no state with the collections; new buffers enter through AddLocked, which also
 * drops the oldest.
 */
#include "streaming/receiver/MZkSenderCollection.h"

#include <algorithm>

#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/base/MZkStr.h"
#include "foundation/imaging/MZkImg.h"
#include "foundation/imaging/MZkWavelet.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/SysExceptions.h"
#include "platform/vcl/Graphics.h"

namespace orbusta {

namespace {

// Parses a GUID text of the items: empty gives the all-zero GUID; anything that does not
// parse raises "Invalid GUID value".
TGUID ParseSenderGUID(const std::string& Value) {
    if (Value.empty()) return TGUID{};
    try {
        return StringToGUIDA(Value);
    } catch (const Exception&) {
        // Each parse failure leaves as EZkMediaError, the one type FindGUID catches.
        throw EZkMediaError(mzkmsgErrorInvalidGUID.Text);
    }
}

void Call(const TNotifyEvent& Hook, TObject* Item) {
    if (Hook) Hook(Item);
}

// Gives null for an item without a collection, and also once the collection's own destructor has
// finished, because dynamic_cast then sees only the base class. The pointer leads into the
// collection and lives no longer than it.
const TZkSenderHooks* HooksOf(TCollection* Collection) {
    if (auto* c = dynamic_cast<TZkSenderCollection*>(Collection)) return &c->Hooks;
    if (auto* c = dynamic_cast<TZkSenderCollectionEx*>(Collection)) return &c->Hooks;
    return nullptr;
}

// Both sender collections list and copy their items alike. The GUIDFrom texts in item order
// replace Dest's lines.
template <class TList>
void GUIDTextsTo(const TList& List, TStringList& Dest) {
    Dest.Clear();
    for (int i = 0; i < List.Count(); ++i) Dest.Add(List.Items(i)->GUIDFrom());
}

// A source of the same class is copied item by item (itself: nothing to do); any other
// source goes to the persistent base rule.
template <class TList>
void AssignItems(TList& List, const TPersistent* Source) {
    const auto* s = dynamic_cast<const TList*>(Source);
    if (s == nullptr) {
        // The qualified name bypasses virtual dispatch; a plain Assign would come back to the
        // override and from there into this function without end.
        List.TCollection::Assign(Source);
        return;
    }
    // Must come before Clear, which would otherwise empty the source as well.
    if (s == &List) return;
    List.Clear();
    // OnAdd runs inside Add, while the new item is still empty; the copy that follows calls no
    // hook for the item itself.
    for (int i = 0; i < s->Count(); ++i) List.Add()->Assign(s->Items(i));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TZkSenderItem::TZkSenderItem(TCollection* Collection) : TCollectionItem(Collection) {
    // The hook sees an item with an empty text and an all-zero GUID. The text comes later, through
    // SetGUIDFrom with its OnModify or through Assign without one.
    if (const auto* h = HooksOf(Collection)) Call(h->OnAdd, this);
}

TZkSenderItem::~TZkSenderItem() {
    if (const auto* h = HooksOf(Collection())) Call(h->OnRemove, this);
}

// Text and GUID are copied as a pair without parsing, so a text that never parsed is copied too
// and raises nothing here.
void TZkSenderItem::Assign(const TPersistent* Source) {
    if (const auto* s = dynamic_cast<const TZkSenderItem*>(Source)) {
        FGUIDFrom = s->FGUIDFrom;
        nGUIDFrom = s->nGUIDFrom;
        return;
    }
    TCollectionItem::Assign(Source);
}

void TZkSenderItem::SetGUIDFrom(const std::string& Value) {
    FGUIDFrom = Value;
    // A parse error leaves at this point, so OnModify is called only after both fields have
    // changed.
    nGUIDFrom = ParseSenderGUID(Value);
    if (const auto* h = HooksOf(Collection())) Call(h->OnModify, this);
}

// ---------------------------------------------------------------------------------------------

TZkSenderCollection::TZkSenderCollection(TPersistent* Owner) : TCollection(ItemClass<TZkSenderItem>()), FOwner(Owner) {}

// Waiting for the base destructor would be too late: Hooks would be destroyed and HooksOf would no
// longer recognise the class, so the items would go without OnRemove.
TZkSenderCollection::~TZkSenderCollection() { Clear(); }

void TZkSenderCollection::AssignTo(TStringList& Dest) const { GUIDTextsTo(*this, Dest); }

void TZkSenderCollection::Assign(const TPersistent* Source) { AssignItems(*this, Source); }

// The first match wins, whichever way it matches. With the items A, all-zero, B, looking for B
// gives 1 and not 2, because the all-zero item comes first.
int TZkSenderCollection::FindGUID(const std::string& GUID) const {
    TGUID g{};
    bool parsed = true;
    try {
        g = ParseSenderGUID(GUID);
    } catch (const EZkMediaError&) {
        parsed = false;
    }
    for (int i = 0; i < Count(); ++i) {
        const TGUID& own = Items(i)->GUID();
        if (IsNull(own) || (parsed && own == g)) return i;
    }
    return -1;
}

bool TZkSenderCollection::AddGUID(const std::string& GUID) {
    // An all-zero item matches every text, so while the list has one nothing can be added, and
    // even a malformed text gives false instead of raising.
    if (FindGUID(GUID) != -1) return false;
    // Parse before adding so that a bad text leaves no half-made item behind.
    ParseSenderGUID(GUID);
    Add()->SetGUIDFrom(GUID);
    return true;
}

bool TZkSenderCollection::DeleteGUID(const std::string& GUID) {
    const int i = FindGUID(GUID);
    if (i < 0) return false;
    Delete(i);
    return true;
}

bool TZkSenderCollection::Contains(const TGUID& Guid) const {
    for (int i = 0; i < Count(); ++i) {
        const TGUID& own = Items(i)->GUID();
        if (IsNull(own) || own == Guid) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

TZkSenderItemEx::TZkSenderItemEx(TCollection* Collection)
    : TCollectionItem(Collection),
      FVideoSenders(std::make_unique<TZkSenderCollection>(this)),
      FAudioSenders(std::make_unique<TZkSenderCollection>(this)),
      FUserDataSenders(std::make_unique<TZkSenderCollection>(this)),
      FFileSenders(std::make_unique<TZkSenderCollection>(this)),
      FCmdSenders(std::make_unique<TZkSenderCollection>(this)) {
    // The hooks are copied before OnAdd is called, so a handler that fills the inner lists at once
    // already gets their events.
    for (auto* l :
         {FVideoSenders.get(), FAudioSenders.get(), FUserDataSenders.get(), FFileSenders.get(), FCmdSenders.get()})
        TakeHooks(*l);
    if (const auto* h = HooksOf(Collection)) Call(h->OnAdd, this);
}

TZkSenderItemEx::~TZkSenderItemEx() {
    // Called while the inner lists still exist, so the handler can read them.
    if (const auto* h = HooksOf(Collection())) Call(h->OnRemove, this);
    // The lists go first; their items still call the hooks they were given.
    FVideoSenders.reset();
    FAudioSenders.reset();
    FUserDataSenders.reset();
    FFileSenders.reset();
    FCmdSenders.reset();
}

// Copies the hooks by value: a later change to the outer collection's Hooks does not reach this
// list until SetList runs for it. The same handlers serve both levels, so they may get a
// TZkSenderItem or a TZkSenderItemEx.
void TZkSenderItemEx::TakeHooks(TZkSenderCollection& List) {
    if (const auto* h = HooksOf(Collection())) List.Hooks = *h;
}

// Null leaves the list as it is and does not empty it. The entries are replaced under the list's
// present hooks; the outer collection's current ones are taken afterwards.
void TZkSenderItemEx::SetList(TZkSenderCollection& List, const TZkSenderCollection* Value) {
    if (Value == nullptr) return;
    List.Assign(Value);
    TakeHooks(List);
}

void TZkSenderItemEx::Assign(const TPersistent* Source) {
    const auto* s = dynamic_cast<const TZkSenderItemEx*>(Source);
    if (s == nullptr) {
        TCollectionItem::Assign(Source);
        return;
    }
    if (s == this) return;
    FGUIDFrom = s->FGUIDFrom;
    nGUIDFrom = s->nGUIDFrom;
    SenderHost = s->SenderHost;
    SenderPort = s->SenderPort;
    VideoDefaultAcceptAll = s->VideoDefaultAcceptAll;
    AudioDefaultAcceptAll = s->AudioDefaultAcceptAll;
    UserDefaultAcceptAll = s->UserDefaultAcceptAll;
    FileDefaultAcceptAll = s->FileDefaultAcceptAll;
    CmdDefaultAcceptAll = s->CmdDefaultAcceptAll;
    // The inner lists are refilled in place, so pointers to the lists stay valid and their hooks
    // are kept, while pointers to their old entries do not survive.
    FVideoSenders->Assign(s->FVideoSenders.get());
    FAudioSenders->Assign(s->FAudioSenders.get());
    FUserDataSenders->Assign(s->FUserDataSenders.get());
    FFileSenders->Assign(s->FFileSenders.get());
    FCmdSenders->Assign(s->FCmdSenders.get());
}

void TZkSenderItemEx::SetGUIDFrom(const std::string& Value) {
    FGUIDFrom = Value;
    nGUIDFrom = ParseSenderGUID(Value);
    if (const auto* h = HooksOf(Collection())) Call(h->OnModify, this);
}

TZkSenderCollection* TZkSenderItemEx::ListOfKind(uint16_t DataType) const {
    switch (DataType) {
        case 1: return FVideoSenders.get();
        case 2: return FAudioSenders.get();
        case 4: return FUserDataSenders.get();
        case 16: return FFileSenders.get();
        // Commands (8) arrive here along with unknown kinds. A word such as 32 thus uses the
        // command list, but DefaultOfKind gives it false, so an empty list does not accept it.
        default: return FCmdSenders.get();
    }
}

bool TZkSenderItemEx::DefaultOfKind(uint16_t DataType) const {
    switch (DataType) {
        case 1: return VideoDefaultAcceptAll;
        case 2: return AudioDefaultAcceptAll;
        case 4: return UserDefaultAcceptAll;
        case 8: return CmdDefaultAcceptAll;
        case 16: return FileDefaultAcceptAll;
        default: return false;
    }
}

TZkSenderCollection* TZkSenderItemEx::ListOf(TZkMediaType MediaType) const {
    switch (MediaType) {
        case zkmtVideo: return FVideoSenders.get();
        case zkmtAudio: return FAudioSenders.get();
        case zkmtUserData: return FUserDataSenders.get();
        case zkmtFileData: return FFileSenders.get();
        default: return FCmdSenders.get();
    }
}

// ---------------------------------------------------------------------------------------------

TZkSenderCollectionEx::TZkSenderCollectionEx(TPersistent* Owner)
    : TCollection(ItemClass<TZkSenderItemEx>()), FOwner(Owner) {}

TZkSenderCollectionEx::~TZkSenderCollectionEx() { Clear(); }

void TZkSenderCollectionEx::AssignTo(TStringList& Dest) const { GUIDTextsTo(*this, Dest); }

void TZkSenderCollectionEx::Assign(const TPersistent* Source) { AssignItems(*this, Source); }

bool TZkSenderCollectionEx::IsSenderAccepted(uint16_t DataType, const TGUID& GUIDFrom) const {
    for (int i = 0; i < Count(); ++i) {
        const TZkSenderItemEx* item = Items(i);
        if (IsNull(item->GUID())) {
            const TZkSenderCollection* list = item->ListOfKind(DataType);
            // An item can accept but never reject. If the video list holds only A, a video block
            // from B fails here, yet a later item whose GUID is B still accepts it.
            if (list->Count() == 0 ? item->DefaultOfKind(DataType) : list->Contains(GUIDFrom)) return true;
        } else if (item->GUID() == GUIDFrom) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

TZkKeyItem::TZkKeyItem(int64_t AKey) : TZkKeyItem(AKey, TGUID{}) {}

TZkKeyItem::TZkKeyItem(int64_t AKey, const TGUID& GUID)
    : Key(AKey),
      nGUIDFrom(GUID),
      Jpg(std::make_unique<TZkImageWrapper>()),
      ShaderImg(std::make_unique<TBitmap>()),
      Wavelet(std::make_unique<TWavelet>()) {
    ShaderImg->SetPixelFormat(pf24bit);
}

// Defined here because unique_ptr needs the complete image, bitmap and wavelet types to delete
// them, and the header only declares their names.
TZkKeyItem::~TZkKeyItem() = default;

// Resets the reassembly state only; the key, the GUID, OldChangedImg and the three image objects
// stay for the next use.
void TZkKeyItem::Clear() {
    PartStart = 0;
    IndexPart = 0;
    IsFirst = true;
    ReceiveStream.Clear();
    JPEGStream.Clear();
}

TZkKeyItem* TZkKeyList::AddLocked(std::unique_ptr<TZkKeyItem> Item, TMemoryStream& Stream) {
    const int64_t left = Stream.Size() - Stream.Position();
    if (left > 0) Item->ReceiveStream.CopyFrom(Stream, left);
    Item->ReceiveStream.SetPosition(0);
    List.push_back(std::move(Item));
    // The pointer refers to the heap object, not to the vector slot, so it stays valid when
    // trimming moves the slots. Trimming works from the front and cannot reach the item just
    // added.
    TZkKeyItem* result = List.back().get();
    CutLocked();
    return result;
}

// Does not look for an existing key, so a key can occur more than once; lookups then give the
// oldest item.
TZkKeyItem* TZkKeyList::AddKey(int64_t Key, TMemoryStream* Stream) {
    if (Stream == nullptr) return nullptr;
    TZkGuard lock(FCriticalSection);
    return AddLocked(std::make_unique<TZkKeyItem>(Key), *Stream);
}

TZkKeyItem* TZkKeyList::AddKeyGUID(int64_t Key, const TGUID& GUID, TMemoryStream* Stream) {
    if (Stream == nullptr) return nullptr;
    TZkGuard lock(FCriticalSection);
    return AddLocked(std::make_unique<TZkKeyItem>(Key, GUID), *Stream);
}

TZkKeyItem* TZkKeyList::FindLocked(int64_t Key, const TGUID* GUID) {
    for (auto& item : List)
        if (item->Key == Key && (GUID == nullptr || item->nGUIDFrom == *GUID)) return item.get();
    return nullptr;
}

TZkKeyItem* TZkKeyList::AppendData(int64_t Key, const TGUID* GUID, TMemoryStream* Stream) {
    // Checked before the search, so a call without data neither creates an item nor rewinds an
    // existing one.
    if (Stream == nullptr || Stream->Size() - Stream->Position() <= 0) return nullptr;
    TZkGuard lock(FCriticalSection);
    TZkKeyItem* item = FindLocked(Key, GUID);
    if (item == nullptr) return AddLocked(std::make_unique<TZkKeyItem>(Key, GUID ? *GUID : TGUID{}), *Stream);
    // The stream was left rewound, so writing without this seek would overwrite its start. With
    // 100 bytes held and a 50-byte Stream at position 10, 40 bytes are added, giving 140.
    item->ReceiveStream.Seek(0, soEnd);
    item->ReceiveStream.CopyFrom(*Stream, Stream->Size() - Stream->Position());
    item->ReceiveStream.SetPosition(0);
    return item;
}

TZkKeyItem* TZkKeyList::AddData(int64_t Key, TMemoryStream* Stream) { return AppendData(Key, nullptr, Stream); }

TZkKeyItem* TZkKeyList::AddDataGUID(int64_t Key, const TGUID& GUID, TMemoryStream* Stream) {
    return AppendData(Key, &GUID, Stream);
}

// The lock covers only the search. The item can be freed later by a delete or by an addition that
// pushes it out as the oldest.
TZkKeyItem* TZkKeyList::GetKey(int64_t Key) {
    TZkGuard lock(FCriticalSection);
    return FindLocked(Key, nullptr);
}

TZkKeyItem* TZkKeyList::GetKeyGUID(int64_t Key, const TGUID& GUID) {
    TZkGuard lock(FCriticalSection);
    return FindLocked(Key, &GUID);
}

void TZkKeyList::ClearData(int64_t Key) {
    TZkGuard lock(FCriticalSection);
    if (auto* item = FindLocked(Key, nullptr)) item->Clear();
}

void TZkKeyList::ClearDataGUID(int64_t Key, const TGUID& GUID) {
    TZkGuard lock(FCriticalSection);
    if (auto* item = FindLocked(Key, &GUID)) item->Clear();
}

void TZkKeyList::DeleteKey(int64_t Key) {
    TZkGuard lock(FCriticalSection);
    // Removes all duplicates that AddKey may have made, whereas ClearData empties only the first.
    std::erase_if(List, [&](const auto& item) { return item->Key == Key; });
}

void TZkKeyList::DeleteKeyGUID(int64_t Key, const TGUID& GUID) {
    TZkGuard lock(FCriticalSection);
    auto it = std::find_if(List.begin(), List.end(),
                           [&](const auto& item) { return item->Key == Key && item->nGUIDFrom == GUID; });
    if (it != List.end()) List.erase(it);
}

void TZkKeyList::Clear() {
    TZkGuard lock(FCriticalSection);
    for (auto& item : List) item->Clear();
}

void TZkKeyList::CutLocked() {
    // The size test also protects the unsigned subtraction, which would wrap for a shorter list.
    // At 10000 items the difference is 1, and the oldest goes.
    if (List.size() > static_cast<size_t>(kMaxItems))
        List.erase(List.begin(), List.begin() + static_cast<std::ptrdiff_t>(List.size() - kMaxItems));
}

void TZkKeyList::CutKey() {
    TZkGuard lock(FCriticalSection);
    CutLocked();
}

void TZkKeyList::DeleteIndex(int Index) {
    TZkGuard lock(FCriticalSection);
    // Tested under the same lock as the erase, so the size cannot change in between; the guard
    // releases the lock when the error is raised.
    if (Index < 0 || Index >= static_cast<int>(List.size())) RaiseListIndexError(Index);
    List.erase(List.begin() + Index);
}

int TZkKeyList::Count() const {
    TZkGuard lock(FCriticalSection);
    return static_cast<int>(List.size());
}

}  // namespace orbusta
