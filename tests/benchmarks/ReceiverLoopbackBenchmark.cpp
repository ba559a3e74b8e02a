// End to end on loopback: 1920 x 1080 frames sent over TCP to a receiver that decodes them
// (VideoLatency 0) and counts them in its frame event; frames per second and the median time
// to the frame event, with one frame or a few frames in flight. The frames start either as
// pictures an application-fed camera gets through CamDrawImage (its sender encodes them) or,
// for the sending side's raw figure, as ready JPEG records handed to the sender. Beside them
// FFmpeg moves the same JPEGs as an MJPEG stream over TCP on loopback from one process to
// another that decodes them. The benchmark thread is the application's main thread: it makes
// the components and pumps the application loop while it waits; the camera is fed on a thread
// of the benchmark's own, as a capture worker would feed it.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/MZkCamera.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "platform/rtl/Streams.h"
#include "platform/vcl/Forms.h"
#include "streaming/receiver/MZkReceiver.h"
#include "streaming/sender/MZkSender.h"
#include "streaming/wire/MZkStreamFuncs.h"
#include "support/BenchmarkFrames.h"
#include "support/CommandOutput.h"
#include "support/LoopbackSockets.h"
#include "support/TempFolder.h"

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
            test::FillTestPicture(f, kWidth, kHeight, 12345u + uint32_t(n), 30);
            // The stripes cover the top rows, white or black by N's three bits from the left.
            uint32_t* d = f.Data();
            for (int y = 0; y < kStripeHeight; ++y)
                for (int x = 0; x < kWidth; ++x) {
                    const int bit = x * 3 / kWidth;
                    const uint32_t v = ((n >> (2 - bit)) & 1) ? 255 : 0;
                    d[size_t(y) * kWidth + x] = v | v << 8 | v << 16 | 0xFF000000u;
                }
            TMemoryStream jpeg;
            w.SaveToStream(jpeg, nullptr, 60);
            out.emplace_back(jpeg.Memory(), jpeg.Memory() + jpeg.Size());
        }
        return out;
    }();
    return all;
}

uint16_t FreePort() { return test::FreeLoopbackPort(SOCK_STREAM); }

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

double Milliseconds(Clock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

double Median(std::vector<double> Values) {
    if (Values.empty()) return 0.0;
    std::sort(Values.begin(), Values.end());
    return Values[Values.size() / 2];
}

// The picture number a decoded frame spells in its stripes; -1 for a frame of the wrong size.
int PictureNumber(TZkMBitmap& Img) {
    if (Img.Width() != kWidth || Img.Height() != kHeight) return -1;
    const uint8_t* line = Img.ScanLine(kStripeHeight / 2);
    int n = 0;
    for (int bit = 0; bit < 3; ++bit) n = (n << 1) | (line[size_t((2 * bit + 1) * kWidth / 6) * 4] > 128);
    return n;
}

// When each frame of a run went in, and how long each took to reach the receiver's frame
// event. Frames are numbered from 0 in the order they go in; the sending side logs the send,
// the receiver's draw thread the arrival, under one lock.
class TFrameLog {
public:
    // Just before frame Sent() is handed on.
    void Sent() {
        std::lock_guard g(FLock);
        FSentAt.push_back(Clock::now());
    }
    // A decoded frame showing picture Number arrived at Now. Frames arrive in order and a few
    // may be dropped for newer ones: it is the next sent frame with that number.
    void Shown(int Number, Clock::time_point Now) {
        std::lock_guard g(FLock);
        int64_t i = FLastIndex + 1;
        while (i < int64_t(FSentAt.size()) && i % kDistinct != Number) ++i;
        if (i < int64_t(FSentAt.size())) {
            FLastIndex = i;
            FLatencies.push_back(Milliseconds(Now - FSentAt[size_t(i)]));
        }
    }
    // The newest frame that reached the frame event, -1 before the first.
    int64_t LastShown() const {
        std::lock_guard g(FLock);
        return FLastIndex;
    }
    void Clear() {
        std::lock_guard g(FLock);
        FSentAt.clear();
        FLatencies.clear();
        FLastIndex = -1;
    }
    std::vector<double> Latencies() const {
        std::lock_guard g(FLock);
        return FLatencies;
    }

private:
    mutable std::mutex FLock;
    std::vector<Clock::time_point> FSentAt;  // by frame number
    std::vector<double> FLatencies;          // ms, one per frame event
    int64_t FLastIndex = -1;
};

// The receiving side of every case: a receiver listening over TCP on a free port of 127.0.0.1
// that decodes at VideoLatency 0 and logs every frame event. Main thread; deactivated when freed.
class TLoopbackReceiver {
public:
    explicit TLoopbackReceiver(TFrameLog& Log) : FPort(FreePort()) {
        FReceiver.SetProtocol(zkpTCP);
        FReceiver.SetPort(FPort);
        FReceiver.SetBufferSize(65536);
        FReceiver.SetVideoLatency(0);
        FReceiver.OnConnected = [this](TObject*, TZkSessionKey, TZkMediaTypes, TZkSessionKey) { ++FListening; };
        FReceiver.SetOnGetImage([this, &Log](TObject*, TZkMBitmap* Img, int32_t, const TGUID&, const TGUID&, uint16_t) {
            const auto now = Clock::now();
            const int n = PictureNumber(*Img);
            if (n < 0) {
                ++FBad;
                return;
            }
            Log.Shown(n, now);
            ++FSeen;
        });
    }
    ~TLoopbackReceiver() { FReceiver.SetActive(false); }

    // Activates the receiver; when it did not start listening within 5 s, State is skipped
    // with an error and the answer is false.
    bool Listen(benchmark::State& State) {
        FReceiver.SetActive(true);
        if (PumpUntil([&] { return FListening.load() > 0; }, 5000)) return true;
        State.SkipWithError("receiver not listening");
        return false;
    }
    uint16_t Port() const { return FPort; }
    int Seen() const { return FSeen.load(); }
    int Bad() const { return FBad.load(); }

private:
    const uint16_t FPort;
    TZkCamReceiver FReceiver;
    std::atomic<int> FListening{0}, FSeen{0}, FBad{0};
};

// What the cases share: frame N is picture N modulo kDistinct; SendFrame hands it to the
// sending side (which logs its send time), Idle says nothing is still being handed on, and
// StartCounting drops what the sending side counted during the warm-up.
class TFrameSource {
public:
    virtual ~TFrameSource() = default;
    virtual void SendFrame(int64_t N) = 0;
    virtual bool Idle() const { return true; }
    virtual void StartCounting() {}
};

// Runs one case over Source with at most Window frames between their send and their frame
// event: a warm-up until the link carries frames, then one frame per iteration, then frames
// per second and the median latency as counters.
void RunEndToEnd(benchmark::State& State, int Window, TFrameSource& Source, TFrameLog& Log, TLoopbackReceiver& Rx) {
    // Warm-up: the connection is up once a frame arrives.
    if (!PumpUntil(
            [&] {
                if (Source.Idle()) Source.SendFrame(0);
                return PumpUntil([&] { return Rx.Seen() > 0; }, 200);
            },
            10000)) {
        State.SkipWithError("no frame arrived");
        return;
    }
    // Let the warm-up frames drain, then start counting afresh.
    PumpUntil([&] { return Source.Idle(); }, 3000);
    PumpUntil([] { return false; }, 300);
    Log.Clear();
    Source.StartCounting();
    int64_t sent = 0;
    bool stalled = false;
    for (auto _ : State) {
        // Keep at most `Window` frames on their way: the received ones are counted by their
        // numbers (a frame the pipeline dropped for a newer one counts as through).
        if (!PumpUntil([&] { return sent - 1 - Log.LastShown() < Window; }, 5000)) {
            stalled = true;
            break;
        }
        Source.SendFrame(sent);
        ++sent;
    }
    PumpUntil([&] { return Log.LastShown() == sent - 1; }, 3000);
    if (stalled) State.SkipWithError("frames stopped arriving");
    const std::vector<double> latencies = Log.Latencies();
    State.counters["frames/s"] = benchmark::Counter(double(latencies.size()), benchmark::Counter::kIsRate);
    State.counters["sent"] = double(sent);
    State.counters["shown"] = double(latencies.size());
    State.counters["median_ms"] = Median(latencies);
    State.counters["bad"] = double(Rx.Bad());
}

// ---------------------------------------------------------------------------------------------
// Raw: the JPEGs, already framed as whole-frame records, handed straight to the sender on the
// main thread; the latency starts after encoding.

class TRecordSource : public TFrameSource {
public:
    TRecordSource(uint16_t Port, TFrameLog& Log) : FLog(Log), FRecords(kDistinct) {
        for (int n = 0; n < kDistinct; ++n) {
            const std::vector<uint8_t>& jpeg = Jpegs()[size_t(n)];
            const std::vector<uint8_t> rec = test::WholeFrameRecord(jpeg.data(), uint32_t(jpeg.size()));
            FRecords[size_t(n)].WriteBuffer(rec.data(), int64_t(rec.size()));
        }
        FSender.SetReceiverHost("127.0.0.1");
        FSender.SetReceiverPort(Port);
        FSender.SetProtocol(zkpTCP);
        FSender.SetBufferSize(65536);
        FSender.SetActive(true);
    }
    ~TRecordSource() override { FSender.SetActive(false); }

    void SendFrame(int64_t N) override {
        TMemoryStream& f = FRecords[size_t(N % kDistinct)];
        f.SetPosition(0);
        FLog.Sent();
        FSender.SendVideoStream(0, TZkVideoInfo{zketJPEG}, f, 0);
    }

private:
    TFrameLog& FLog;
    std::vector<TMemoryStream> FRecords;
    TZkCamSender FSender;
};

// Arg: frames in flight (1: each frame waits for the previous one's frame event).
void BM_ReceiverTcpEndToEnd(benchmark::State& State) {
    TFrameLog log;
    TLoopbackReceiver rx(log);
    if (!rx.Listen(State)) return;
    TRecordSource source(rx.Port(), log);
    RunEndToEnd(State, int(State.range(0)), source, log, rx);
    State.counters["jpeg_KB"] = double(Jpegs()[0].size()) / 1024.0;
}
BENCHMARK(BM_ReceiverTcpEndToEnd)->Arg(1)->Arg(4)->UseRealTime()->MinTime(3.0);

// ---------------------------------------------------------------------------------------------
// Camera: an application-fed camera gets the same pictures, decoded once up front, through
// CamDrawImage on a thread of its own (as a capture worker would call it); at Latency 0 the
// camera hands each frame to its sender, which encodes it as JPEG before the call returns. The
// latency runs from just before CamDrawImage to the receiver's frame event.

// The camera's feeding thread: it hands the requested pictures to the camera in the order they
// were requested. Owned by the case; stopped and joined when freed.
class TCameraFeeder {
public:
    TCameraFeeder(TZkCamera& Camera, std::vector<TZkMBitmap>& Pictures, TFrameLog& Log)
        : FCamera(Camera), FPictures(Pictures), FLog(Log), FThread([this] { Run(); }) {}
    ~TCameraFeeder() {
        {
            std::lock_guard g(FLock);
            FStop = true;
        }
        FWake.notify_one();
        FThread.join();
    }

    void Request(int Picture) {
        {
            std::lock_guard g(FLock);
            FQueue.push_back(Picture);
        }
        FWake.notify_one();
    }
    bool Idle() const {
        std::lock_guard g(FLock);
        return FQueue.empty() && !FDrawing;
    }
    // How long each CamDrawImage call took (ms): copies, JPEG encoding and the hand-off.
    std::vector<double> DrawTimes() const {
        std::lock_guard g(FLock);
        return FDrawMs;
    }
    void ClearDrawTimes() {
        std::lock_guard g(FLock);
        FDrawMs.clear();
    }

private:
    void Run() {
        std::unique_lock lk(FLock);
        while (!FStop) {
            // Woken by Request or the destructor; the time-out only bounds a lost wake-up.
            FWake.wait_for(lk, std::chrono::milliseconds(100), [&] { return FStop || !FQueue.empty(); });
            if (FStop || FQueue.empty()) continue;
            TZkMBitmap& picture = FPictures[size_t(FQueue.front())];
            FQueue.pop_front();
            FDrawing = true;
            lk.unlock();
            FLog.Sent();
            const auto start = Clock::now();
            FCamera.CamDrawImage(&picture, 0);
            const double ms = Milliseconds(Clock::now() - start);
            lk.lock();
            FDrawMs.push_back(ms);
            FDrawing = false;
        }
    }

    TZkCamera& FCamera;
    std::vector<TZkMBitmap>& FPictures;
    TFrameLog& FLog;
    mutable std::mutex FLock;
    std::condition_variable FWake;
    // Under FLock.
    std::deque<int> FQueue;  // pictures still to hand on
    bool FDrawing = false;   // one is being handed on
    bool FStop = false;
    std::vector<double> FDrawMs;
    std::thread FThread;  // last: starts once everything it reads is set
};

class TCameraSource : public TFrameSource {
public:
    TCameraSource(uint16_t Port, TFrameLog& Log) {
        FPictures.reserve(kDistinct);
        for (int n = 0; n < kDistinct; ++n) {
            const auto& jpeg = Jpegs()[size_t(n)];
            TMemoryStream s;
            s.WriteBuffer(jpeg.data(), int64_t(jpeg.size()));
            s.SetPosition(0);
            TZkImageWrapper w;
            FPictures.emplace_back();
            w.LoadFromStream(s, int32_t(jpeg.size()), &FPictures.back());
        }
        FCamera = std::make_unique<TZkCamera>();
        FCamera->SetDeviceType(zkdtUserData);  // frames come from the application
        FSender = std::make_unique<TZkCamSender>();
        FSender->SetReceiverHost("127.0.0.1");
        FSender->SetReceiverPort(Port);
        FSender->SetProtocol(zkpTCP);
        FSender->SetBufferSize(65536);
        // The quality the raw case's JPEGs were made with, so both put the same load on the wire.
        FSender->SetCompressionQuality(60);
        FSender->OnEncodeVideo = [this](TObject*, TMemoryStream*, int32_t& Size, uint16_t, uint8_t) {
            FCodedBytes += Size;
            ++FCodedFrames;
        };
        FSender->SetVideoSource(FCamera.get());
        FSender->SetActive(true);
        FCamera->PlayVideoStream();
        FFeeder = std::make_unique<TCameraFeeder>(*FCamera, FPictures, Log);
    }
    ~TCameraSource() override {
        FFeeder.reset();
        FSender->SetActive(false);
        FSender.reset();
        FCamera->Abort();
        FCamera.reset();
    }

    bool PicturesDecoded() const {
        for (const TZkMBitmap& p : FPictures)
            if (p.Width() != kWidth || p.Height() != kHeight) return false;
        return true;
    }
    void SendFrame(int64_t N) override { FFeeder->Request(int(N % kDistinct)); }
    bool Idle() const override { return FFeeder->Idle(); }
    void StartCounting() override {
        FFeeder->ClearDrawTimes();
        FCodedBytes = 0;
        FCodedFrames = 0;
    }
    TCameraFeeder& Feeder() { return *FFeeder; }
    double CodedKB() const {
        const int64_t frames = FCodedFrames.load();
        return frames > 0 ? double(FCodedBytes.load()) / double(frames) / 1024.0 : 0.0;
    }

private:
    std::vector<TZkMBitmap> FPictures;  // decoded once; read by the feeder
    std::unique_ptr<TZkCamera> FCamera;
    std::unique_ptr<TZkCamSender> FSender;
    std::atomic<int64_t> FCodedBytes{0}, FCodedFrames{0};  // from the feeding thread
    std::unique_ptr<TCameraFeeder> FFeeder;
};

// Arg: frames in flight, as above.
void BM_CameraTcpEndToEnd(benchmark::State& State) {
    TFrameLog log;
    TLoopbackReceiver rx(log);
    if (!rx.Listen(State)) return;
    TCameraSource source(rx.Port(), log);
    if (!source.PicturesDecoded()) {
        State.SkipWithError("the pictures did not decode");
        return;
    }
    RunEndToEnd(State, int(State.range(0)), source, log, rx);
    PumpUntil([&] { return source.Idle(); }, 3000);
    State.counters["draw_ms"] = Median(source.Feeder().DrawTimes());
    State.counters["jpeg_KB"] = source.CodedKB();
}
BENCHMARK(BM_CameraTcpEndToEnd)->Arg(1)->Arg(4)->UseRealTime()->MinTime(3.0);

// ---------------------------------------------------------------------------------------------
// FFmpeg on the same frames: an MJPEG file written from the JPEGs, streamed as it is by one
// ffmpeg process (listening on a loopback port) and read by another that decodes each frame on
// one thread into BGRA pixels, as our receiver delivers them:
//   ffmpeg -i clip -c copy -f mjpeg tcp://127.0.0.1:P?listen=1
//   ffmpeg -threads 1 -i tcp://127.0.0.1:P -pix_fmt bgra -f null -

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
    // Enough frames that the two processes' start-up is a small part of the time.
    constexpr int kFrames = 1000;
    const test::TTempFolder folder("orbusta-ffbench-");
    const std::string file = folder.File("frames.mjpeg");
    {
        TFileStream out(file, fmCreate);
        for (int i = 0; i < kFrames; ++i) {
            const auto& j = Jpegs()[size_t(i % kDistinct)];
            out.WriteBuffer(j.data(), int64_t(j.size()));
        }
    }
    // Both sides decode the same 4:2:0 pictures: what FFmpeg reads from the file must say so.
    const std::string probe = test::CommandOutput(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=pix_fmt,width,height,nb_read_frames "
        "-of csv=p=0 '" +
        file + "'");
    const std::string expected = std::to_string(kWidth) + "," + std::to_string(kHeight) + ",yuvj420p," +
                                 std::to_string(kFrames);
    if (probe.rfind(expected, 0) != 0) {
        State.SkipWithError(("the clip is not " + expected + " but " + probe).c_str());
        return;
    }
    double seconds = 0;
    int64_t runs = 0;
    for (auto _ : State) {
        const std::string url = "tcp://127.0.0.1:" + std::to_string(FreePort());
        const pid_t server = Spawn({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", file, "-c",
                                    "copy", "-f", "mjpeg", url + "?listen=1"});
        if (server < 0) {
            State.SkipWithError("ffmpeg did not start");
            break;
        }
        // The reader connects once the streamer listens: retried a bounded number of times.
        int rc = -1;
        Clock::time_point start{};
        for (int attempt = 0; attempt < 200 && rc != 0; ++attempt) {
            start = Clock::now();
            const pid_t reader = Spawn({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1",
                                        "-i", url, "-pix_fmt", "bgra", "-f", "null", "-"});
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
    State.counters["frames/s"] = seconds > 0 ? double(runs * kFrames) / seconds : 0.0;
}
BENCHMARK(BM_FfmpegMjpegTcp)->UseManualTime()->Iterations(3);

}  // namespace
}  // namespace orbusta
