// The user accounts of an IP camera as the camera component mirrors them: a collection of
// users, each keeping the values it had before its last change, and three hooks through which
// the owner (the camera) sends each append, change and removal to the camera. The collection
// owns its items; the camera owns the collection. Main thread; a read in progress fills a
// detached collection (no hooks) on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/base/MZkType.h"
#include "platform/rtl/Collections.h"

namespace orbusta {

class TStringList;

class TZkCamUser : public TCollectionItem {
public:
    // "User" + the index, empty password, uaNone; OnAppend outside an update.
    explicit TZkCamUser(TCollection* Collection);
    // OnRemove outside an update, while the item still holds its index.
    ~TZkCamUser() override;
    void Assign(const TPersistent* Source) override;

    const std::string& OldUserName() const { return FOldUserName; }
    const std::string& OldPassword() const { return FOldPassword; }
    TZkUserAccess OldAccess() const { return FOldAccess; }
    const std::string& UserName() const { return FUserName; }
    void SetUserName(const std::string& Value);
    const std::string& Password() const { return FPassword; }  // never logged or shown
    void SetPassword(const std::string& Value);
    TZkUserAccess Access() const { return FAccess; }
    void SetAccess(TZkUserAccess Value);
    void SyncOldValues();
    // Stores the three values without hooks and without touching the old values.
    void DoSet(const std::string& AUserName, const std::string& APassword, TZkUserAccess AAccess);

private:
    template <class T>
    void Change(T& Field, T& Old, const T& Value);

    std::string FOldUserName;
    std::string FOldPassword;
    std::string FUserName;
    std::string FPassword;
    TZkUserAccess FOldAccess = uaNone;
    TZkUserAccess FAccess = uaNone;
};

class TZkCamUserCollection : public TCollection {
public:
    explicit TZkCamUserCollection(TPersistent* AOwner);
    // The users go with the collection, without telling anybody.
    ~TZkCamUserCollection() override;
    void Assign(const TPersistent* Source) override;
    TPersistent* GetOwner() const override { return FOwner; }

    TZkCamUser* Items(int Index) const { return static_cast<TZkCamUser*>(TCollection::Items(Index)); }
    // Replaces the item at Index with a copy of Value (no hook fires).
    void SetItem(int Index, const TZkCamUser* Value);
    // Appends a user with the given values; OnAppend (outside an update) sees them, and they
    // become the user's old values (the camera now knows the user by them).
    TZkCamUser* AddUser(const std::string& UserName, const std::string& Password, TZkUserAccess Access);
    // Index of the first user named exactly UserName (case-sensitive), or -1.
    int32_t FindUser(const std::string& UserName) const;
    // Every user name, in order.
    void AssignToStrings(TStringList& Dest) const;

    // The item concerned is the sender; called only outside an update.
    TNotifyEvent OnAppend;
    TNotifyEvent OnModify;
    TNotifyEvent OnRemove;

private:
    TPersistent* FOwner;
};

}  // namespace orbusta
