/*
 * Keeps a collection's item list and each item's back pointer in step. Items join through
 * InsertItem and leave through RemoveItem, which their destructor calls, so Delete and Clear only
 * delete the object and leave the list to it. Positions are searched for, not stored, so they
 * shift when an earlier item goes.
 */
#include "platform/rtl/Collections.h"

#include <algorithm>

namespace orbusta {

void RaiseListIndexError(int Index) { throw EListError("List index out of bounds (" + std::to_string(Index) + ")"); }

TCollectionItem::TCollectionItem(TCollection* Collection) {
    if (Collection != nullptr) Collection->InsertItem(this);
}

TCollectionItem::~TCollectionItem() {
    if (FCollection != nullptr) FCollection->RemoveItem(this);
}

int TCollectionItem::Index() const { return FCollection != nullptr ? FCollection->IndexOf(this) : -1; }

TPersistent* TCollectionItem::GetOwner() const { return FCollection; }

TCollection::TCollection(TItemFactory ItemClass) : FItemClass(std::move(ItemClass)) {}

// Clear must run here, while FItems still exists, because each item's destructor calls back into
// RemoveItem.
TCollection::~TCollection() { Clear(); }

TCollectionItem* TCollection::Add() {
    TCollectionItem* item = FItemClass(this);
    // An item class whose constructor did not join a collection joins this one now.
    if (item->FCollection == nullptr) InsertItem(item);
    return item;
}

TCollectionItem* TCollection::Items(int Index) const {
    if (Index < 0 || Index >= Count()) RaiseListIndexError(Index);
    return FItems[static_cast<size_t>(Index)];
}

void TCollection::Delete(int Index) { delete Items(Index); }

void TCollection::Clear() {
    // From the end, so that each removal is cheap; an item's destructor removes it.
    while (!FItems.empty()) delete FItems.back();
}

int TCollection::IndexOf(const TCollectionItem* Item) const {
    auto it = std::find(FItems.begin(), FItems.end(), Item);
    return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}

void TCollection::InsertItem(TCollectionItem* Item) {
    FItems.push_back(Item);
    Item->FCollection = this;
}

void TCollection::RemoveItem(TCollectionItem* Item) {
    auto it = std::find(FItems.begin(), FItems.end(), Item);
    if (it != FItems.end()) FItems.erase(it);
    Item->FCollection = nullptr;
}

}  // namespace orbusta
