/*
 * Holds camera accounts and decides when a change to them is reported. A setter stores the new
 * value, runs the hook and only then moves the old value forward, so a handler can compare the
 * two. An open update on the collection silences the hooks; copying, replacing and destroying rely
 * on this. Adding a user with given values also opens one, then reports the append itself.
 */
#include "camera/MZkCameraUsers.h"

#include "platform/rtl/StringList.h"
#include "platform/rtl/SysUtils.h"

namespace orbusta {

namespace {

// The cast is unchecked, so a user may be constructed only with a TZkCamUserCollection or with no
// collection.
TZkCamUserCollection* UsersOf(const TCollectionItem* Item) {
    return static_cast<TZkCamUserCollection*>(Item->Collection());
}

// A hook of the item's collection, run when the collection is outside an update.
void Notify(TZkCamUser* Item, TNotifyEvent TZkCamUserCollection::*Hook) {
    TZkCamUserCollection* users = UsersOf(Item);
    // A user without a collection has nobody to tell. Hooks skipped during an update are not
    // replayed here afterwards.
    if (users == nullptr || users->UpdateCount() > 0) return;
    const TNotifyEvent& hook = users->*Hook;
    if (hook) hook(Item);
}

}  // namespace

TZkCamUser::TZkCamUser(TCollection* Collection) : TCollectionItem(Collection) {
    FUserName = "User" + IntToStr(Index());
    SyncOldValues();
    Notify(this, &TZkCamUserCollection::OnAppend);
}

TZkCamUser::~TZkCamUser() { Notify(this, &TZkCamUserCollection::OnRemove); }

void TZkCamUser::Assign(const TPersistent* Source) {
    if (auto* other = dynamic_cast<const TZkCamUser*>(Source)) {
        DoSet(other->FUserName, other->FPassword, other->FAccess);
        // The source's own old values are not copied: after an assignment old and current values
        // match.
        SyncOldValues();
        return;
    }
    TPersistent::Assign(Source);
}

template <class T>
void TZkCamUser::Change(T& Field, T& Old, const T& Value) {
    if (Field == Value) return;
    Field = Value;
    // During the hook the old field still holds the previous value.
    Notify(this, &TZkCamUserCollection::OnModify);
    Old = Field;
}

void TZkCamUser::SetUserName(const std::string& Value) { Change(FUserName, FOldUserName, Value); }
void TZkCamUser::SetPassword(const std::string& Value) { Change(FPassword, FOldPassword, Value); }
void TZkCamUser::SetAccess(TZkUserAccess Value) { Change(FAccess, FOldAccess, Value); }

void TZkCamUser::SyncOldValues() {
    FOldUserName = FUserName;
    FOldPassword = FPassword;
    FOldAccess = FAccess;
}

void TZkCamUser::DoSet(const std::string& AUserName, const std::string& APassword, TZkUserAccess AAccess) {
    FUserName = AUserName;
    FPassword = APassword;
    FAccess = AAccess;
}

TZkCamUserCollection::TZkCamUserCollection(TPersistent* AOwner)
    : TCollection(ItemClass<TZkCamUser>()), FOwner(AOwner) {}

TZkCamUserCollection::~TZkCamUserCollection() {
    // Opened before Clear so that destroying the users does not fire OnRemove. Clearing here, not
    // in the base destructor, keeps the hook members alive while the item destructors look at
    // them.
    BeginUpdate();
    Clear();
}

void TZkCamUserCollection::Assign(const TPersistent* Source) {
    auto* other = dynamic_cast<const TZkCamUserCollection*>(Source);
    if (other == nullptr) {
        TPersistent::Assign(Source);
        return;
    }
    // Without this check, Clear would empty the source before it is copied.
    if (other == this) return;
    BeginUpdate();
    Clear();
    for (int i = 0; i < other->Count(); ++i) static_cast<TZkCamUser*>(Add())->Assign(other->Items(i));
    EndUpdate();
}

void TZkCamUserCollection::SetItem(int Index, const TZkCamUser* Value) {
    if (Value == nullptr) return;
    TZkCamUser* item = Items(Index);
    BeginUpdate();
    item->Assign(Value);
    EndUpdate();
}

TZkCamUser* TZkCamUserCollection::AddUser(const std::string& UserName, const std::string& Password,
                                          TZkUserAccess Access) {
    // The append is told once the item holds the given values, so the camera never receives
    // the generated name with an empty password.
    BeginUpdate();
    auto* item = static_cast<TZkCamUser*>(Add());
    item->DoSet(UserName, Password, Access);
    EndUpdate();
    // The count is still above zero if the caller has an update of its own open, and then the
    // append stays silent.
    if (UpdateCount() == 0 && OnAppend) OnAppend(item);
    // Runs after the hook, so during OnAppend the old values are still the generated name, an
    // empty password and uaNone.
    item->SyncOldValues();
    return item;
}

int32_t TZkCamUserCollection::FindUser(const std::string& UserName) const {
    for (int i = 0; i < Count(); ++i)
        if (Items(i)->UserName() == UserName) return i;
    return -1;
}

void TZkCamUserCollection::AssignToStrings(TStringList& Dest) const {
    Dest.Clear();
    for (int i = 0; i < Count(); ++i) Dest.Add(Items(i)->UserName());
}

}  // namespace orbusta
