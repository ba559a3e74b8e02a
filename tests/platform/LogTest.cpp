// The diagnostics channel: off until a sink is installed, level filtering, a failing sink, the
// texts of exceptions, and reports from many threads while the sink changes.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/Log.h"
#include "support/LogCapture.h"

namespace orbusta {
namespace {

TEST(Log, OffUntilASinkIsInstalledAndFilteredByLevel) {
    // Removes a sink that an earlier test may have left, so that the first checks start from the
    // off state.
    ZkSetLogSink(nullptr);
    for (TZkLogLevel level : {zkllError, zkllWarning, zkllInfo, zkllDebug}) EXPECT_FALSE(ZkLogWanted(level));
    ZkLog(zkllError, "test", "goes nowhere");  // no sink: nothing happens

    // The level is the least severe one let through: errors and warnings pass, info and debug do
    // not.
    test::TLogCapture log(zkllWarning);
    EXPECT_TRUE(ZkLogWanted(zkllError));
    EXPECT_TRUE(ZkLogWanted(zkllWarning));
    EXPECT_FALSE(ZkLogWanted(zkllInfo));
    ZkLog(zkllError, zklcCamera, "e");
    ZkLog(zkllWarning, zklcSender, "w");
    ZkLog(zkllInfo, zklcSender, "i");
    ZkLog(zkllDebug, zklcSender, "d");
    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 2u) << log.Text();
    EXPECT_EQ(entries[0].Level, zkllError);
    EXPECT_EQ(entries[0].Category, "camera");
    EXPECT_EQ(entries[0].Text, "e");
    EXPECT_EQ(entries[1].Level, zkllWarning);
    EXPECT_EQ(entries[1].Text, "w");
}

TEST(Log, TheSinkGoesWithItsCapture) {
    {
        // Without an argument the capture takes everything down to debug.
        test::TLogCapture log;
        EXPECT_TRUE(ZkLogWanted(zkllDebug));
    }
    // The capture's destructor removes the sink, so even errors are unwanted again.
    EXPECT_FALSE(ZkLogWanted(zkllError));
}

TEST(Log, ASinkThatRaisesLosesThatReportOnly) {
    int calls = 0;
    ZkSetLogSink([&](TZkLogLevel, const std::string&, const std::string& Text) {
        ++calls;
        // The exception must stay inside ZkLog. The sink remains installed afterwards, which is
        // why the second report still raises the count to 2.
        if (Text == "bad") throw std::runtime_error("sink failed");
    });
    EXPECT_NO_THROW(ZkLog(zkllError, "test", "bad"));
    EXPECT_NO_THROW(ZkLog(zkllError, "test", "good"));
    EXPECT_EQ(calls, 2);
    // The sink refers to the local counter and has to go before the function returns.
    ZkSetLogSink(nullptr);
}

TEST(Log, ExceptionTextsAndTheExceptionBeingHandled) {
    EXPECT_EQ(ZkExceptionText(std::make_exception_ptr(std::runtime_error("disk full"))), "disk full");
    // An int carries no message, so a fixed text stands in; an empty message and a null pointer
    // get texts of their own.
    EXPECT_EQ(ZkExceptionText(std::make_exception_ptr(42)), "unknown exception");
    EXPECT_EQ(ZkExceptionText(std::make_exception_ptr(std::runtime_error(""))), "exception without a message");
    EXPECT_EQ(ZkExceptionText(nullptr), "no exception");

    test::TLogCapture log;
    try {
        throw std::invalid_argument("no such index");
    } catch (...) {
        // Needs to be called inside the handler, since it reports the exception being handled. Its
        // text follows the given one after a colon.
        ZkLogCurrentException(zkllWarning, zklcReceiver, "decoding a block raised");
    }
    ASSERT_EQ(log.Entries().size(), 1u);
    EXPECT_EQ(log.Entries()[0].Text, "decoding a block raised: no such index");
    EXPECT_EQ(log.Entries()[0].Level, zkllWarning);
}

TEST(Log, ReportsFromManyThreadsWhileTheSinkChanges) {
    constexpr int kThreads = 4, kReports = 2000;
    // Holds the threads back until the first sink is in place; a report made earlier would reach
    // no sink and the total would fall short.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&go, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kReports; ++i) ZkLog(zkllWarning, "test", "report " + std::to_string(t));
        });
    std::atomic<int> first{0};
    ZkSetLogSink([&](TZkLogLevel, const std::string&, const std::string&) { first.fetch_add(1); });
    go.store(true);
    {
        // Replaced while the reports run; reports go to one sink or the other, never lost
        // in between and never to a sink after it was taken away.
        test::TLogCapture log;
        // Joining inside the block keeps the capture installed until the last report is done, so
        // both counts are final when they are added: 4 * 2000 = 8000.
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(first.load() + static_cast<int>(log.Entries().size()), kThreads * kReports);
    }
    // The capture leaves the channel off and does not bring the counting sink back.
    EXPECT_FALSE(ZkLogWanted(zkllError));
}

}  // namespace
}  // namespace orbusta
