// Demo step: an IP camera. The camera's stream worker reads the multipart MJPEG stream with
// the library's own HTTP client, the pipeline decodes it, a consumer counts the frames; the
// credentials of a URL never show in what the demo prints.
#include "DemoIpCamera.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "DemoFrameCounter.h"
#include "camera/MZkCamera.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "platform/vcl/Forms.h"

// Plays an MJPEG stream through a camera and reports how many frames reached a counting consumer.
// With an empty URL it first finds a free loopback port, starts FFmpeg there as a child process
// and waits until the kernel shows it listening. The main thread then keeps handling messages
// while the camera delivers to the consumer, whose atomic counters are the state shared between
// threads. Shutdown runs in a fixed order: stop the camera, wait for its stream, unregister the
// consumer, destroy the camera, and end the child last.
extern char** environ;

using namespace orbusta;

namespace demo {

namespace {

constexpr int kFramesWanted = 50;
constexpr auto kPlayTimeout = std::chrono::seconds(15);
constexpr auto kServerStartTimeout = std::chrono::seconds(10);
constexpr const char* kFFmpeg = "/usr/bin/ffmpeg";

// Binding with port 0 lets the kernel choose; getsockname reads the choice back. The socket is
// closed so that FFmpeg can bind the same port. Returns 0 when a call fails.
int FreeLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// Whether something listens on 127.0.0.1:Port, from the kernel's socket table (FFmpeg's
// server takes one client only, so it is not probed by connecting).
bool IsListening(int Port) {
    std::ifstream tcp("/proc/net/tcp");
    const std::string all((std::istreambuf_iterator<char>(tcp)), std::istreambuf_iterator<char>());
    char entry[64];
    // The table prints address and port in hex, and 0A is the listening state: port 8080 is
    // searched as "0100007F:1F90 00000000:0000 0A". If the table can't be read, the text is empty
    // and the answer is false.
    std::snprintf(entry, sizeof entry, "0100007F:%04X 00000000:0000 0A", Port);
    return all.find(entry) != std::string::npos;
}

// FFmpeg serving its test pattern as an MJPEG camera; stopped when the object goes.
class TLocalCamera {
public:
    // Returns true once the server listens. After a timeout the child may still be running; the
    // destructor ends it.
    bool Start(int Port) {
        const std::string url = "http://127.0.0.1:" + std::to_string(Port) + "/video.mjpg";
        std::vector<std::string> args{
            kFFmpeg, "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
            "-f",    "mpjpeg",   "-listen",   "1",     url};
        // These pointers refer into args, so args must stay alive and unchanged until the spawn
        // call returns.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&FPid, kFFmpeg, nullptr, nullptr, argv.data(), environ) != 0) {
            // Keeps the destructor from signalling or waiting for a process that was never
            // started.
            FPid = -1;
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + kServerStartTimeout;
        while (!IsListening(Port) && std::chrono::steady_clock::now() < deadline) Application()->HandleMessage(20);
        return IsListening(Port);
    }
    ~TLocalCamera() {
        if (FPid <= 0) return;
        ::kill(FPid, SIGTERM);
        // Waiting reaps the child, so no zombie is left behind; it blocks until FFmpeg has exited.
        int status = 0;
        ::waitpid(FPid, &status, 0);
    }

private:
    pid_t FPid = -1;
};

}  // namespace

bool PlayIpCamera(const std::string& OutputDir, const std::string& URL) {
    std::string url = URL;
    std::unique_ptr<TLocalCamera> local;
    if (url.empty()) {
        if (::access(kFFmpeg, X_OK) != 0) {
            std::printf("ip camera: no URL given and ffmpeg is not installed; step left out\n");
            // A missing ffmpeg counts as success, so the step doesn't fail on such machines.
            return true;
        }
        const int port = FreeLoopbackPort();
        local = std::make_unique<TLocalCamera>();
        if (port == 0 || !local->Start(port)) {
            std::fprintf(stderr, "ip camera: the local FFmpeg camera did not start\n");
            return false;
        }
        url = "http://127.0.0.1:" + std::to_string(port) + "/video.mjpg";
    }
    const std::string shown = TZkCamera::MaskURLCredentials(url);
    TFrameCounter consumer;
    auto camera = std::make_unique<TZkCamera>();
    std::atomic<int> lastError{0};
    std::string lastErrorText;
    camera->OnError = [&](TObject*, TZkCamErrorSource, int32_t Code, const std::string& Text, bool&) {
        // The code is atomic because errors may be raised off the main thread; the plain string is
        // written on the main thread only.
        lastError.store(Code);
        if (IsMainThread()) lastErrorText = Text;
    };
    camera->SetDeviceType(zkdtIPCamera);
    camera->SetURL(url);
    camera->RegisterCamRecorder(&consumer);

    const auto started = std::chrono::steady_clock::now();
    camera->PlayVideoStream();
    const auto deadline = started + kPlayTimeout;
    // Ends at 50 frames, when the stream stops, or after 15 seconds, whichever comes first.
    while (consumer.Count.load() < kFramesWanted && camera->IsStreamPlaying() &&
           std::chrono::steady_clock::now() < deadline)
        Application()->HandleMessage(10);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Read once, so the printed count and rate agree even if more frames arrive: 50 frames in 2.00
    // s print as 25.0 a second.
    const int delivered = consumer.Count.load();
    std::unique_ptr<TZkImageWrapper> snapshot = camera->GetSnapShot();
    const std::string snapshotPath = OutputDir + "/ipcamera.jpg";
    // A missing or empty snapshot only drops the suffix from the report; it doesn't fail the step.
    const bool saved = snapshot && !snapshot->GetBitmap()->IsEmpty() && snapshot->SaveToFile(snapshotPath, nullptr, 90);
    camera->Abort();
    camera->WaitForVideoStream();
    camera->UnRegisterCamRecorder(&consumer);
    camera.reset();

    // One frame is enough for success; fewer than 50 is not an error.
    if (delivered == 0) {
        std::fprintf(stderr, "ip camera: no frame from %s (last error %d)\n", shown.c_str(), lastError.load());
        return false;
    }
    std::printf("ip camera: %d %dx%d frames from %s in %.2f s (%.1f a second)%s\n", delivered, consumer.Width.load(),
                consumer.Height.load(), shown.c_str(), seconds, delivered / seconds,
                saved ? ", snapshot ipcamera.jpg" : "");
    return true;
}

}  // namespace demo
