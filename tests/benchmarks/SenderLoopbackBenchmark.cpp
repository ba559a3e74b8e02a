// The sender's TCP path on loopback: 1920 x 1080 JPEG frame records (about 100 KB each) handed to
// a sender and written by its video send thread to a reader that only counts bytes, beside a
// plain socket pair moving the same bytes, one send per frame; and both in turn over a clip of
// 300 distinct frames, with the ratio of their rates.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "platform/rtl/Streams.h"
#include "streaming/sender/MZkSender.h"
#include "streaming/sender/MZkSenderSendThread.h"
#include "streaming/wire/MZkStreamFuncs.h"
#include "support/BenchmarkFrames.h"
#include "support/LoopbackSockets.h"

namespace orbusta {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// One whole-frame record of a 1920 x 1080 picture with gradients and some texture; its
// quality is picked so that the JPEG is about 100 KB.
const std::vector<uint8_t>& FrameRecord() {
    static const std::vector<uint8_t> record = [] {
        TZkImageWrapper w;
        test::FillTestPicture(*w.GetBitmap(), kWidth, kHeight, 12345, 30);
        TMemoryStream jpeg;
        for (int q = 90; q >= 10; q -= 5) {
            jpeg.Clear();
            w.SaveToStream(jpeg, nullptr, q);
            if (jpeg.Size() <= 110 * 1024) break;
        }
        return test::WholeFrameRecord(jpeg.Memory(), static_cast<uint32_t>(jpeg.Size()));
    }();
    return record;
}

// A loopback listener and a thread that accepts one connection and counts what arrives.
class TCountingReader {
public:
    TCountingReader() {
        FListen = test::BindLoopback(SOCK_STREAM, Port);
        FThread = std::thread([this] {
            const int c = accept(FListen, nullptr, nullptr);
            if (c < 0) return;
            std::vector<uint8_t> buf(1 << 20);
            for (;;) {
                const ssize_t n = recv(c, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                Bytes.fetch_add(n, std::memory_order_relaxed);
            }
            close(c);
        });
    }
    ~TCountingReader() {
        shutdown(FListen, SHUT_RDWR);
        if (FThread.joinable()) FThread.join();
        close(FListen);
    }
    void WaitFor(int64_t Total) const {
        while (Bytes.load(std::memory_order_relaxed) < Total) std::this_thread::yield();
    }
    // False when Total bytes have not arrived within Seconds.
    bool WaitFor(int64_t Total, double Seconds) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(Seconds);
        while (Bytes.load(std::memory_order_relaxed) < Total)
            if (std::chrono::steady_clock::now() > end) return false;
            else std::this_thread::yield();
        return true;
    }

    uint16_t Port = 0;
    std::atomic<int64_t> Bytes{0};

private:
    int FListen = -1;
    std::thread FThread;
};

void BM_SenderTcp(benchmark::State& State) {
    const std::vector<uint8_t>& rec = FrameRecord();
    TCountingReader reader;
    TZkCamSender sender;
    sender.SetReceiverHost("127.0.0.1");
    sender.SetReceiverPort(reader.Port);
    sender.SetProtocol(zkpTCP);
    sender.SetBufferSize(static_cast<uint32_t>(State.range(0)));
    sender.SetActive(true);
    TMemoryStream frame;
    frame.WriteBuffer(rec.data(), static_cast<int64_t>(rec.size()));
    const TZkVideoInfo info{zketJPEG};
    int64_t frames = 0;
    TZkSendStreamThread* thread = nullptr;
    for (auto _ : State) {
        frame.SetPosition(0);
        sender.SendVideoStream(0, info, frame, 0);
        if (thread == nullptr) thread = sender.GetSendStreamThreadByIndex(ZkDataTypeVideo, 0, false);
        // Hand the next frame over once the thread has taken this one (it may still be
        // sending it): none is replaced unsent, and handing over overlaps sending.
        while (thread != nullptr && thread->HasQueuedData()) std::this_thread::yield();
        ++frames;
    }
    // The block header of a frame: 18 bytes, the sender's own GUID, the video type block.
    const int64_t block = static_cast<int64_t>(rec.size()) + 18 + 16 + 1;
    reader.WaitFor(frames * block);
    sender.SetActive(false);
    State.SetBytesProcessed(frames * block);
    State.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SenderTcp)->Arg(8192)->Arg(65536)->UseRealTime()->MinTime(2.0);

void BM_RawSocketPair(benchmark::State& State) {
    const std::vector<uint8_t>& rec = FrameRecord();
    const int64_t block = static_cast<int64_t>(rec.size()) + 18 + 16 + 1;
    std::vector<uint8_t> bytes(static_cast<size_t>(block), 0x5A);
    TCountingReader reader;
    const int s = test::ConnectLoopback(reader.Port);
    int64_t frames = 0;
    for (auto _ : State) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        ++frames;
    }
    reader.WaitFor(frames * block);
    close(s);
    State.SetBytesProcessed(frames * block);
    State.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawSocketPair)->UseRealTime()->MinTime(2.0);

// 300 distinct 1920 x 1080 frame records, each a picture with its own noise, at the quality
// that makes the first one about 100 KB.
const std::vector<std::vector<uint8_t>>& ClipRecords() {
    static const std::vector<std::vector<uint8_t>> records = [] {
        constexpr int kFrames = 300;
        TZkImageWrapper w;
        TMemoryStream jpeg;
        test::FillTestPicture(*w.GetBitmap(), kWidth, kHeight, 12345, 30);
        int quality = 90;
        for (; quality > 10; quality -= 5) {
            jpeg.Clear();
            w.SaveToStream(jpeg, nullptr, quality);
            if (jpeg.Size() <= 110 * 1024) break;
        }
        std::vector<std::vector<uint8_t>> out;
        out.reserve(kFrames);
        for (int i = 0; i < kFrames; ++i) {
            test::FillTestPicture(*w.GetBitmap(), kWidth, kHeight, 1000u + static_cast<uint32_t>(i), 30);
            jpeg.Clear();
            w.SaveToStream(jpeg, nullptr, quality);
            out.push_back(test::WholeFrameRecord(jpeg.Memory(), static_cast<uint32_t>(jpeg.Size())));
        }
        return out;
    }();
    return records;
}

// What a pass may take at most before it counts as lost data.
constexpr double kPassLimitSeconds = 30.0;
// The block header of a frame: 18 bytes, the sender's own GUID, the video type block.
constexpr int64_t kBlockHeader = 18 + 16 + 1;

// A sender connected to a counting reader; Pass hands it the clip, one frame after the video
// thread has taken the one before, and waits until every byte has arrived.
class TSenderRun {
public:
    explicit TSenderRun(uint32_t BufferSize) {
        FSender.SetReceiverHost("127.0.0.1");
        FSender.SetReceiverPort(FReader.Port);
        FSender.SetProtocol(zkpTCP);
        FSender.SetBufferSize(BufferSize);
        FSender.SetActive(true);
    }
    ~TSenderRun() { FSender.SetActive(false); }

    // False when a frame was not taken or its bytes did not arrive in time.
    bool Pass(std::vector<TMemoryStream>& Frames) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kPassLimitSeconds);
        const TZkVideoInfo info{zketJPEG};
        for (TMemoryStream& f : Frames) {
            f.SetPosition(0);
            if (!FSender.SendVideoStream(0, info, f, 0)) return false;
            if (FThread == nullptr) FThread = FSender.GetSendStreamThreadByIndex(ZkDataTypeVideo, 0, false);
            while (FThread != nullptr && FThread->HasQueuedData())
                if (std::chrono::steady_clock::now() > end) return false;
                else std::this_thread::yield();
            FExpected += f.Size() + kBlockHeader;
        }
        return FReader.WaitFor(FExpected, kPassLimitSeconds);
    }

private:
    TCountingReader FReader;
    TZkCamSender FSender;
    TZkSendStreamThread* FThread = nullptr;
    int64_t FExpected = 0;
};

// A plain TCP connection to a counting reader; Pass sends each frame's block bytes in one send
// and waits until every byte has arrived.
class TRawRun {
public:
    TRawRun() : FSocket(test::ConnectLoopback(FReader.Port)) {}
    ~TRawRun() {
        if (FSocket >= 0) close(FSocket);
    }
    bool Pass(const std::vector<std::vector<uint8_t>>& Blocks) {
        if (FSocket < 0) return false;
        for (const std::vector<uint8_t>& b : Blocks) {
            size_t sent = 0;
            while (sent < b.size()) {
                const ssize_t n = send(FSocket, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return false;
                sent += static_cast<size_t>(n);
            }
            FExpected += static_cast<int64_t>(b.size());
        }
        return FReader.WaitFor(FExpected, kPassLimitSeconds);
    }

private:
    TCountingReader FReader;
    int FSocket;
    int64_t FExpected = 0;
};

// The sender and the plain socket pair in turn, one pass of the 300-frame clip each per
// iteration (the order swapped every iteration), so that both see the same machine. "ratio" is
// the median over iterations of the sender's rate over the socket pair's (1.0: as fast);
// "sender_fps" and "raw_fps" are the rates over all iterations. Arg: the packet size.
void BM_SenderAgainstRaw_Clip300(benchmark::State& State) {
    const std::vector<std::vector<uint8_t>>& records = ClipRecords();
    std::vector<TMemoryStream> frames(records.size());
    std::vector<std::vector<uint8_t>> blocks;
    for (size_t i = 0; i < records.size(); ++i) {
        frames[i].WriteBuffer(records[i].data(), static_cast<int64_t>(records[i].size()));
        std::vector<uint8_t> b(static_cast<size_t>(kBlockHeader) + records[i].size(), 0x5A);
        std::copy(records[i].begin(), records[i].end(), b.begin() + kBlockHeader);
        blocks.push_back(std::move(b));
    }
    TSenderRun sender(static_cast<uint32_t>(State.range(0)));
    TRawRun raw;
    // The connection is made by the first frame: one frame before the timing starts.
    std::vector<TMemoryStream> first(1);
    first[0].WriteBuffer(records[0].data(), static_cast<int64_t>(records[0].size()));
    if (!sender.Pass(first)) {
        State.SkipWithError("the sender's link did not carry a frame");
        return;
    }
    using TClock = std::chrono::steady_clock;
    auto timed = [](auto&& Pass) {
        const auto start = TClock::now();
        const bool ok = Pass();
        return ok ? std::chrono::duration<double>(TClock::now() - start).count() : -1.0;
    };
    std::vector<double> ratios;
    double senderSeconds = 0, rawSeconds = 0;
    bool senderFirst = true;
    for (auto _ : State) {
        double s = 0, r = 0;
        auto runSender = [&] { s = timed([&] { return sender.Pass(frames); }); };
        auto runRaw = [&] { r = timed([&] { return raw.Pass(blocks); }); };
        if (senderFirst) {
            runSender();
            runRaw();
        } else {
            runRaw();
            runSender();
        }
        senderFirst = !senderFirst;
        if (s < 0 || r < 0) {
            State.SkipWithError(s < 0 ? "the sender lost frames" : "the socket pair lost bytes");
            break;
        }
        senderSeconds += s;
        rawSeconds += r;
        ratios.push_back(r / s);
    }
    if (ratios.empty()) return;
    std::sort(ratios.begin(), ratios.end());
    const double n = static_cast<double>(frames.size() * ratios.size());
    State.counters["sender_fps"] = n / senderSeconds;
    State.counters["raw_fps"] = n / rawSeconds;
    State.counters["ratio"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_SenderAgainstRaw_Clip300)
    ->Arg(8192)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace
}  // namespace orbusta
