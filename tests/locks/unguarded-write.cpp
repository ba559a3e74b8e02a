// Compiled by the lock-check test only: a guarded member written without its lock, which the
// clang-tsa build must refuse.
#include "platform/vcl/SyncObjs.h"

namespace {

struct TCounter {
    orbusta::TCriticalSection Lock;
    int Value ZK_GUARDED_BY(Lock) = 0;

    void Locked() {
        orbusta::TCriticalSectionGuard guard(Lock);
        ++Value;
    }
    void Unlocked() { ++Value; }
};

}  // namespace

int main() {
    TCounter c;
    c.Locked();
    c.Unlocked();
}
