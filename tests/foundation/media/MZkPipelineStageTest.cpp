// The base of the pipeline stages: a pass per wake-up, timed passes that run again when their
// wait is over, and the stop protocol (StopThread empties the stage and ends it; a bounded
// wait ends early when the stage is terminated).
#include "foundation/media/MZkPipelineStage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace orbusta {
namespace {

using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& Done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!Done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return Done();
}

class WakeStage final : public TZkPipelineStage {
public:
    ~WakeStage() override { StopAndJoin(); }
    void Clear() override { ++Clears; }
    // Waits inside a pass for a long time unless the stage is terminated.
    bool LongWait = false;
    std::atomic<int> Passes{0}, Clears{0};
    std::atomic<bool> WaitEnded{false};

protected:
    void Execute() override {
        RunOnWakeUps([this] {
            ++Passes;
            if (LongWait) {
                FSignal.WaitFor(60000, [this] { return Terminated(); });
                WaitEnded = true;
            }
        });
    }
};

class TimedStage final : public TZkPipelineStage {
public:
    ~TimedStage() override { StopAndJoin(); }
    void Clear() override {}
    std::atomic<int> Passes{0};

protected:
    void Execute() override {
        RunTimed([this] { return ++Passes < 5 ? 5u : INFINITE; });
    }
};

TEST(MZkPipelineStage, EachWakeUpRunsOnePassAndStopEmptiesAndEndsTheStage) {
    WakeStage stage;
    StartThread(&stage);
    stage.SignalEvent();
    ASSERT_TRUE(WaitUntil([&] { return stage.Passes.load() == 1; }));
    stage.SignalEvent();
    ASSERT_TRUE(WaitUntil([&] { return stage.Passes.load() == 2; }));
    stage.StopThread();
    EXPECT_EQ(stage.Clears.load(), 1);
    stage.WaitFor();
    EXPECT_EQ(stage.IsState.load(), zktsFinish);
}

TEST(MZkPipelineStage, AbortEndsABoundedWaitEarly) {
    WakeStage stage;
    stage.LongWait = true;
    StartThread(&stage);
    stage.SignalEvent();
    ASSERT_TRUE(WaitUntil([&] { return stage.Passes.load() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    stage.Abort();
    stage.WaitFor();
    EXPECT_TRUE(stage.WaitEnded.load());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(MZkPipelineStage, TimedPassesRunAgainWhenTheirWaitIsOver) {
    TimedStage stage;
    StartThread(&stage);
    stage.SignalEvent();
    EXPECT_TRUE(WaitUntil([&] { return stage.Passes.load() == 5; })) << "passes without a wake-up: " << stage.Passes;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(stage.Passes.load(), 5) << "an INFINITE wait runs no pass until woken";
    stage.SignalEvent();
    EXPECT_TRUE(WaitUntil([&] { return stage.Passes.load() == 6; }));
    stage.Abort();
    stage.WaitFor();
}

}  // namespace
}  // namespace orbusta
