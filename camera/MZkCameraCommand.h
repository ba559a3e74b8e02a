// The camera's IP-camera worker threads: the base every camera-control worker shares (owner,
// abort flag, outcome), the command thread that sends one or two command URLs, and the
// settings writer that sends one group write. The camera creates them, keeps each one it
// started in its worker list and joins every one before it goes; the requests run on the
// workers' threads and their end handlers (OnTerminate) on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "camera/MZkCamControl.h"
#include "foundation/base/MZkThreadBase.h"
#include "foundation/base/MZkType.h"

namespace orbusta {

class TZkCamera;

// Base of the camera-control workers. Abort raises FTAbort and cuts short a request in flight.
class TZkBaseCamThread : public TZkBaseThread {
public:
    explicit TZkBaseCamThread(TZkCamera* AOwner);
    void Abort() override;

    TZkCamera* const FOwner;  // not owned; outlives the thread
    std::atomic<bool> FTAbort{false};
    std::atomic<bool> FTResult{false};
    // What the thread's requests listen to besides the camera's own abort.
    TZkCamAbortSignal FAbortSignal;
};

// One command: the first URL, then, when that succeeded and a second is given, the second.
class TZkCamCommandThread : public TZkBaseCamThread {
public:
    TZkCamCommandThread(TZkCamera* ACamera, const std::string& AURL, const std::string& AURL2,
                        const TZkCamRequest& ARequest, TZkCamCommand ACMD);

    const std::string FURL;
    const std::string FURL2;
    const TZkCamCommand FCMD;  // kept for the end handlers, not sent

protected:
    void Execute() override;

private:
    // Credentials, agent, proxy, preset and default port, copied from the camera at creation.
    TZkCamRequest FRequest;
};

// One settings write: the camera's ExecuteURL of CMDURL on this thread.
class TSetPropertyThread : public TZkBaseCamThread {
public:
    TSetPropertyThread(TZkCamera* ACamera, const std::string& AURL);

    TZkCamPropertyGroup CameraProperty = zkcpNone;  // set by the camera before the start
    const std::string CMDURL;

protected:
    void Execute() override;
};

}  // namespace orbusta
