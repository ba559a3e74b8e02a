// Accepted-sender lists: find/add/delete over entries that may stand for everyone, GUID texts,
// the acceptance rule over the Senders collection, and the key list's cap.
#include "streaming/receiver/MZkSenderCollection.h"

#include <gtest/gtest.h>

#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/base/MZkType.h"
#include "platform/rtl/StringList.h"

namespace orbusta {
namespace {

// Checks, without sockets or threads, which senders a receiver accepts and how per-key data is
// stored. A plain list matches GUIDs, with an all-zero entry matching anyone. The extended
// collection holds items that combine an own GUID, nested lists per kind and default flags, and
// IsSenderAccepted asks these items in turn. Nested lists report changes through the hooks of the
// outer collection. The key list is separate: it maps a key, optionally with a GUID, to a stream
// and drops an old entry once it is full.
const std::string kA = "{11111111-2222-3333-4444-555555555555}";
const std::string kB = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
const std::string kC = "{01234567-89AB-CDEF-0123-456789ABCDEF}";

TEST(MZkSenderCollection, AnAllZeroFirstEntryStandsForEveryone) {
    TZkSenderCollection list(nullptr);
    list.Add();  // empty GUID
    EXPECT_EQ(list.FindGUID(kA), 0);
    // Refused because the everyone entry at index 0 already covers kA, so the count stays at 1.
    EXPECT_FALSE(list.AddGUID(kA));
    EXPECT_EQ(list.Count(), 1);
    EXPECT_TRUE(list.DeleteGUID(kB));  // deletes the everyone entry
    EXPECT_EQ(list.Count(), 0);
    // With the everyone entry gone, lookups need an exact match again and give -1 for a miss.
    EXPECT_EQ(list.FindGUID(kA), -1);
    EXPECT_TRUE(list.AddGUID(kA));
    EXPECT_TRUE(list.AddGUID(kB));
    EXPECT_FALSE(list.AddGUID(kA));
    EXPECT_EQ(list.FindGUID(kB), 1);
    EXPECT_FALSE(list.DeleteGUID(kC));
    // Malformed text throws before anything is added, which is why the count below is still 2.
    EXPECT_THROW(list.AddGUID("abc"), EZkMediaError);
    EXPECT_EQ(list.Count(), 2);
}

TEST(MZkSenderCollection, BadGUIDTextKeepsTextAndPreviousGUID) {
    TZkSenderCollection list(nullptr);
    int modified = 0;
    // Counts successful changes only: adding the item doesn't fire it, a valid GUID does, a
    // rejected one does not.
    list.Hooks.OnModify = [&](TObject*) { ++modified; };
    auto* item = list.Add();
    item->SetGUIDFrom(kA);
    EXPECT_EQ(modified, 1);
    try {
        item->SetGUIDFrom("abc");
        FAIL() << "no exception";
    } catch (const EZkMediaError& e) {
        EXPECT_STREQ(e.what(), "Invalid GUID value");
    }
    // After a failure the text and the parsed GUID disagree: the text shows the rejected input,
    // while GUID() still gives kA. Code that matches senders must therefore not rely on the text.
    EXPECT_EQ(item->GUIDFrom(), "abc");
    EXPECT_EQ(item->GetDisplayName(), "abc");
    EXPECT_EQ(item->GUID(), StringToGUIDA(kA));
    EXPECT_EQ(modified, 1);
}

TEST(MZkSenderCollection, HooksSeeAddAndRemoveOfNestedItems) {
    TZkSenderCollectionEx senders(nullptr);
    std::vector<std::string> log;
    senders.Hooks.OnAdd = [&](TObject*) { log.push_back("add"); };
    senders.Hooks.OnRemove = [&](TObject*) { log.push_back("remove"); };
    auto* item = senders.Add();
    item->VideoSenders()->AddGUID(kA);
    senders.Delete(0);
    // The hooks are set on the outer collection only, yet adding to the nested list logs a second
    // "add", and deleting the one outer item logs a "remove" for both.
    EXPECT_EQ(log, (std::vector<std::string>{"add", "add", "remove", "remove"}));
}

TEST(MZkSenderCollection, AssignCopiesItemsListsAndFlags) {
    TZkSenderCollectionEx a(nullptr), b(nullptr);
    auto* item = a.Add();
    item->SenderHost = "127.0.0.1";
    item->SenderPort = 9000;
    item->AudioDefaultAcceptAll = false;
    item->VideoSenders()->AddGUID(kA);
    a.Add()->SetGUIDFrom(kB);
    // The copy has to reach the nested lists too: kA is looked up below through b's own item.
    b.Assign(&a);
    ASSERT_EQ(b.Count(), 2);
    EXPECT_EQ(b.Items(0)->SenderHost, "127.0.0.1");
    EXPECT_EQ(b.Items(0)->SenderPort, 9000);
    EXPECT_FALSE(b.Items(0)->AudioDefaultAcceptAll);
    EXPECT_EQ(b.Items(0)->VideoSenders()->FindGUID(kA), 0);
    EXPECT_EQ(b.Items(1)->GUID(), StringToGUIDA(kB));
    TStringList lines;
    b.AssignTo(lines);
    ASSERT_EQ(lines.Count(), 2);
    // AssignTo writes one line of GUID text per item, so the first item, which has no GUID, gives
    // an empty line instead of being skipped.
    EXPECT_EQ(lines.Strings(0), "");
    EXPECT_EQ(lines.Strings(1), kB);
}

// The acceptance table: each row builds a Senders collection and asks for kinds and senders.
TEST(MZkSenderCollection, AcceptanceRule) {
    const TGUID a = StringToGUIDA(kA), b = StringToGUIDA(kB), c = StringToGUIDA(kC);
    struct Ask {
        uint16_t kind;
        TGUID from;
        bool accepted;
    };
    struct Row {
        const char* name;
        std::function<void(TZkSenderCollectionEx&)> build;
        std::vector<Ask> asks;
    };
    // How the rows combine: an item with a GUID accepts that sender for every kind asked and
    // refuses others. An item without one looks at the list for the kind, and its default counts
    // only when that list is empty. So once the video list names A, B is refused for kind 1
    // although the video default is still on, while kind 2 keeps its own default.
    const std::vector<Row> rows = {
        {"fresh item accepts all",
         [](auto& s) { s.Add(); },
         {{1, a, true}, {2, b, true}, {4, c, true}, {8, a, true}, {16, a, true}}},
        {"video default off",
         [](auto& s) { s.Add()->VideoDefaultAcceptAll = false; },
         {{1, a, false}, {2, a, true}, {8, b, true}}},
        {"video list names A",
         [&](auto& s) { s.Add()->VideoSenders()->AddGUID(kA); },
         {{1, a, true}, {1, b, false}, {2, b, true}}},
        {"list entry for everyone",
         [](auto& s) {
             auto* i = s.Add();
             i->VideoDefaultAcceptAll = false;
             // An entry without a GUID matches any sender, so the list accepts even though the
             // default was just switched off.
             i->VideoSenders()->Add();
         },
         {{1, a, true}, {1, c, true}}},
        {"item with GUID accepts that sender for every kind",
         [&](auto& s) { s.Add()->SetGUIDFrom(kB); },
         {{1, b, true}, {16, b, true}, {1, a, false}, {4, a, false}}},
        {"first accepting item decides",
         [&](auto& s) {
             s.Add()->SetGUIDFrom(kB);
             // This item is asked only when the first refuses. Audio from B passes through the
             // first item, audio from C through this list, audio from A through neither; video
             // from A passes on this item's default.
             auto* i = s.Add();
             i->AudioDefaultAcceptAll = false;
             i->AudioSenders()->AddGUID(kC);
         },
         {{2, b, true}, {2, c, true}, {2, a, false}, {1, a, true}}},
        {"words without a kind have no default", [](auto& s) { s.Add(); }, {{3, a, false}, {0, a, false}}},
        {"no sender named: unknown, refused by lists",
         [&](auto& s) {
             auto* i = s.Add();
             i->VideoSenders()->AddGUID(kA);
         },
         {{1, TGUID{}, false}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new collection for each row, so items from one row can't accept senders in the next.
        TZkSenderCollectionEx senders(nullptr);
        row.build(senders);
        for (const auto& ask : row.asks)
            EXPECT_EQ(senders.IsSenderAccepted(ask.kind, ask.from), ask.accepted)
                << "kind " << ask.kind << " from " << GUIDToStringA(ask.from);
    }
}

TEST(MZkKeyList, AddGetAndCap) {
    TZkKeyList list;
    TMemoryStream empty;
    // AddData doesn't create entries: an unknown key gives null and the list stays empty. AddKey
    // creates one, but not from a null stream.
    EXPECT_EQ(list.AddData(1, &empty), nullptr);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.AddKey(1, nullptr), nullptr);
    TZkKeyItem* item = list.AddKey(1, &empty);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->ReceiveStream.Size(), 0);

    TMemoryStream s;
    s.WriteBuffer("abcdef", 6);
    // Data is taken from the stream's current position, so 6 - 2 = 4 bytes are stored, and the
    // stored stream is rewound for its reader.
    s.SetPosition(2);
    EXPECT_EQ(list.AddData(1, &s), item);
    EXPECT_EQ(item->ReceiveStream.Size(), 4);
    EXPECT_EQ(item->ReceiveStream.Position(), 0);
    const TGUID g = StringToGUIDA(kA);
    s.SetPosition(0);
    TZkKeyItem* gi = list.AddDataGUID(1, g, &s);
    // Key 1 with a GUID and plain key 1 are separate entries, so clearing or deleting one leaves
    // the other alone.
    EXPECT_NE(gi, item);
    EXPECT_EQ(list.GetKeyGUID(1, g), gi);
    list.ClearData(1);
    // ClearData empties the stream but keeps the entry, so item remains valid here.
    EXPECT_EQ(item->ReceiveStream.Size(), 0);
    list.DeleteKeyGUID(1, g);
    EXPECT_EQ(list.GetKeyGUID(1, g), nullptr);

    // Key 1 is still present and the GUID entry is gone, so adding keys 2 to kMaxItems fills the
    // list exactly to its cap.
    for (int64_t k = 2; k <= TZkKeyList::kMaxItems; ++k) list.AddKey(k, &empty);
    EXPECT_EQ(list.Count(), TZkKeyList::kMaxItems);
    EXPECT_NE(list.GetKey(1), nullptr);
    list.AddKey(100000, &empty);
    EXPECT_EQ(list.Count(), TZkKeyList::kMaxItems);
    // The extra key pushed out the oldest entry, key 1, and nothing else: key 2 is still found.
    // Pointers to items can therefore become invalid after a later AddKey.
    EXPECT_EQ(list.GetKey(1), nullptr);
    EXPECT_NE(list.GetKey(2), nullptr);
    list.DeleteKey(2);
    EXPECT_EQ(list.GetKey(2), nullptr);
}

}  // namespace
}  // namespace orbusta
