#include "foundation/base/MZkMessages.h"

#include <condition_variable>
#include <string>
#include <vector>

#include "platform/rtl/Log.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

// The state of one batch handed to the main thread. The main thread runs the delivery
// unless termination cancelled it first; the message thread waits for either. Shared by the
// two threads, so that a cancelled call left in the main queue touches nothing that is gone.
struct TMessagingDelivery {
    TZkMutex Mutex;  // guards the three flags; taken alone, never around the delivery itself
    std::condition_variable Changed;
    bool Running ZK_GUARDED_BY(Mutex) = false;
    bool Done ZK_GUARDED_BY(Mutex) = false;
    bool Cancelled ZK_GUARDED_BY(Mutex) = false;
};

TMessagingSystem::TMessagingSystem() : TZkBaseThread(true) { Event = std::make_unique<TEvent>(false, false); }

TMessagingSystem::~TMessagingSystem() {
    if (Started() && std::this_thread::get_id() != ThreadID()) {
        Terminate();
        SignalEvent();
        WaitFor();
    }
}

TZkWindowItem* TMessagingSystem::FindWindow(uintptr_t Handle) const {
    for (int i = 0; i < FWindows.Count(); ++i) {
        TZkWindowItem* item = FWindows.Items(i);
        if (item->Handle == Handle) return item;
    }
    return nullptr;
}

TMessageHandler TMessagingSystem::FindHandler(uintptr_t Handle, uint32_t Msg) const {
    TCriticalSectionGuard lock(FCritSect);
    TZkWindowItem* window = FindWindow(Handle);
    if (window == nullptr) return nullptr;
    for (int i = 0; i < window->Handlers->Count(); ++i) {
        TZkDictItem* entry = window->Handlers->Items(i);
        if (static_cast<uint32_t>(entry->Msg) == Msg) return entry->Handler;
    }
    return nullptr;
}

bool TMessagingSystem::RegisterMessageHandler(uintptr_t Handle, int32_t Msg, TMessageHandler Handler) {
    TCriticalSectionGuard lock(FCritSect);
    TZkWindowItem* window = FindWindow(Handle);
    if (window == nullptr) {
        window = FWindows.Add();
        window->Handle = Handle;
    }
    TZkDictItem* entry = window->Handlers->Add();
    entry->Msg = Msg;
    entry->Handler = std::move(Handler);
    return true;
}

bool TMessagingSystem::RegisterMessageHandler2(const void* Target, int32_t Msg, TMessageHandler Handler) {
    return RegisterMessageHandler(KeyOf(Target), Msg, std::move(Handler));
}

bool TMessagingSystem::PostMessage(uintptr_t Handle, uint32_t Msg, intptr_t WParam, intptr_t LParam,
                                   std::unique_ptr<TMessagePayload> Payload) {
    auto object = std::make_unique<TMessagingObject>();
    object->WindowHandle = Handle;
    object->Message.Msg = Msg;
    object->Message.WParam = WParam;
    object->Message.LParam = LParam;
    object->Message.Payload = std::move(Payload);
    {
        TCriticalSectionGuard lock(FCritSect);
        FMessages.Add(std::move(object));
    }
    SignalEvent();
    return true;
}

bool TMessagingSystem::PostMessage2(const void* Target, uint32_t Msg, intptr_t WParam, intptr_t LParam,
                                    std::unique_ptr<TMessagePayload> Payload) {
    return PostMessage(KeyOf(Target), Msg, WParam, LParam, std::move(Payload));
}

void TMessagingSystem::UnRegister(uintptr_t Handle) {
    // Dropped messages and their payloads are freed after the lock is left.
    std::vector<std::unique_ptr<TMessagingObject>> dropped;
    std::vector<std::unique_ptr<TMessagePayload>> payloads;
    {
        TCriticalSectionGuard lock(FCritSect);
        if (TZkWindowItem* window = FindWindow(Handle)) FWindows.Delete(window->Index());
        dropped = FMessages.ExtractIf([&](const TMessagingObject& m) { return m.WindowHandle == Handle; });
        for (auto& object : Msgs) {
            if (object->Dropped || object->WindowHandle != Handle) continue;
            object->Dropped = true;
            payloads.push_back(std::move(object->Message.Payload));
        }
    }
}

void TMessagingSystem::UnRegister2(const void* Target) { UnRegister(KeyOf(Target)); }

void TMessagingSystem::HandleMessage(uintptr_t Handle, TMessage& Message) {
    TMessageHandler handler = FindHandler(Handle, Message.Msg);
    if (handler) handler(Message);
}

void TMessagingSystem::CallHandleMessage() {
    for (int i = 0;; ++i) {
        if (Terminated()) return;
        uintptr_t handle = 0;
        TMessage message;
        {
            TCriticalSectionGuard lock(FCritSect);
            if (i >= Msgs.Count()) return;
            TMessagingObject* object = Msgs.Items(i);
            if (object->Dropped) continue;
            object->Dropped = true;
            handle = object->WindowHandle;
            message = std::move(object->Message);
        }
        try {
            HandleMessage(handle, message);
        } catch (...) {
            // One failing handler must not stop the delivery of the others.
            ZkLogCurrentException(zkllError, zklcMessages,
                                  "the handler of message " + std::to_string(message.Msg) + " raised");
        }
        // A payload the handler did not take goes with the message here.
    }
}

void TMessagingSystem::Execute() {
    IsState.store(zktsRun);
    SetName();
    for (;;) {
        bool signaled = Event->WaitFor(INFINITE) == wrSignaled;
        if (Terminated()) break;
        if (!signaled) continue;
        {
            TCriticalSectionGuard lock(FCritSect);
            Event->ResetEvent();
            Msgs.Swap(FMessages);  // Msgs is empty between batches
        }
        if (Terminated()) break;
        // The batch runs on the main thread and this thread waits for it, as a synchronised
        // call does; termination cancels a delivery that has not begun, so stopping never
        // depends on the main thread pumping.
        auto delivery = std::make_shared<TMessagingDelivery>();
        {
            TCriticalSectionGuard lock(FCritSect);
            FDelivery = delivery;
        }
        if (!Terminated()) {
            Queue([this, delivery] {
                TMessagingDelivery& state = *delivery;
                {
                    TZkGuard lock(state.Mutex);
                    if (state.Cancelled) return;
                    state.Running = true;
                }
                CallHandleMessage();
                {
                    TZkGuard lock(state.Mutex);
                    state.Running = false;
                    state.Done = true;
                }
                state.Changed.notify_all();
            });
            TMessagingDelivery& state = *delivery;
            TZkUniqueLock lock(state.Mutex);
            while (!state.Done && !state.Cancelled) state.Changed.wait(lock.Std());
        }
        TObjectList<TMessagingObject> delivered;  // freed outside the lock
        {
            TCriticalSectionGuard lock(FCritSect);
            FDelivery.reset();
            delivered.Swap(Msgs);
        }
    }
    {
        // Whatever was taken for a batch and not delivered goes now.
        TObjectList<TMessagingObject> undelivered;
        {
            TCriticalSectionGuard lock(FCritSect);
            undelivered.Swap(Msgs);
        }
    }
    IsState.store(zktsFinish);
}

void TMessagingSystem::TerminatedSet() {
    TZkBaseThread::TerminatedSet();
    std::shared_ptr<TMessagingDelivery> delivery;
    {
        TCriticalSectionGuard lock(FCritSect);
        delivery = FDelivery;
    }
    if (!delivery) return;
    TMessagingDelivery& state = *delivery;
    {
        TZkGuard lock(state.Mutex);
        if (!state.Running && !state.Done) state.Cancelled = true;
    }
    state.Changed.notify_all();
}

// ---------------------------------------------------------------------------------------------
// The process's message system: made and started when the library loads, after the
// application object (so that the main thread's queue outlives it), freed at unload.

TMessagingSystem* ZkMessages = nullptr;

namespace {

struct TZkMessagesLifetime {
    std::unique_ptr<TMessagingSystem> System;
    TZkMessagesLifetime() {
        (void)Application();
        System = std::make_unique<TMessagingSystem>();
        StartThread(System.get());
        ZkMessages = System.get();
    }
    ~TZkMessagesLifetime() {
        ZkMessages = nullptr;
        System.reset();
    }
};

TZkMessagesLifetime gZkMessagesLifetime;

}  // namespace

}  // namespace orbusta
