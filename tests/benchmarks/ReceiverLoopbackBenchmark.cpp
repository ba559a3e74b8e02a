// End to end on loopback: 1920 x 1080 JPEG frame records handed to a sender, sent over TCP to a
// receiver that decodes them (VideoLatency 0) and counts them in its frame event; frames per
// second and the median time from the sender's intake to the frame event, with one frame or a
// few frames in flight. Beside it FFmpeg moves the same JPEGs as an MJPEG stream over TCP on
// loopback from one process to another that decodes them.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/MZkBitmap.h"
#include "foundation/MZkImg.h"
#include "platform/rtl/Streams.h"
#include "platform/vcl/Forms.h"
#include "streaming/MZkReceiver.h"
#include "streaming/MZkSender.h"
#include "streaming/MZkStreamFuncs.h"

extern char** environ;

namespace orbusta {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// Distinct pictures; a frame's number modulo this is drawn into it as stripes.
constexpr int kDistinct = 8;
constexpr int kStripeHeight = 40;

// The JPEG bytes of picture N: gradients, a checker pattern and noise, with three stripes
// at the top that spell N (white = 1). Encoded once, quality about 100 KB a frame.
const std::vector<std::vector<uint8_t>>& Jpegs() {
    static const std::vector<std::vector<uint8_t>> all = [] {
        std::vector<std::vector<uint8_t>> out;
        for (int n = 0; n < kDistinct; ++n) {
            TZkImageWrapper w;
            TZkMBitmap& f = *w.GetBitmap();
            f.SetSize(kWidth, kHeight);
            uint32_t* d = f.Data();
            uint32_t noise = 12345u + uint32_t(n);
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x) {
                    noise = noise * 1103515245u + 12345u;
                    uint32_t r = (x * 255 / kWidth + (noise >> 30)) & 0xFF;
                    uint32_t g = (y * 255 / kHeight) & 0xFF;
                    uint32_t b = ((x / 40 + y / 40) % 2) ? 210 : 30;
                    if (y < kStripeHeight) {
                        const int bit = x * 3 / kWidth;
                        r = g = b = ((n >> (2 - bit)) & 1) ? 255 : 0;
                    }
                    d[size_t(y) * kWidth + x] = b | g << 8 | r << 16 | 0xFF000000u;
                }
            f.SetModifiedData(true);
            TMemoryStream jpeg;
            w.SaveToStream(jpeg, nullptr, 60);
            out.emplace_back(jpeg.Memory(), jpeg.Memory() + jpeg.Size());
        }
        return out;
    }();
    return all;
}

// The whole-frame record the sender takes: "JGB", size, 16 reserved bytes, JPEG, size, "JGE".
std::vector<uint8_t> Record(const std::vector<uint8_t>& Jpeg) {
    std::vector<uint8_t> rec(Jpeg.size() + 30);
    const auto n = static_cast<uint32_t>(Jpeg.size());
    std::memcpy(rec.data(), "JGB", 3);
    ZkWriteLE<uint32_t>(rec.data() + 3, n);
    std::memcpy(rec.data() + 23, Jpeg.data(), n);
    ZkWriteLE<uint32_t>(rec.data() + 23 + n, n);
    std::memcpy(rec.data() + 27 + n, "JGE", 3);
    return rec;
}

uint16_t FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Pumps the main loop until Done() or TimeoutMs.
template <class Pred>
bool PumpUntil(Pred Done, int TimeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Done() && Clock::now() < end) {
        Application()->ProcessMessages();
        std::this_thread::yield();
    }
    return Done();
}

// Arg: frames in flight (1: each frame waits for the previous one's frame event).
void BM_ReceiverTcpEndToEnd(benchmark::State& State) {
    const int window = int(State.range(0));
    std::vector<TMemoryStream> frames(kDistinct);
    for (int n = 0; n < kDistinct; ++n) {
        const std::vector<uint8_t> rec = Record(Jpegs()[size_t(n)]);
        frames[size_t(n)].WriteBuffer(rec.data(), int64_t(rec.size()));
    }
    const uint16_t port = FreePort();
    std::mutex lock;
    std::vector<Clock::time_point> sentAt;  // by frame index
    std::vector<double> latencies;          // ms, one per frame event
    int64_t lastIndex = -1;                 // the newest frame that reached the event
    std::atomic<int> seenCount{0}, connected{0}, bad{0};
    TZkCamReceiver receiver;
    receiver.SetProtocol(zkpTCP);
    receiver.SetPort(port);
    receiver.SetBufferSize(65536);
    receiver.SetVideoLatency(0);
    receiver.OnConnected = [&](TObject*, TZkSessionKey, TZkMediaTypes, TZkSessionKey) { ++connected; };
    receiver.SetOnGetImage([&](TObject*, TZkMBitmap* Img, int32_t, const TGUID&, const TGUID&, uint16_t) {
        const auto now = Clock::now();
        if (Img->Width() != kWidth || Img->Height() != kHeight) {
            ++bad;
            return;
        }
        int n = 0;
        for (int bit = 0; bit < 3; ++bit) n = (n << 1) | (Img->ScanLine(kStripeHeight / 2)[size_t((2 * bit + 1) * kWidth / 6) * 4] > 128);
        std::lock_guard g(lock);
        // Frames arrive in order: this one is the next sent index with that number.
        int64_t i = lastIndex + 1;
        while (i < int64_t(sentAt.size()) && i % kDistinct != n) ++i;
        if (i < int64_t(sentAt.size())) {
            lastIndex = i;
            latencies.push_back(std::chrono::duration<double, std::milli>(now - sentAt[size_t(i)]).count());
        }
        ++seenCount;
    });
    receiver.SetActive(true);
    if (!PumpUntil([&] { return connected.load() > 0; }, 5000)) {
        State.SkipWithError("receiver not listening");
        return;
    }
    TZkCamSender sender;
    sender.SetReceiverHost("127.0.0.1");
    sender.SetReceiverPort(port);
    sender.SetProtocol(zkpTCP);
    sender.SetBufferSize(65536);
    sender.SetActive(true);
    const TZkVideoInfo info{zketJPEG};
    // Warm-up: the connection is up once a frame arrives.
    if (!PumpUntil(
            [&] {
                frames[0].SetPosition(0);
                sender.SendVideoStream(0, info, frames[0], 0);
                return PumpUntil([&] { return seenCount.load() > 0; }, 200);
            },
            10000)) {
        State.SkipWithError("no frame arrived");
        return;
    }
    // Let the warm-up frames drain, then start counting afresh.
    PumpUntil([] { return false; }, 300);
    {
        std::lock_guard g(lock);
        latencies.clear();
        sentAt.clear();
        lastIndex = -1;
    }
    int64_t sent = 0;
    bool stalled = false;
    for (auto _ : State) {
        // Keep at most `window` frames on their way: the received ones are counted by their
        // numbers (a frame the pipeline dropped for a newer one counts as through).
        if (!PumpUntil(
                [&] {
                    std::lock_guard g(lock);
                    return sent - 1 - lastIndex < window;
                },
                5000)) {
            stalled = true;
            break;
        }
        TMemoryStream& f = frames[size_t(sent % kDistinct)];
        f.SetPosition(0);
        {
            std::lock_guard g(lock);
            sentAt.push_back(Clock::now());
        }
        sender.SendVideoStream(0, info, f, 0);
        ++sent;
    }
    PumpUntil(
        [&] {
            std::lock_guard g(lock);
            return lastIndex == sent - 1;
        },
        3000);
    sender.SetActive(false);
    receiver.SetActive(false);
    if (stalled) State.SkipWithError("frames stopped arriving");
    std::lock_guard g(lock);
    std::sort(latencies.begin(), latencies.end());
    State.counters["frames/s"] = benchmark::Counter(double(latencies.size()), benchmark::Counter::kIsRate);
    State.counters["sent"] = double(sent);
    State.counters["shown"] = double(latencies.size());
    State.counters["median_ms"] = latencies.empty() ? 0.0 : latencies[latencies.size() / 2];
    State.counters["bad"] = double(bad.load());
    State.counters["jpeg_KB"] = double(Jpegs()[0].size()) / 1024.0;
}
BENCHMARK(BM_ReceiverTcpEndToEnd)->Arg(1)->Arg(4)->UseRealTime()->MinTime(3.0);

// ---------------------------------------------------------------------------------------------
// FFmpeg on the same frames: an MJPEG file written from the JPEGs, streamed by one ffmpeg
// process (listening on a loopback port) and read and decoded by another.

pid_t Spawn(const std::vector<std::string>& Args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = Args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Waits up to TimeoutMs for the child; kills it (by its id) when it overstays. Exit status or -1.
int Reap(pid_t Pid, int TimeoutMs) {
    int status = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (Clock::now() < end) {
        if (waitpid(Pid, &status, WNOHANG) == Pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(Pid, SIGKILL);
    waitpid(Pid, &status, 0);
    return -1;
}

void BM_FfmpegMjpegTcp(benchmark::State& State) {
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) {
        State.SkipWithError("ffmpeg not found");
        return;
    }
    constexpr int kFrames = 400;
    char dir[] = "/tmp/orbusta-ffbench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        State.SkipWithError("no temporary folder");
        return;
    }
    const std::string file = std::string(dir) + "/frames.mjpeg";
    {
        TFileStream out(file, fmCreate);
        for (int i = 0; i < kFrames; ++i) {
            const auto& j = Jpegs()[size_t(i % kDistinct)];
            out.WriteBuffer(j.data(), int64_t(j.size()));
        }
    }
    double seconds = 0;
    int64_t runs = 0;
    for (auto _ : State) {
        const std::string url = "tcp://127.0.0.1:" + std::to_string(FreePort());
        const pid_t server = Spawn({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "mjpeg", "-i",
                                    file, "-c", "copy", "-f", "mjpeg", url + "?listen=1"});
        if (server < 0) {
            State.SkipWithError("ffmpeg did not start");
            break;
        }
        // The reader connects once the streamer listens: retried a bounded number of times.
        int rc = -1;
        Clock::time_point start{};
        for (int attempt = 0; attempt < 200 && rc != 0; ++attempt) {
            start = Clock::now();
            const pid_t reader =
                Spawn({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "mjpeg", "-i", url, "-f", "null", "-"});
            rc = reader < 0 ? -1 : Reap(reader, 60000);
            if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        Reap(server, 10000);
        if (rc != 0) {
            State.SkipWithError("ffmpeg reader failed");
            break;
        }
        ++runs;
        State.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::remove(file.c_str());
    rmdir(dir);
    State.counters["frames/s"] = seconds > 0 ? double(runs * kFrames) / seconds : 0.0;
}
BENCHMARK(BM_FfmpegMjpegTcp)->UseManualTime()->Iterations(3);

}  // namespace
}  // namespace orbusta
