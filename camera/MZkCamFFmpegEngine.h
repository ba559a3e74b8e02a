// The FFmpeg engine of the camera's network stream workers: one TZkMFFMPEG media object, owned
// by the engine, set up from the camera (FFmpeg options, proxy, credentials, ports) when the
// worker makes it on the main thread, and played on the worker thread, where its frames, state
// changes, logins and errors go to the worker's hooks. Abort may come from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "camera/MZkCamStreamWorker.h"

namespace orbusta {

class TZkCamera;
class TZkMFFMPEG;

class TZkCamFFmpegEngine : public IZkCamStreamEngine {
public:
    // Copies the camera's settings now (main thread); the camera owns the media object's events
    // as their Sender.
    TZkCamFFmpegEngine(TZkCamera* Camera, const std::string& UserName, const std::string& Password, uint16_t HTTPPort,
                       uint16_t RTSPPort);
    ~TZkCamFFmpegEngine() override;
    TZkCamFFmpegEngine(const TZkCamFFmpegEngine&) = delete;
    TZkCamFFmpegEngine& operator=(const TZkCamFFmpegEngine&) = delete;

    void SetHooks(const TZkCamStreamEngineHooks& Hooks) override;
    void PlayVideo(const std::string& URL) override;
    void Abort() override;
    int32_t ErrCode() const override;
    // Switches the media object's stream copy (at the next video key frame while it plays).
    bool ChangeRemuxing(bool Active, const std::string& FileName) override;

    // The media object (its settings may be read; it is played only through PlayVideo).
    const TZkMFFMPEG& Media() const;

private:
    class TMedia;
    // Declared before the media object, which calls its events up to its own destruction.
    TZkCamStreamEngineHooks FHooks;  // set before PlayVideo, read on the playing thread
    std::unique_ptr<TMedia> FMedia;
};

// The engine for a camera, or null when FFmpeg cannot be used (the worker then runs the suite's
// own client).
std::unique_ptr<IZkCamStreamEngine> ZkMakeCamFFmpegEngine(TZkCamera* Camera, const std::string& UserName,
                                                          const std::string& Password, uint16_t HTTPPort,
                                                          uint16_t RTSPPort);
// Installs the FFmpeg engine in the stream-worker registry (done at load time); it counts as
// installed while FFmpeg can be used. Call it again to put it back after a replacement.
void ZkInstallCamFFmpegEngine();

}  // namespace orbusta
