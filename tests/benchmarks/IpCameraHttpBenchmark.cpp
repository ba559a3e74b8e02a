// 1920 x 1080 MJPEG over HTTP from a local replay server (a multipart stream of a clip made by
// FFmpeg, sent as fast as the client reads) through the camera's own client into a counting
// consumer, next to FFmpeg reading the same server: `ffmpeg -i http://... -pix_fmt bgra -f null -`.
// Each reports frames per second ("fps").
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera/MZkCamera.h"
#include "engines/MZkCamRecorder.h"
#include "platform/vcl/Thread.h"

namespace orbusta {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadBytes(const std::string& FileName) {
    // A file that cannot be opened yields an empty vector, not an exception; the caller takes that
    // as the end of the clip.
    std::ifstream in(FileName, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The clip's frames as ready-made multipart parts, made once per run.
struct TParts {
    std::vector<Bytes> Parts;
    // Any failure leaves Parts empty or shorter. Both benchmarks test for empty before they start
    // a server, because the server takes an index modulo the number of parts.
    TParts() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orbusta-ipbench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;
        const std::filesystem::path dir = pattern;
        const std::string make =
            "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=25 "
            "-frames:v 50 -q:v 3 -f image2 " +
            (dir / "f%04d.jpg").string();
        if (std::system(make.c_str()) == 0) {
            // The names count from 1, as FFmpeg's image2 output does: f0001.jpg to f0050.jpg. The
            // first missing or empty file ends the loop, and the parts gathered so far are kept.
            for (int i = 1; i <= 50; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "f%04d.jpg", i);
                const Bytes jpeg = ReadBytes((dir / name).string());
                if (jpeg.empty()) break;
                // The delimiter must match the boundary announced in the response header in Run.
                // Content-Length covers the JPEG bytes alone, not the line break added after them.
                const std::string head = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                         std::to_string(jpeg.size()) + "\r\n\r\n";
                Bytes part(head.begin(), head.end());
                part.insert(part.end(), jpeg.begin(), jpeg.end());
                part.push_back('\r');
                part.push_back('\n');
                Parts.push_back(std::move(part));
            }
        }
        std::error_code ignored;
        // The parts now live in memory, so the folder can go. The error_code overload keeps a
        // failed removal from throwing.
        std::filesystem::remove_all(dir, ignored);
    }
};

TParts& Parts() {
    // Built on the first call, which each benchmark makes before its timed loop, so making the
    // clip is never part of a measurement.
    static TParts parts;
    return parts;
}

// Serves the parts in a loop to each client, one client at a time, until stopped.
class TReplayServer {
public:
    TReplayServer() {
        FListener = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays zero, which lets the system choose a free one; getsockname below reads
        // back the choice.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(FListener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListener, 4) != 0 ||
            ::getsockname(FListener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        Port = ntohs(a.sin_port);
        // Started last, once the socket listens and Port is set. After an earlier failure there is
        // no thread and Port remains 0.
        FThread = std::thread([this] { Run(); });
    }
    ~TReplayServer() {
        // The flag is set before the shutdown that wakes a blocked accept, so the thread finds it
        // on its way out. The socket is closed only after the join, while no other thread can
        // still be using it.
        FStop.store(true);
        ::shutdown(FListener, SHUT_RDWR);
        if (FThread.joinable()) FThread.join();
        ::close(FListener);
    }
    int Port = 0;

private:
    void Run() {
        while (!FStop.load()) {
            const int c = ::accept(FListener, nullptr, nullptr);
            if (c < 0) return;
            // A client that sends nothing does not hold the server past its stop.
            timeval wait{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
            // The request is read once and its content ignored, so every path gets the same
            // stream.
            char request[4096];
            (void)::recv(c, request, sizeof request, 0);
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\nConnection: "
                "close\r\n\r\n";
            // MSG_NOSIGNAL turns a departed client into a failed send instead of a SIGPIPE that
            // would end the process. The response has no total length; closing the connection ends
            // it.
            bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
            for (size_t i = 0; ok && !FStop.load(); ++i) {
                const Bytes& p = Parts().Parts[i % Parts().Parts.size()];
                // A short or timed-out send also ends this client, since going on with the next
                // part would break the multipart framing.
                ok = ::send(c, p.data(), p.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(p.size());
            }
            ::close(c);
        }
    }
    int FListener = -1;
    // Set by the destroying thread and read by the server thread between parts, hence atomic.
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

class TCountingRecorder : public TZkCamRecorder {
public:
    void RecorderGetImage(TObject*, TZkMBitmap*, const TGUID&, uint16_t) override { Count.fetch_add(1); }
    // Atomic so that the benchmark can read it while frames are still being delivered.
    std::atomic<int64_t> Count{0};
};

constexpr auto kWindow = std::chrono::seconds(4);

void BM_IpCameraOwnClientHttp1080p(benchmark::State& State) {
    if (Parts().Parts.empty()) {
        State.SkipWithError("ffmpeg could not make the clip");
        return;
    }
    TReplayServer server;
    // Declared before the camera, which is given its address, so it outlives the camera on every
    // way out of the function.
    TCountingRecorder recorder;
    auto camera = std::make_unique<TZkCamera>();
    camera->SetFramePerSec(100000);                 // no pacing: as fast as the client and the stages go
    camera->FFMpegProperty()->SetUseFFMpeg(false);  // the suite's own client, not the FFmpeg engine
    // Registered before play starts, so the first frames are counted too.
    camera->RegisterCamRecorder(&recorder);
    camera->SetURL("http://127.0.0.1:" + std::to_string(server.Port) + "/video.mjpg");
    camera->PlayVideoStream();
    // Warm-up: the first frames.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (recorder.Count.load() < 10 && std::chrono::steady_clock::now() < until) CheckSynchronize(5);
    int64_t frames = 0;
    double seconds = 0;
    for (auto _ : State) {
        // Only the increase within the window counts, which leaves out the warm-up: from 12 to 412
        // is 400 frames, or 100 fps over 4 seconds.
        const int64_t first = recorder.Count.load();
        const auto t0 = std::chrono::steady_clock::now();
        until = t0 + kWindow;
        while (std::chrono::steady_clock::now() < until) CheckSynchronize(5);
        frames += recorder.Count.load() - first;
        // The time actually elapsed is used, not kWindow, because the last CheckSynchronize call
        // can run past the end of the window.
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // The stream is stopped and waited for before the camera is destroyed, all while the recorder
    // and the server still exist.
    camera->Abort();
    camera->WaitForVideoStream();
    camera.reset();
    if (frames == 0) State.SkipWithError("no frame reached the consumer");
    State.counters["fps"] = frames / seconds;
}
// One pass is already a window of 4 seconds, so the library is kept from repeating it to find an
// iteration count.
BENCHMARK(BM_IpCameraOwnClientHttp1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_FFmpegHttpToBgra1080p(benchmark::State& State) {
    if (Parts().Parts.empty()) {
        State.SkipWithError("ffmpeg could not make the clip");
        return;
    }
    TReplayServer server;
    // The stream has no end of its own, so this limit is what lets ffmpeg exit. 200 frames are
    // four rounds of a full set of 50 parts.
    constexpr int kFrames = 200;
    const std::string command = "ffmpeg -nostdin -loglevel error -i http://127.0.0.1:" + std::to_string(server.Port) +
                                "/video.mjpg -frames:v " + std::to_string(kFrames) +
                                " -pix_fmt bgra -f null - >/dev/null 2>&1";
    double seconds = 0;
    int64_t frames = 0;
    for (auto _ : State) {
        // The measured time includes ffmpeg's start-up and connection, whereas the camera's row
        // begins after its warm-up.
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            State.SkipWithError("ffmpeg failed");
            break;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        frames += kFrames;
    }
    // When the first run fails no time has been added, and the test avoids dividing zero by zero.
    State.counters["fps"] = seconds > 0 ? frames / seconds : 0;
}
BENCHMARK(BM_FFmpegHttpToBgra1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace orbusta
