// The sender's TCP path on loopback: 1920 x 1080 JPEG frame records (about 100 KB each) handed to
// a sender and written by its video send thread to a reader that only counts bytes, beside a
// plain socket pair moving the same bytes, one send per frame.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

}  // namespace
}  // namespace orbusta
