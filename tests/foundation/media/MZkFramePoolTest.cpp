// The frame pool of the pipelines: frames go round (two in turn while the consumer keeps up),
// a frame still held elsewhere is not reused, the pool keeps no more than its bound, and
// frames held by value lend and keep their pixels without a copy.
#include "foundation/media/MZkFramePool.h"

#include <gtest/gtest.h>

#include <memory>

#include "foundation/imaging/MZkBitmap.h"

namespace orbusta {
namespace {

TEST(MZkFramePool, TwoFramesTakeTurnsWhileTheConsumerKeepsUp) {
    TZkFramePool pool(3);
    std::shared_ptr<TZkMBitmap> a = pool.Take(), b = pool.Take();
    ASSERT_NE(a, b);
    const TZkMBitmap* first = a.get();
    const TZkMBitmap* second = b.get();
    // Decode into one while the other is delivered, then swap roles: no third frame is made.
    for (int i = 0; i < 6; ++i) {
        pool.Give(std::move(a));
        a = std::move(b);
        b = pool.Take();
        EXPECT_TRUE((a.get() == first && b.get() == second) || (a.get() == second && b.get() == first)) << i;
    }
}

TEST(MZkFramePool, AFrameHeldElsewhereOrBeyondTheBoundIsNotKept) {
    TZkFramePool pool(2);
    std::shared_ptr<TZkMBitmap> held = pool.Take();
    std::shared_ptr<TZkMBitmap> other = held;  // a consumer still holds it
    pool.Give(std::move(held));
    EXPECT_EQ(pool.Count(), 0u);
    pool.Give(nullptr);
    for (int i = 0; i < 4; ++i) pool.Give(std::make_shared<TZkMBitmap>());
    EXPECT_EQ(pool.Count(), 2u);
    pool.Clear();
    EXPECT_EQ(pool.Count(), 0u);
}

TEST(MZkFramePool, FramesHeldByValueLendAndKeepTheirPixels) {
    TZkFramePool pool(1);
    TZkMBitmap delivered;
    delivered.SetSize(64, 32);
    const uint8_t* pixels = delivered.ScanLine(0);
    pool.KeepPixels(delivered);
    EXPECT_TRUE(delivered.IsEmpty());
    EXPECT_EQ(pool.Count(), 1u);

    TZkMBitmap full;
    full.SetSize(8, 8);
    pool.KeepPixels(full);  // no room: left alone
    EXPECT_FALSE(full.IsEmpty());

    TZkMBitmap next;
    pool.LendPixels(next);
    ASSERT_EQ(next.Width(), 64);
    EXPECT_EQ(next.ScanLine(0), pixels) << "the pixels move, they are not copied";
    EXPECT_EQ(pool.Count(), 0u);
    TZkMBitmap none;
    pool.LendPixels(none);
    EXPECT_TRUE(none.IsEmpty());
}

}  // namespace
}  // namespace orbusta
