// Demo step: worker threads post messages; the message system delivers them in batches to
// a handler on the main thread, each worker's messages in the order it posted them.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "DemoSteps.h"
#include "foundation/base/MZkMessages.h"
#include "foundation/base/MZkThreadBase.h"
#include "foundation/base/MZkTypePosting.h"
#include "platform/rtl/Clock.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/Thread.h"

using namespace orbusta;

namespace demo {

namespace {

constexpr uint32_t kMsgCount = 1100;  // a component's own message number
constexpr int kWorkers = 4;
constexpr int kMessagesPerWorker = 250;

// A worker that posts its sequence numbers to a target, then a debug text.
class TPostingWorker : public TZkBaseThread {
public:
    TPostingWorker(const void* Target, int Index) : FTarget(Target), FIndex(Index) {}

protected:
    void Execute() override {
        IsState = zktsRun;
        SetName();
        for (int i = 0; i < kMessagesPerWorker && !Terminated(); ++i)
            ZkMessages->PostMessage2(FTarget, kMsgCount, FIndex, i);
        ZkPostMessageDebug(FTarget, FIndex, "worker " + std::to_string(FIndex) + " done");
        IsState = zktsFinish;
    }

private:
    const void* FTarget;
    int FIndex;
};

// The main-thread side: checks that each worker's numbers arrive in order.
struct TReceiver {
    std::vector<int> Next = std::vector<int>(kWorkers, 0);
    int Received = 0;
    int OutOfOrder = 0;
    int Debugs = 0;
    bool OnMainThread = true;

    void OnCount(TMessage& M) {
        OnMainThread = OnMainThread && IsMainThread();
        int worker = static_cast<int>(M.WParam);
        if (M.LParam != Next[worker]) ++OutOfOrder;
        Next[worker] = static_cast<int>(M.LParam) + 1;
        ++Received;
    }
    void OnDebug(TMessage& M) {
        if (auto text = M.TakePayload<TZkDebugText>()) {
            std::printf("messages: debug from worker %ld: \"%s\"\n", static_cast<long>(M.WParam), text->Text.c_str());
            ++Debugs;
        }
    }
};

}  // namespace

bool DeliverMessagesFromWorkers() {
    TReceiver receiver;
    ZkMessages->RegisterMessageHandler2(&receiver, kMsgCount, [&](TMessage& M) { receiver.OnCount(M); });
    ZkMessages->RegisterMessageHandler2(&receiver, ZK_MSG_DEBUG, [&](TMessage& M) { receiver.OnDebug(M); });

    std::vector<std::unique_ptr<TPostingWorker>> workers;
    for (int i = 0; i < kWorkers; ++i) {
        workers.push_back(std::make_unique<TPostingWorker>(&receiver, i));
        StartThread(workers.back().get());
    }

    const int expected = kWorkers * kMessagesPerWorker;
    const int64_t deadline = MonotonicMs() + 10000;
    while ((receiver.Received < expected || receiver.Debugs < kWorkers) && MonotonicMs() < deadline)
        Application()->HandleMessage(50);

    for (auto& w : workers) ZkMFreeThread(w);
    ZkMessages->UnRegister2(&receiver);

    bool ok = receiver.Received == expected && receiver.OutOfOrder == 0 && receiver.Debugs == kWorkers &&
              receiver.OnMainThread;
    std::printf("messages: %d workers posted %d messages; %d delivered on the main thread, %d out of order\n", kWorkers,
                expected, receiver.Received, receiver.OutOfOrder);
    return ok;
}

}  // namespace demo
