// The consumer registry that every source fans out through: consumers are called outside the
// registry's lock, may unregister themselves (or another consumer) from their own intake, and
// are never called after their unregister call returned, also while another thread delivers.
#include "foundation/media/MZkConsumerRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/media/MZkMediaSource.h"
#include "platform/rtl/Classes.h"
#include "platform/vcl/Thread.h"

namespace orbusta {
namespace {

using namespace std::chrono_literals;

// A consumer whose intake runs a test's code.
class Probe : public TComponent {
public:
    std::function<void(Probe&)> OnCall;
    std::atomic<int> Calls{0};
    void Call() {
        ++Calls;
        if (OnCall) OnCall(*this);
    }
};

void Walk(const TZkConsumerRegistry& Registry) {
    Registry.ForEach([](TComponent* C) { static_cast<Probe*>(C)->Call(); });
}

// From inside its intake a consumer removes someone; the walk goes on without a deadlock, and
// a member removed before its turn is not called.
TEST(MZkConsumerRegistry, ConsumersUnregisterFromTheirOwnIntake) {
    struct Case {
        const char* Name;
        int Remover;             // whose intake removes
        int Removed;             // whom it removes
        std::vector<int> Calls;  // intake calls per member after one walk
        std::vector<int> Left;   // members left afterwards
    };
    const Case cases[] = {
        {"itself", 1, 1, {1, 1, 1}, {0, 2}},
        {"a later member", 0, 2, {1, 1, 0}, {0, 1}},
        {"an earlier member", 2, 0, {1, 1, 1}, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TZkConsumerRegistry registry;
        Probe probes[3];
        for (Probe& p : probes) registry.Add(&p);
        bool removed = false;
        probes[c.Remover].OnCall = [&](Probe&) { removed = registry.Remove(&probes[c.Removed]); };
        Walk(registry);
        EXPECT_TRUE(removed);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(probes[i].Calls.load(), c.Calls[size_t(i)]) << i;
        std::vector<TComponent*> left;
        for (int i : c.Left) left.push_back(&probes[i]);
        EXPECT_EQ(registry.Items(), left);
    }
}

// The same through a source: an audio sender that leaves the microphone-like source from its
// intake, on a capture thread, is not called again and the fan-out goes on to the recorder.
class SelfLeavingSender final : public TComponent, public IZkSenderIntake {
public:
    explicit SelfLeavingSender(TZkAudioSource& Source) : FSource(Source) { FSource.RegisterCamSender(this); }
    void SenderGetAudio(TObject*, TMemoryStream*, int32_t, const TGUID&, uint16_t, int64_t, uint32_t, int32_t,
                        TZkBitsPerSample, int32_t) override {
        ++Calls;
        FSource.UnRegisterCamSender(this);
    }
    void SenderGetImage(TObject*, TZkImageWrapper*, const TGUID&, uint16_t) override {}
    void SenderBeginVideoStream(TObject*) override {}
    void SenderDoneVideoStream(TObject*, int32_t) override {}
    int64_t GetTickCountSinceStart() override { return 0; }
    std::atomic<int> Calls{0};

private:
    TZkAudioSource& FSource;
};

class CountingRecorder final : public TComponent, public IZkRecorderIntake {
public:
    void RecorderGetImage(TObject*, TZkMBitmap*, const TGUID&, uint16_t) override {}
    void RecorderGetAudio(TObject*, TMemoryStream*, int32_t, const TGUID&, uint16_t, int64_t, uint32_t, int32_t,
                          TZkBitsPerSample, int32_t) override {
        ++Calls;
    }
    std::atomic<int> Calls{0};
};

TEST(MZkConsumerRegistry, AnAudioSenderLeavesTheSourceFromItsIntake) {
    TZkAudioSource source;
    SelfLeavingSender sender(source);
    CountingRecorder recorder;
    source.RegisterCamRecorder(&recorder);
    std::thread capture([&] {
        for (int i = 0; i < 3; ++i) {
            TMemoryStream pcm;
            const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            pcm.WriteBuffer(bytes, sizeof bytes);
            int32_t size = 8, rate = 8000, channels = 1;
            TZkBitsPerSample bits = zkbps16;
            source.OutputSound(&pcm, size, TGUID{}, rate, bits, channels);
        }
    });
    capture.join();
    EXPECT_EQ(sender.Calls.load(), 1);
    EXPECT_EQ(recorder.Calls.load(), 3);
    EXPECT_TRUE(source.CamSenders().empty());
    source.UnRegisterCamRecorder(&recorder);
}

// One thread delivers without pause while another unregisters: the unregister call returns
// only once a running intake has ended, no intake starts after it returned, and neither side
// blocks the other for good. Each round is bounded in time.
TEST(MZkConsumerRegistry, UnregisterWhileAnotherThreadDelivers) {
    for (const bool fromMainThread : {false, true}) {
        SCOPED_TRACE(fromMainThread ? "unregister on the main thread" : "unregister on a worker thread");
        for (int round = 0; round < 20; ++round) {
            TZkConsumerRegistry registry;
            Probe steady, leaving;
            std::atomic<bool> registered{true}, inIntake{false};
            std::atomic<int> late{0};
            leaving.OnCall = [&](Probe&) {
                if (!registered) ++late;
                inIntake = true;
                std::this_thread::sleep_for(200us);
                inIntake = false;
            };
            registry.Add(&steady);
            registry.Add(&leaving);
            std::atomic<bool> stop{false};
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            std::thread deliver([&] {
                while (!stop && std::chrono::steady_clock::now() < deadline) Walk(registry);
            });
            auto waitUntil = [&](const std::function<bool()>& Done) {
                while (!Done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
                return Done();
            };
            auto unregister = [&] {
                ASSERT_TRUE(waitUntil([&] { return leaving.Calls.load() >= 3; })) << "no delivery reached the consumer";
                ASSERT_TRUE(registry.Remove(&leaving));
                EXPECT_FALSE(inIntake.load()) << "the unregister call returned during an intake";
                registered = false;
                const int seen = leaving.Calls.load();
                const int steadySeen = steady.Calls.load();
                // A few more walks after the unregister call: none reaches the consumer.
                EXPECT_TRUE(waitUntil([&] { return steady.Calls.load() >= steadySeen + 5; }));
                EXPECT_EQ(leaving.Calls.load(), seen);
            };
            if (fromMainThread) {
                ASSERT_TRUE(IsMainThread());
                unregister();
            } else {
                std::thread(unregister).join();
            }
            stop = true;
            deliver.join();
            EXPECT_EQ(late.load(), 0);
        }
    }
}

// A consumer whose intake waits for the main thread (a synchronised call) does not deadlock
// with the main thread unregistering it: the main thread runs synchronised calls while it
// waits for the intake to end.
TEST(MZkConsumerRegistry, TheMainThreadRunsSynchronisedCallsWhileItWaits) {
    ASSERT_TRUE(IsMainThread());
    TZkConsumerRegistry registry;
    Probe consumer;
    std::atomic<bool> entered{false}, synchronised{false};
    consumer.OnCall = [&](Probe&) {
        entered = true;
        TThread::Synchronize(nullptr, [&] { synchronised = true; });
    };
    registry.Add(&consumer);
    std::atomic<bool> walked{false};
    std::thread deliver([&] {
        Walk(registry);
        walked = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
    EXPECT_TRUE(entered.load()) << "the delivering thread never reached the consumer";
    EXPECT_TRUE(registry.Remove(&consumer));
    EXPECT_TRUE(synchronised.load()) << "the unregister call returned before the intake ended";
    // Whatever happened, the delivering thread gets its synchronised call and ends.
    while (!walked && std::chrono::steady_clock::now() < deadline) CheckSynchronize(10);
    deliver.join();
}

// Removing every entry of a freed component, and forgetting all on a source's end.
TEST(MZkConsumerRegistry, RemoveAllAndClearForgetEveryEntry) {
    TZkConsumerRegistry registry;
    Probe a, b;
    registry.Add(&a);
    registry.Add(&b);
    registry.Add(&a);
    registry.Add(nullptr);
    Walk(registry);
    EXPECT_EQ(a.Calls.load(), 2) << "a member registered twice is called twice";
    registry.RemoveAll(&a);
    EXPECT_EQ(registry.Items(), std::vector<TComponent*>{&b});
    EXPECT_FALSE(registry.Remove(&a));
    registry.Clear();
    EXPECT_TRUE(registry.Empty());
}

}  // namespace
}  // namespace orbusta
