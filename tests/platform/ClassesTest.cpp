/*
 * Exercises component ownership and free notification, the conversion error of plain persistents,
 * and reading, writing and copying with memory and file streams. The component tests share a
 * helper that remembers another component, asks it for notice of its end and drops the pointer
 * when that notice comes. Both orders of destruction are tried, since either side of such a link
 * may go first.
 */
#include <gtest/gtest.h>

#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"

using namespace orbusta;

namespace {

class Watcher : public TComponent {
public:
    using TComponent::TComponent;
    TComponent* watched = nullptr;
    void Watch(TComponent* c) {
        watched = c;
        c->FreeNotification(this);
    }

protected:
    void Notification(TComponent* c, TOperation op) override {
        TComponent::Notification(c, op);
        // Notices may concern other components or operations; just the removal of the watched one
        // would leave this pointer dangling.
        if (op == opRemove && c == watched) watched = nullptr;
    }
};

}  // namespace

TEST(Component, OwnerDeletesOwnedAndFreeNotificationClearsReferences) {
    auto* owner = new TComponent();
    auto* child = new TComponent(owner);
    Watcher watcher;
    watcher.Watch(child);
    EXPECT_EQ(owner->ComponentCount(), 1);
    EXPECT_EQ(child->Owner(), owner);
    delete owner;  // deletes child, which tells the watcher
    EXPECT_EQ(watcher.watched, nullptr);
}

TEST(Component, WatcherGoingFirstIsForgotten) {
    // Declared outside the block so that it outlives the watcher that registered with it.
    TComponent source;
    {
        Watcher watcher;
        watcher.Watch(&source);
    }
    SUCCEED();  // source's destructor must not reach the freed watcher (checked by ASan)
}

TEST(Persistent, AssignWithoutConversionRaisesConvertError) {
    TPersistent a, b;
    EXPECT_THROW(a.Assign(&b), EConvertError);
    EXPECT_EQ(a.ClassName(), "TPersistent");
}

TEST(Streams, MemoryStreamReadWriteSeekAndCopy) {
    TMemoryStream m;
    const char text[] = "hello world";
    m.WriteBuffer(text, 11);
    EXPECT_EQ(m.Size(), 11);
    m.SetPosition(6);
    char buf[5];
    m.ReadBuffer(buf, 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    // The position is now 6 + 5 = 11, the end, so even one more byte must fail.
    EXPECT_THROW(m.ReadBuffer(buf, 1), EReadError);

    TMemoryStream copy;
    // Position 3 makes the check meaningful: copying from there would give 8 bytes, not 11.
    m.SetPosition(3);
    EXPECT_EQ(copy.CopyFrom(m, 0), 11);  // 0 copies all from the start
    EXPECT_EQ(std::string(reinterpret_cast<char*>(copy.Memory()), 11), "hello world");
}

TEST(Streams, FileStreamCreateTruncatesAndOpenFailsClearly) {
    std::string path = testing::TempDir() + "streams_test.bin";
    {
        TFileStream f(path, fmCreate);
        f.WriteBuffer("0123456789", 10);
    }
    {
        TFileStream f(path, fmCreate);
        f.WriteBuffer("ab", 2);
    }
    TFileStream r(path, fmOpenRead | fmShareDenyWrite);
    EXPECT_EQ(r.Size(), 2);
    try {
        // The existing file's name plus ".missing" serves as a folder that does not exist, so the
        // open has to fail.
        TFileStream missing(path + ".missing/x", fmOpenRead);
        FAIL();
    } catch (const EFOpenError& e) {
        EXPECT_NE(std::string(e.what()).find("streams_test.bin.missing"), std::string::npos);
    }
}
