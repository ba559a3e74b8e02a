/*
 * The sink co-owns its state block through a shared_ptr, and the readers copy the entries out
 * under the same lock.
 */
#include "support/LogCapture.h"

namespace orbusta::test {

TLogCapture::TLogCapture(TZkLogLevel MaxLevel) {
    ZkSetLogSink(
        [state = FState](TZkLogLevel Level, const std::string& Category, const std::string& Text) {
            std::lock_guard lock(state->Lock);
            state->Entries.push_back({Level, Category, Text});
        },
        MaxLevel);
}

TLogCapture::~TLogCapture() { ZkSetLogSink(nullptr); }

std::vector<TLogCapture::TEntry> TLogCapture::Entries() const {
    std::lock_guard lock(FState->Lock);
    return FState->Entries;
}

bool TLogCapture::Has(const std::string& Category, const std::string& Part) const {
    // The loop walks a temporary snapshot that lives until the loop ends. The lock is already
    // released, so reports can keep arriving during the search.
    for (const TEntry& e : Entries())
        if (e.Category == Category && e.Text.find(Part) != std::string::npos) return true;
    return false;
}

std::string TLogCapture::Text() const {
    std::string out;
    for (const TEntry& e : Entries()) out += e.Category + ": " + e.Text + "\n";
    return out;
}

}  // namespace orbusta::test
