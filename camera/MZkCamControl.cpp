/*
 * Passes one abort on to the stop flags of the attached requests, and keeps the single, atomically
 * swapped pointer to the control layer, null until one is registered.
 */
#include "camera/MZkCamControl.h"

#include <algorithm>

namespace orbusta {

void TZkCamAbortSignal::Abort() {
    // Raised before the lock is taken: a handle attaching meanwhile is either in the list for the
    // loop below or sees this flag in Attach.
    FAborted.store(true);
    TZkGuard lock(FLock);
    for (std::atomic<bool>* flag : FHandles) flag->store(true);
}

void TZkCamAbortSignal::Attach(std::atomic<bool>* HandleFlag) {
    if (HandleFlag == nullptr) return;
    TZkGuard lock(FLock);
    FHandles.push_back(HandleFlag);
    // Raised before the handle existed: the request stops at its first look.
    if (FAborted.load()) HandleFlag->store(true);
}

void TZkCamAbortSignal::Detach(std::atomic<bool>* HandleFlag) {
    // Abort writes under this same lock, so after Detach returns it no longer touches the removed
    // entry.
    TZkGuard lock(FLock);
    auto it = std::find(FHandles.begin(), FHandles.end(), HandleFlag);
    if (it != FHandles.end()) FHandles.erase(it);
}

namespace {
std::atomic<IZkIPCamControl*> gControl{nullptr};
}  // namespace

void ZkRegisterIPCamControl(IZkIPCamControl* Control) { gControl.store(Control); }

IZkIPCamControl* ZkIPCamControl() { return gControl.load(); }

}  // namespace orbusta
