/*
 * Holds one process-wide registry through which other units supply stream workers, a login dialog
 * and a media engine. A register call stores a callable under the registry's lock, and the
 * matching find call returns a copy, empty when nothing is installed. The caller runs that copy
 * with the lock released, so a maker may itself use the registry without a deadlock.
 */
#include "camera/MZkCamStreamWorker.h"

#include <map>
#include <utility>

#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

namespace {

struct TStreamWorkerRegistry {
    // Guards everything below. The makers, the dialog and the engine test are copied out and
    // called after the lock is given up.
    TZkMutex Lock;
    std::map<TZkCamStreamKind, TZkCamStreamWorkerMaker> Makers ZK_GUARDED_BY(Lock);
    TZkLoginDialogFunc LoginDialog ZK_GUARDED_BY(Lock);
    TZkCamStreamEngineMaker Engine ZK_GUARDED_BY(Lock);
    std::function<bool()> EngineUsable ZK_GUARDED_BY(Lock);
};

TStreamWorkerRegistry& Registry() {
    // Built on first use, so a unit that registers from its own static initialiser does not depend
    // on initialisation order.
    static TStreamWorkerRegistry registry;
    return registry;
}

}  // namespace

void ZkRegisterCamStreamWorker(TZkCamStreamKind Kind, TZkCamStreamWorkerMaker Maker) {
    TStreamWorkerRegistry& r = Registry();
    TZkGuard lock(r.Lock);
    if (Maker) r.Makers[Kind] = std::move(Maker);
    else r.Makers.erase(Kind);
}

TZkCamStreamWorkerMaker ZkFindCamStreamWorker(TZkCamStreamKind Kind) {
    TStreamWorkerRegistry& r = Registry();
    TZkGuard lock(r.Lock);
    auto it = r.Makers.find(Kind);
    return it != r.Makers.end() ? it->second : TZkCamStreamWorkerMaker();
}

void ZkRegisterLoginDialog(TZkLoginDialogFunc Dialog) {
    TStreamWorkerRegistry& r = Registry();
    TZkGuard lock(r.Lock);
    r.LoginDialog = std::move(Dialog);
}

TZkLoginDialogFunc ZkFindLoginDialog() {
    TStreamWorkerRegistry& r = Registry();
    TZkGuard lock(r.Lock);
    return r.LoginDialog;
}

void ZkRegisterCamStreamEngine(TZkCamStreamEngineMaker Maker, std::function<bool()> Usable) {
    TStreamWorkerRegistry& r = Registry();
    TZkGuard lock(r.Lock);
    r.Engine = std::move(Maker);
    // The test goes with its maker: removing the engine drops it too.
    r.EngineUsable = r.Engine ? std::move(Usable) : std::function<bool()>();
}

TZkCamStreamEngineMaker ZkFindCamStreamEngine() {
    TStreamWorkerRegistry& r = Registry();
    TZkGuard lock(r.Lock);
    return r.Engine;
}

bool ZkCamStreamEngineInstalled() {
    TStreamWorkerRegistry& r = Registry();
    std::function<bool()> usable;
    {
        TZkGuard lock(r.Lock);
        if (!r.Engine) return false;
        usable = r.EngineUsable;
    }
    // An engine registered without a test counts as usable.
    return !usable || usable();
}

}  // namespace orbusta
