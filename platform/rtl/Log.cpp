#include "platform/rtl/Log.h"

#include <atomic>
#include <memory>

#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

namespace {

// -1: no sink; else the most verbose level the sink wants. Read on every report without a lock.
std::atomic<int> gMaxLevel{-1};

// Guards gSink (the pointer only: the sink itself is called outside the lock, so a sink may
// report again or install another sink without deadlock).
TZkMutex gSinkLock;
std::shared_ptr<const TZkLogSink> gSink ZK_GUARDED_BY(gSinkLock);

}  // namespace

void ZkSetLogSink(TZkLogSink Sink, TZkLogLevel MaxLevel) {
    std::shared_ptr<const TZkLogSink> next;
    if (Sink) next = std::make_shared<const TZkLogSink>(std::move(Sink));
    TZkGuard lock(gSinkLock);
    gSink = std::move(next);
    gMaxLevel.store(gSink ? static_cast<int>(MaxLevel) : -1);
}

bool ZkLogWanted(TZkLogLevel Level) { return static_cast<int>(Level) <= gMaxLevel.load(std::memory_order_relaxed); }

void ZkLog(TZkLogLevel Level, std::string_view Category, std::string_view Text) noexcept {
    if (!ZkLogWanted(Level)) return;
    try {
        std::shared_ptr<const TZkLogSink> sink;
        {
            TZkGuard lock(gSinkLock);
            if (static_cast<int>(Level) > gMaxLevel.load()) return;
            sink = gSink;
        }
        if (sink) (*sink)(Level, std::string(Category), std::string(Text));
    } catch (...) {
        // Nowhere left to report to: the sink itself failed (or memory ran out).
    }
}

std::string ZkExceptionText(const std::exception_ptr& Error) {
    if (!Error) return "no exception";
    try {
        std::rethrow_exception(Error);
    } catch (const std::exception& e) {
        std::string text = e.what();
        return text.empty() ? "exception without a message" : text;
    } catch (...) {
        return "unknown exception";
    }
}

void ZkLogCurrentException(TZkLogLevel Level, std::string_view Category, std::string_view Context) noexcept {
    if (!ZkLogWanted(Level)) return;
    try {
        std::string text(Context);
        text += ": ";
        text += ZkExceptionText(std::current_exception());
        ZkLog(Level, Category, text);
    } catch (...) {
        // As in ZkLog.
    }
}

}  // namespace orbusta
