/*
 * Keeps the registered components beside a list of the calls now running into them, both under one
 * lock. ForEach walks a copy of the members; for each it checks membership and records the call in
 * one locked step, then runs the function unlocked, and TCallScope takes the record out and wakes
 * the waiters. Remove and RemoveAll erase first and then wait in WaitIdle, so a walk either finds
 * the member gone or has left a record that the remover waits for.
 */
#include "foundation/media/MZkConsumerRegistry.h"

#include <algorithm>
#include <chrono>

#include "platform/vcl/Thread.h"

namespace orbusta {

namespace {
// The main thread waits for a delivery in slices, running synchronised calls in between: a
// consumer's intake may be waiting for one.
constexpr auto kMainWaitSlice = std::chrono::milliseconds(10);
}  // namespace

// Marks one delivery as in flight for its lifetime, also when the consumer raises.
class TZkConsumerRegistry::TCallScope {
public:
    // Records nothing itself: ForEach has already pushed the entry that the destructor takes out.
    TCallScope(const TZkConsumerRegistry& Registry, TComponent* C) : FRegistry(Registry), FConsumer(C) {}
    ~TCallScope() {
        {
            TZkGuard lock(FRegistry.FLock);
            auto& calls = FRegistry.FCalls;
            const std::thread::id self = std::this_thread::get_id();
            // Nested walks can record the same consumer and thread twice, so the newest match goes
            // first.
            for (auto it = calls.rbegin(); it != calls.rend(); ++it)
                if (it->Consumer == FConsumer && it->Thread == self) {
                    calls.erase(std::next(it).base());
                    break;
                }
        }
        // Wakes all waiters, since each may be waiting for a different consumer.
        FRegistry.FCallEnded.notify_all();
    }
    TCallScope(const TCallScope&) = delete;
    TCallScope& operator=(const TCallScope&) = delete;

private:
    const TZkConsumerRegistry& FRegistry;
    TComponent* const FConsumer;
};

void TZkConsumerRegistry::Add(TComponent* C) {
    if (C == nullptr) return;
    TZkGuard lock(FLock);
    FItems.push_back(C);
}

bool TZkConsumerRegistry::BusyElsewhere(TComponent* C) const {
    const std::thread::id self = std::this_thread::get_id();
    return std::any_of(FCalls.begin(), FCalls.end(),
                       [&](const TCall& Call) { return Call.Consumer == C && Call.Thread != self; });
}

void TZkConsumerRegistry::WaitIdle(TComponent* C) {
    const bool onMain = IsMainThread();
    TZkUniqueLock lock(FLock);
    while (BusyElsewhere(C)) {
        if (!onMain) {
            FCallEnded.wait(lock.Std());
            continue;
        }
        FCallEnded.wait_for(lock.Std(), kMainWaitSlice);
        // Released because a synchronised call may use this registry, and the awaited delivery
        // needs the lock to take out its record.
        lock.Unlock();
        CheckSynchronize(0);
        lock.Relock();
    }
}

bool TZkConsumerRegistry::Remove(TComponent* C) {
    {
        TZkGuard lock(FLock);
        auto it = std::find(FItems.begin(), FItems.end(), C);
        if (it == FItems.end()) return false;
        FItems.erase(it);
    }
    WaitIdle(C);
    return true;
}

void TZkConsumerRegistry::RemoveAll(TComponent* C) {
    {
        TZkGuard lock(FLock);
        if (std::find(FItems.begin(), FItems.end(), C) == FItems.end()) return;
        std::erase(FItems, C);
    }
    WaitIdle(C);
}

// A walk still running finds its remaining members gone and skips them.
void TZkConsumerRegistry::Clear() {
    TZkGuard lock(FLock);
    FItems.clear();
}

std::vector<TComponent*> TZkConsumerRegistry::Items() const {
    TZkGuard lock(FLock);
    return FItems;
}

bool TZkConsumerRegistry::Empty() const {
    TZkGuard lock(FLock);
    return FItems.empty();
}

void TZkConsumerRegistry::ForEach(const std::function<void(TComponent*)>& Fn) const {
    const std::vector<TComponent*> members = Items();
    for (TComponent* c : members) {
        {
            TZkGuard lock(FLock);
            if (std::find(FItems.begin(), FItems.end(), c) == FItems.end()) continue;
            FCalls.push_back({c, std::this_thread::get_id()});
        }
        TCallScope call(*this, c);
        Fn(c);
    }
}

}  // namespace orbusta
