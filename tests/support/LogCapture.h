// Test helper: installs a log sink that keeps every report for the lifetime of the object, and
// takes the sink away again when it goes. Reports may arrive on any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rtl/Log.h"

namespace orbusta::test {

class TLogCapture {
public:
    struct TEntry {
        TZkLogLevel Level;
        std::string Category;
        std::string Text;
    };

    explicit TLogCapture(TZkLogLevel MaxLevel = zkllDebug);
    ~TLogCapture();
    TLogCapture(const TLogCapture&) = delete;
    TLogCapture& operator=(const TLogCapture&) = delete;

    std::vector<TEntry> Entries() const;
    // Whether a report of Category whose text contains Part arrived.
    bool Has(const std::string& Category, const std::string& Part) const;
    // Every report, one a line, for failure messages.
    std::string Text() const;

private:
    // Shared with the sink, which a report running on another thread may still hold after the
    // capture has gone.
    struct TState {
        std::mutex Lock;  // guards Entries
        std::vector<TEntry> Entries;
    };
    std::shared_ptr<TState> FState = std::make_shared<TState>();
};

}  // namespace orbusta::test
