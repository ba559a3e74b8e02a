// The one registry type of every media source: the components (viewers, senders, recorders,
// audio viewers, an audio output) that take a source's output, held by plain reference and
// never owned. Registration runs on any thread (mostly the main thread), delivery on the
// source's worker threads; consumers are called outside the registry's lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

class TComponent;

class TZkConsumerRegistry {
public:
    TZkConsumerRegistry() = default;
    TZkConsumerRegistry(const TZkConsumerRegistry&) = delete;
    TZkConsumerRegistry& operator=(const TZkConsumerRegistry&) = delete;

    // Appends C (no duplicate check; nothing for null).
    void Add(TComponent* C);
    // Removes the first entry of C; false when C is not registered. Returns once no delivery
    // to C runs on another thread, so that C is never called after Remove returned. A delivery
    // running on the calling thread (C unregistering itself, or another consumer, from its own
    // intake) is not waited for: it is on this thread's stack and ends after the call. On the
    // main thread the wait keeps running synchronised calls.
    bool Remove(TComponent* C);
    // Removes every entry of C (a freed component), waiting likewise.
    void RemoveAll(TComponent* C);
    // Forgets every entry, waiting for no delivery (the source is being freed).
    void Clear();

    // The members in registration order (a copy).
    std::vector<TComponent*> Items() const;
    bool Empty() const;

    // Calls Fn for each member registered when the walk began that is still registered when
    // its turn comes, in registration order, on the calling thread and outside the lock.
    // While Fn runs for a member, Remove of that member on another thread waits for it.
    // A walk does not change who is registered, so it works on a const registry too.
    void ForEach(const std::function<void(TComponent*)>& Fn) const;
    // The same for the members that implement TIntake.
    template <class TIntake, class F>
    void ForEachOf(F&& Fn) const {
        ForEach([&](TComponent* C) {
            if (auto* intake = dynamic_cast<TIntake*>(C)) Fn(*intake);
        });
    }

private:
    // One delivery in flight: to whom, on which thread.
    struct TCall {
        TComponent* Consumer;
        std::thread::id Thread;
    };
    class TCallScope;

    // Whether a delivery to C runs on a thread other than the caller's.
    bool BusyElsewhere(TComponent* C) const ZK_REQUIRES(FLock);
    void WaitIdle(TComponent* C);

    // Plain: nothing is called under it, and it is taken last and alone.
    mutable TZkMutex FLock;
    mutable std::condition_variable FCallEnded;
    std::vector<TComponent*> FItems ZK_GUARDED_BY(FLock);
    mutable std::vector<TCall> FCalls ZK_GUARDED_BY(FLock);
};

}  // namespace orbusta
