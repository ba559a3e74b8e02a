// The camera's search members: starting the control layer's search thread, waiting for it and
// taking its results on the main thread.
#include "camera/MZkCamControl.h"
#include "camera/MZkCamera.h"
#include "camera/MZkCameraCommand.h"

namespace orbusta {

bool TZkCamera::SearchCamera(TZkCameraTypes Types) {
    IZkIPCamControl* control = ZkIPCamControl();
    if (control == nullptr || AreCommandsLocked() || DeviceType() != zkdtIPCamera) return false;
    if (IsSearchCamera()) {
        FSearchCameraThread->Abort();
        WaitForSearch();
    }
    TZkBaseCamThread* thread = control->MakeSearchThread(this, Types, ProtocolVersion(), VideoFormat());
    if (thread == nullptr) return false;
    FSearching = true;
    // The camera is addressed by host and port now, or later by the URL the search finds.
    SetURL("");
    FSearchCameraThread = thread;
    const bool wait = CommandMode() == zksmWait;
    const bool result = RunControlWorker(
        thread, [this](TObject* Sender) { ThreadDoneSearchCamera(Sender); }, wait);
    return wait && result;
}

void TZkCamera::WaitForSearch() {
    WaitWhile([this] { return FSearchCameraThread != nullptr; });
}

void TZkCamera::ThreadDoneSearchCamera(TObject* Sender) {
    if (Sender != FSearchCameraThread) return;  // an older search
    auto* thread = static_cast<TZkBaseCamThread*>(Sender);
    FSearchCameraThread = nullptr;
    FSearching = false;
    if (Destroying()) return;
    if (IZkIPCamControl* control = ZkIPCamControl()) control->ApplySearch(this, thread);
    FResult = thread->FTResult.load();
    ResetAbort();
    if (OnSearchComplete) OnSearchComplete(this, FResult ? 0 : 1);
}

}  // namespace orbusta
