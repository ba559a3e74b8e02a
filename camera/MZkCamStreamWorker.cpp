#include "camera/MZkCamStreamWorker.h"

#include <map>
#include <mutex>
#include <utility>

namespace orbusta {

namespace {

struct TStreamWorkerRegistry {
    std::mutex Lock;  // guards everything below
    std::map<TZkCamStreamKind, TZkCamStreamWorkerMaker> Makers;
    TZkLoginDialogFunc LoginDialog;
    TZkCamStreamEngineMaker Engine;
    std::function<bool()> EngineUsable;
};

TStreamWorkerRegistry& Registry() {
    static TStreamWorkerRegistry registry;
    return registry;
}

}  // namespace

void ZkRegisterCamStreamWorker(TZkCamStreamKind Kind, TZkCamStreamWorkerMaker Maker) {
    TStreamWorkerRegistry& r = Registry();
    std::lock_guard lock(r.Lock);
    if (Maker)
        r.Makers[Kind] = std::move(Maker);
    else
        r.Makers.erase(Kind);
}

TZkCamStreamWorkerMaker ZkFindCamStreamWorker(TZkCamStreamKind Kind) {
    TStreamWorkerRegistry& r = Registry();
    std::lock_guard lock(r.Lock);
    auto it = r.Makers.find(Kind);
    return it != r.Makers.end() ? it->second : TZkCamStreamWorkerMaker();
}

void ZkRegisterLoginDialog(TZkLoginDialogFunc Dialog) {
    TStreamWorkerRegistry& r = Registry();
    std::lock_guard lock(r.Lock);
    r.LoginDialog = std::move(Dialog);
}

TZkLoginDialogFunc ZkFindLoginDialog() {
    TStreamWorkerRegistry& r = Registry();
    std::lock_guard lock(r.Lock);
    return r.LoginDialog;
}

void ZkRegisterCamStreamEngine(TZkCamStreamEngineMaker Maker, std::function<bool()> Usable) {
    TStreamWorkerRegistry& r = Registry();
    std::lock_guard lock(r.Lock);
    r.Engine = std::move(Maker);
    r.EngineUsable = r.Engine ? std::move(Usable) : std::function<bool()>();
}

TZkCamStreamEngineMaker ZkFindCamStreamEngine() {
    TStreamWorkerRegistry& r = Registry();
    std::lock_guard lock(r.Lock);
    return r.Engine;
}

bool ZkCamStreamEngineInstalled() {
    TStreamWorkerRegistry& r = Registry();
    std::function<bool()> usable;
    {
        std::lock_guard lock(r.Lock);
        if (!r.Engine) return false;
        usable = r.EngineUsable;
    }
    return !usable || usable();
}

}  // namespace orbusta
