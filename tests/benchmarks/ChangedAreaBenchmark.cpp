// The changed-area coding of a 1920 x 1080 frame in which 5% of the picture changed (a 432 x
// 240 area, toggled between two contents so that every frame differs from the one before),
// beside the whole-frame JPEG record of the same frame at the same quality: time per frame and
// bytes per frame of each. The changed-area row covers detection, coding, the sender's own
// reconstruction and the hand-off; the wait for the send thread to take the container is not
// timed. Goal: at most 20% of the bytes and half the time of the whole-frame record.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "platform/rtl/Streams.h"
#include "platform/vcl/Colors.h"
#include "streaming/sender/MZkImageInfo.h"
#include "streaming/sender/MZkSender.h"
#include "streaming/sender/MZkSenderSendThread.h"
#include "support/BenchmarkFrames.h"
#include "support/DrainSink.h"

namespace orbusta {
namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kQuality = 75;
// 432 x 240 = 103,680 pixels: 5% of 2,073,600.
constexpr int kAreaX = 700, kAreaY = 400, kAreaW = 432, kAreaH = 240;

void ChangeArea(TZkMBitmap& F, bool Second) {
    F.FillRect(Rect(kAreaX, kAreaY, kAreaX + kAreaW, kAreaY + kAreaH), Second ? clNavy : clOlive);
    F.FillRect(Rect(kAreaX + 40, kAreaY + 40, kAreaX + 200, kAreaY + 120), Second ? clYellow : clTeal);
}

// Waits until the sender's video thread has taken and written what it was given.
void Drain(TZkCamSender& S) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        TZkSendStreamThread* t = S.GetSendStreamThreadByIndex(ZkDataTypeVideo, 0, false);
        if (t == nullptr || !t->HasPendingData() || std::chrono::steady_clock::now() > until) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void BM_ChangedAreaJpeg5Percent(benchmark::State& State) {
    test::TDrainSink sink;
    TZkCamSender sender;
    sender.SetReceiverHost("127.0.0.1");
    sender.SetReceiverPort(sink.Port);
    sender.SetProtocol(zkpTCP);
    sender.SetEncoding(zketJPEGChange);
    sender.SetCompressionQuality(kQuality);
    // Only changed-area containers are measured: no full frame after 25 of them.
    sender.SetFullFrameInterval(0);
    sender.SetActive(true);
    TZkMBitmap frame;
    test::FillTestPicture(frame, kWidth, kHeight, 12345, 30);
    const TGUID guid{};
    sender.SendImageEx(frame, nullptr, guid, 0);  // the full frame the changes build on
    Drain(sender);
    std::shared_ptr<TZkImageInfo> info = sender.ImageInfoList().GetImageInfo(guid, 0);
    bool second = false;
    int64_t bytes = 0, frames = 0;
    for (auto _ : State) {
        State.PauseTiming();
        ChangeArea(frame, second = !second);
        State.ResumeTiming();
        sender.SendImageEx(frame, info.get(), guid, 0);
        State.PauseTiming();
        {
            TZkGuard<TZkRecursiveMutex> lock(info->CriticalSection);
            bytes += info->AData.Size();
        }
        ++frames;
        Drain(sender);
        State.ResumeTiming();
    }
    State.counters["bytes/frame"] = benchmark::Counter(double(bytes) / double(std::max<int64_t>(frames, 1)));
    sender.SetActive(false);
}
BENCHMARK(BM_ChangedAreaJpeg5Percent)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The anchor: the same frames as whole-frame JPEG records at the same quality.
void BM_WholeFrameJpegRecord(benchmark::State& State) {
    TZkImageWrapper image;
    test::FillTestPicture(*image.GetBitmap(), kWidth, kHeight, 12345, 30);
    bool second = false;
    int64_t bytes = 0, frames = 0;
    TMemoryStream coded;
    for (auto _ : State) {
        State.PauseTiming();
        ChangeArea(*image.GetBitmap(), second = !second);
        coded.SetSize(0);
        coded.SetPosition(0);
        State.ResumeTiming();
        image.SaveToStream(coded, nullptr, kQuality);
        const std::vector<uint8_t> record = test::WholeFrameRecord(coded.Memory(), uint32_t(coded.Size()));
        benchmark::DoNotOptimize(record.data());
        bytes += int64_t(record.size());
        ++frames;
    }
    State.counters["bytes/frame"] = benchmark::Counter(double(bytes) / double(std::max<int64_t>(frames, 1)));
}
BENCHMARK(BM_WholeFrameJpegRecord)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace orbusta
