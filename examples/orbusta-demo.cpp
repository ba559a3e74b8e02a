// orbusta-demo: shows the library at work on built-in defaults. It writes its files into
// the folder given as its first argument, or into ./orbusta-demo-output; a camera URL
// (anything with "://") given as the second argument is played as an IP camera.
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <string>

#include "DemoAudioPlayer.h"
#include "DemoCamera.h"
#include "DemoIpCamera.h"
#include "DemoReceiver.h"
#include "DemoRecorder.h"
#include "DemoSender.h"
#include "DemoSteps.h"
#include "DemoViewer.h"

int main(int argc, char** argv) {
    std::string outputDir = argc > 1 ? argv[1] : "orbusta-demo-output";
    ::mkdir(outputDir.c_str(), 0755);
    bool ok = true;
    try {
        ok = demo::DrawAndSaveTestFrame(outputDir) && ok;
        ok = demo::DeliverMessagesFromWorkers() && ok;
        ok = demo::ShowViewer(outputDir) && ok;
        ok = demo::RunApplicationFedCamera(outputDir) && ok;
        ok = demo::SendCameraOverLoopback(outputDir) && ok;
        ok = demo::StreamCameraToReceiver(outputDir) && ok;
        ok = demo::PlayIpCamera(outputDir, argc > 2 ? argv[2] : "") && ok;
        ok = demo::PlayFirstWebCamera(outputDir) && ok;
        ok = demo::RecordCameraAndTone(outputDir) && ok;
        ok = demo::PlayAndRecordTone(outputDir) && ok;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orbusta-demo: %s\n", e.what());
        return 1;
    }
    std::printf("orbusta-demo: %s; files are in %s/\n", ok ? "done" : "FAILED", outputDir.c_str());
    return ok ? 0 : 1;
}
