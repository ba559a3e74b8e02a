// The process-wide message system: any thread posts a message (target key, number, two
// parameters, optional owned payload); the message thread delivers each batch on the main
// thread, through one synchronised call, to the handler its target registered for the
// number. ZkMessages is created when the runtime library loads and freed when it unloads.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/base/MZkThreadBase.h"
#include "platform/rtl/Collections.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/SyncObjs.h"

namespace orbusta {

// A handler of one message number; runs on the main thread and may take the payload.
using TMessageHandler = std::function<void(TMessage& Message)>;

// One queued message.
class TMessagingObject : public TObject {
public:
    uintptr_t WindowHandle = 0;  // the target key (an object's address or a window handle)
    TMessage Message;
    bool Dropped = false;  // its target unregistered after it was queued
};

// One handler of a target.
class TZkDictItem : public TCollectionItem {
public:
    using TCollectionItem::TCollectionItem;
    int32_t Msg = 0;
    TMessageHandler Handler;
};

// The handlers of one target, in registration order.
class TZkDict : public TCollection {
public:
    TZkDict() : TCollection(ItemClass<TZkDictItem>()) {}
    TZkDictItem* Add() { return static_cast<TZkDictItem*>(TCollection::Add()); }
    TZkDictItem* Items(int Index) const { return static_cast<TZkDictItem*>(TCollection::Items(Index)); }
};

// One registered target with its handlers (owned).
class TZkWindowItem : public TCollectionItem {
public:
    using TCollectionItem::TCollectionItem;
    uintptr_t Handle = 0;
    std::unique_ptr<TZkDict> Handlers = std::make_unique<TZkDict>();
};

// All registered targets, in registration order.
class TZkWindow : public TCollection {
public:
    TZkWindow() : TCollection(ItemClass<TZkWindowItem>()) {}
    TZkWindowItem* Add() { return static_cast<TZkWindowItem*>(TCollection::Add()); }
    TZkWindowItem* Items(int Index) const { return static_cast<TZkWindowItem*>(TCollection::Items(Index)); }
};

struct TMessagingDelivery;

// The message thread with its registry. Registration and posting are callable from any
// thread; handlers run on the main thread outside the lock, so they may post, register and
// unregister. Handlers must not wait for the message thread (it waits for the delivery).
class TMessagingSystem : public TZkBaseThread {
public:
    // Created suspended; StartThread starts it.
    TMessagingSystem();
    // Requests termination, wakes the thread and waits for it (running synchronised calls
    // when on the main thread); queued payloads are freed.
    ~TMessagingSystem() override;

    // Appends (Msg, Handler) to the target's handlers, registering the target when new. A
    // number registered twice for one target keeps both entries; only the first is called.
    bool RegisterMessageHandler(uintptr_t Handle, int32_t Msg, TMessageHandler Handler);
    // The same, keyed by the object's address.
    bool RegisterMessageHandler2(const void* Target, int32_t Msg, TMessageHandler Handler);
    // Queues a message and wakes the message thread. The target and number are not looked
    // at now; a message nobody handles is dropped at delivery and its payload freed.
    bool PostMessage(uintptr_t Handle, uint32_t Msg, intptr_t WParam, intptr_t LParam,
                     std::unique_ptr<TMessagePayload> Payload = nullptr);
    bool PostMessage2(const void* Target, uint32_t Msg, intptr_t WParam, intptr_t LParam,
                      std::unique_ptr<TMessagePayload> Payload = nullptr);
    // Removes the target with all its handlers and drops the messages still queued for it
    // (also those of the batch being delivered), so an object later made at the same
    // address never receives them.
    void UnRegister(uintptr_t Handle);
    void UnRegister2(const void* Target);
    // Calls the first handler the target registered for Message.Msg (nothing when none).
    void HandleMessage(uintptr_t Handle, TMessage& Message);

    static uintptr_t KeyOf(const void* Target) { return reinterpret_cast<uintptr_t>(Target); }

protected:
    void Execute() override;
    // Main thread: delivers the batch in queue order unless termination was requested.
    void CallHandleMessage();
    // Cancels a delivery that the main thread has not begun.
    void TerminatedSet() override;

private:
    TZkWindowItem* FindWindow(uintptr_t Handle) const ZK_REQUIRES(FCritSect);
    TMessageHandler FindHandler(uintptr_t Handle, uint32_t Msg) const;

    // Guards FMessages, FWindows, Msgs and FDelivery. A delivery's own lock is never taken
    // under it, and the handlers run without it.
    mutable TCriticalSection FCritSect;
    TObjectList<TMessagingObject> FMessages ZK_GUARDED_BY(FCritSect);  // the pending queue
    TZkWindow FWindows ZK_GUARDED_BY(FCritSect);
    TObjectList<TMessagingObject> Msgs ZK_GUARDED_BY(FCritSect);             // the batch being delivered
    std::shared_ptr<TMessagingDelivery> FDelivery ZK_GUARDED_BY(FCritSect);  // the batch handed to the main thread
};

// The message system of the process: set while the runtime library is loaded, null before
// its load-time start-up and after its unload (components destroyed that late check it).
extern TMessagingSystem* ZkMessages;

}  // namespace orbusta
