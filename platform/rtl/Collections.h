// Collections of the class library: TCollection owns its TCollectionItem objects, which know
// their collection and index; TObjectList<T> is an owning list of objects. Neither is
// thread-safe: the owner guards them when several threads use them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/Classes.h"

namespace orbusta {

class TCollection;

// An item of a collection. Its constructor adds it to the collection (at the end); deleting
// it removes it. The collection deletes the items it still holds.
class TCollectionItem : public TPersistent {
public:
    explicit TCollectionItem(TCollection* Collection);
    ~TCollectionItem() override;
    TCollectionItem(const TCollectionItem&) = delete;
    TCollectionItem& operator=(const TCollectionItem&) = delete;

    TCollection* Collection() const { return FCollection; }
    // Position in the collection; -1 when in none.
    int Index() const;
    TPersistent* GetOwner() const override;

private:
    friend class TCollection;
    TCollection* FCollection = nullptr;
};

// An owning, ordered collection of items made by its item factory.
class TCollection : public TPersistent {
public:
    // Makes one item of the collection's item class; the item adds itself.
    using TItemFactory = std::function<TCollectionItem*(TCollection* Collection)>;

    explicit TCollection(TItemFactory ItemClass);
    ~TCollection() override;
    TCollection(const TCollection&) = delete;
    TCollection& operator=(const TCollection&) = delete;

    // A new item at the end.
    TCollectionItem* Add();
    int Count() const { return static_cast<int>(FItems.size()); }
    // Raises EListError for an index outside the collection.
    TCollectionItem* Items(int Index) const;
    // Deletes the item at Index (EListError outside the collection).
    void Delete(int Index);
    void Clear();
    int IndexOf(const TCollectionItem* Item) const;
    // An update bracket: while UpdateCount is above 0 the collection's owner is not told of
    // each change (its notifications are the owner's to skip). Brackets nest.
    void BeginUpdate() { ++FUpdateCount; }
    void EndUpdate() {
        if (FUpdateCount > 0) --FUpdateCount;
    }
    int UpdateCount() const { return FUpdateCount; }

private:
    friend class TCollectionItem;
    void InsertItem(TCollectionItem* Item);
    void RemoveItem(TCollectionItem* Item);

    TItemFactory FItemClass;
    std::vector<TCollectionItem*> FItems;  // owned
    int FUpdateCount = 0;
};

// The item factory of item class TItem (constructible from TCollection*).
template <class TItem>
TCollection::TItemFactory ItemClass() {
    return [](TCollection* Collection) -> TCollectionItem* { return new TItem(Collection); };
}

[[noreturn]] void RaiseListIndexError(int Index);

// An owning list of objects in insertion order.
template <class T>
class TObjectList {
public:
    T* Add(std::unique_ptr<T> Item) {
        FItems.push_back(std::move(Item));
        return FItems.back().get();
    }
    int Count() const { return static_cast<int>(FItems.size()); }
    bool Empty() const { return FItems.empty(); }
    T* Items(int Index) const {
        if (Index < 0 || Index >= Count()) RaiseListIndexError(Index);
        return FItems[static_cast<size_t>(Index)].get();
    }
    void Delete(int Index) {
        if (Index < 0 || Index >= Count()) RaiseListIndexError(Index);
        FItems.erase(FItems.begin() + Index);
    }
    // Removes the item at Index from the list and hands it to the caller.
    std::unique_ptr<T> Extract(int Index) {
        if (Index < 0 || Index >= Count()) RaiseListIndexError(Index);
        std::unique_ptr<T> item = std::move(FItems[static_cast<size_t>(Index)]);
        FItems.erase(FItems.begin() + Index);
        return item;
    }
    void Clear() { FItems.clear(); }
    // Removes every item for which Pred is true and hands them to the caller, in order.
    template <class Pred>
    std::vector<std::unique_ptr<T>> ExtractIf(Pred Match) {
        std::vector<std::unique_ptr<T>> taken, kept;
        for (auto& item : FItems) (Match(*item) ? taken : kept).push_back(std::move(item));
        FItems = std::move(kept);
        return taken;
    }
    void Swap(TObjectList& Other) noexcept { FItems.swap(Other.FItems); }

    auto begin() { return FItems.begin(); }
    auto end() { return FItems.end(); }
    auto begin() const { return FItems.begin(); }
    auto end() const { return FItems.end(); }

private:
    std::vector<std::unique_ptr<T>> FItems;
};

}  // namespace orbusta
