/*
 * Exercises a collection that creates and frees its own items, and an object list that holds its
 * elements through unique pointers. Items append their name to a shared list when destroyed, which
 * lets the tests check both that items are freed and in which order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/Collections.h"

using namespace orbusta;

namespace {

// Shared by the tests, so a test that reads it has to clear it first.
std::vector<std::string> gFreed;

class NamedItem : public TCollectionItem {
public:
    using TCollectionItem::TCollectionItem;
    ~NamedItem() override { gFreed.push_back(Name); }
    std::string Name;
};

NamedItem* AddNamed(TCollection& c, const std::string& name) {
    // The cast holds because the collections here are built with ItemClass<NamedItem>(), which
    // decides the type Add creates.
    auto* item = static_cast<NamedItem*>(c.Add());
    item->Name = name;
    return item;
}

}  // namespace

TEST(Collection, ItemsKnowTheirCollectionAndIndexAsItChanges) {
    gFreed.clear();
    TCollection c(ItemClass<NamedItem>());
    NamedItem* a = AddNamed(c, "a");
    NamedItem* b = AddNamed(c, "b");
    NamedItem* d = AddNamed(c, "d");
    EXPECT_EQ(c.Count(), 3);
    EXPECT_EQ(a->Collection(), &c);
    EXPECT_EQ(b->GetOwner(), &c);
    EXPECT_EQ(d->Index(), 2);

    c.Delete(1);  // b
    EXPECT_EQ(gFreed, std::vector<std::string>{"b"});
    EXPECT_EQ(c.Items(1), d);
    EXPECT_EQ(d->Index(), 1);

    delete a;  // an item freed directly leaves its collection
    EXPECT_EQ(c.Count(), 1);
    EXPECT_EQ(d->Index(), 0);

    AddNamed(c, "e");
    c.Clear();
    EXPECT_EQ(c.Count(), 0);
    // Clear frees from the end: the collection held d at 0 and e at 1, so e is recorded before d.
    EXPECT_EQ(gFreed, (std::vector<std::string>{"b", "a", "e", "d"}));
}

TEST(Collection, IndexOutsideRaisesListError) {
    TCollection c(ItemClass<NamedItem>());
    AddNamed(c, "only");
    // With one item the valid range is just 0; index 1 equals Count and is already outside.
    for (int index : {-1, 1, 100}) {
        EXPECT_THROW(c.Items(index), EListError) << index;
        EXPECT_THROW(c.Delete(index), EListError) << index;
    }
    EXPECT_EQ(c.Count(), 1);
}

TEST(Collection, DestroyingTheCollectionFreesItsItems) {
    gFreed.clear();
    {
        TCollection c(ItemClass<NamedItem>());
        AddNamed(c, "x");
        AddNamed(c, "y");
    }
    EXPECT_EQ(gFreed.size(), 2u);
}

TEST(ObjectList, OwnsExtractsAndFiltersInOrder) {
    TObjectList<std::string> list;
    for (const char* s : {"a1", "b1", "a2", "b2"}) list.Add(std::make_unique<std::string>(s));
    auto taken = list.ExtractIf([](const std::string& s) { return s[0] == 'a'; });
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(*taken[0], "a1");
    EXPECT_EQ(*taken[1], "a2");
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(*list.Items(1), "b2");
    auto first = list.Extract(0);
    EXPECT_EQ(*first, "b1");
    // Two items were filtered out and b1 extracted, so b2 has moved to index 0 and 1 is past the
    // end.
    EXPECT_THROW(list.Items(1), EListError);
    TObjectList<std::string> other;
    other.Swap(list);
    EXPECT_TRUE(list.Empty());
    EXPECT_EQ(other.Count(), 1);
}
