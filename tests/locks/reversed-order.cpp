// Compiled by the lock-check test only: two locks with a declared order taken the other way
// round, which the clang-tsa build must refuse.
#include "platform/vcl/SyncObjs.h"

namespace {

struct TPair {
    orbusta::TCriticalSection Outer;
    orbusta::TCriticalSection Inner ZK_ACQUIRED_AFTER(Outer);
    int Value ZK_GUARDED_BY(Inner) = 0;

    void InOrder() {
        orbusta::TCriticalSectionGuard outer(Outer);
        orbusta::TCriticalSectionGuard inner(Inner);
        ++Value;
    }
    void Reversed() {
        orbusta::TCriticalSectionGuard inner(Inner);
        orbusta::TCriticalSectionGuard outer(Outer);
        ++Value;
    }
};

}  // namespace

int main() {
    TPair p;
    p.InOrder();
    p.Reversed();
}
