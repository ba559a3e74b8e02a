// JPEG decode and encode of a 1920 x 1080 frame (quality 90, 4:2:0) through the coder facade,
// beside the same work done by calling TurboJPEG directly into and from a frame.
#include <benchmark/benchmark.h>

#include <turbojpeg.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "platform/rtl/Streams.h"
#include "support/BenchmarkFrames.h"

namespace orbusta {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kQuality = 90;

// A frame with gradients, edges and some texture (four bits of noise), so that the coder has
// real work to do.
void FillTestFrame(TZkMBitmap& Frame) { test::FillTestPicture(Frame, kWidth, kHeight, 12345, 28); }

struct TTjDeleter {
    void operator()(void* Handle) const { tjDestroy(Handle); }
};
using TTjHandle = std::unique_ptr<void, TTjDeleter>;

// The test image as a JPEG, made once by TurboJPEG.
const std::vector<uint8_t>& TestJpeg() {
    static const std::vector<uint8_t> Jpeg = [] {
        TZkMBitmap Frame;
        FillTestFrame(Frame);
        TTjHandle Handle(tjInitCompress());
        unsigned char* Out = nullptr;
        unsigned long Size = 0;
        tjCompress2(Handle.get(), Frame.ScanLine(0), kWidth, kWidth * 4, kHeight, TJPF_BGRX, &Out, &Size, TJSAMP_420,
                    kQuality, 0);
        std::vector<uint8_t> Bytes(Out, Out + Size);
        tjFree(Out);
        return Bytes;
    }();
    return Jpeg;
}

void BM_FacadeDecode(benchmark::State& State) {
    TZkImageWrapper Wrapper;
    Wrapper.SetCoderType(static_cast<TZkCoderType>(State.range(0)));
    TMemoryStream In;
    In.WriteBuffer(TestJpeg().data(), int64_t(TestJpeg().size()));
    for (auto _ : State) {
        In.SetPosition(0);
        if (!Wrapper.LoadFromStream(In, 0)) State.SkipWithError("decode failed");
        benchmark::DoNotOptimize(Wrapper.GetBitmap()->Data());
    }
    State.SetLabel(Wrapper.CurCoderTypeL() == zkctLibJpeg ? "libjpeg" : "class library");
}

// TurboJPEG straight into the frame's pixels. Flags: those the facade's coder uses (libjpeg:
// fast DCT without fancy upsampling; class library: the library's defaults).
void BM_TurboJpegDecode(benchmark::State& State) {
    const int Flags = static_cast<int>(State.range(0));
    TTjHandle Handle(tjInitDecompress());
    TZkMBitmap Frame(kWidth, kHeight);
    for (auto _ : State) {
        if (tjDecompress2(Handle.get(), TestJpeg().data(), TestJpeg().size(), Frame.ScanLine(0), kWidth, kWidth * 4,
                          kHeight, TJPF_BGRX, Flags) != 0)
            State.SkipWithError("decode failed");
        benchmark::DoNotOptimize(Frame.Data());
    }
}

// Each round encodes a frame whose pixels changed since the last round, as a camera's frames do.
void BM_FacadeEncode(benchmark::State& State) {
    TZkImageWrapper Wrapper;
    Wrapper.SetCoderType(static_cast<TZkCoderType>(State.range(0)));
    FillTestFrame(*Wrapper.GetBitmap());
    TMemoryStream Out;
    for (auto _ : State) {
        Wrapper.GetBitmap()->SetModifiedData(true);
        Out.SetPosition(0);
        if (!Wrapper.SaveToStream(Out, nullptr, kQuality)) State.SkipWithError("encode failed");
        benchmark::DoNotOptimize(Out.Memory());
    }
    State.SetLabel(Wrapper.CurCoderTypeS() == zkctLibJpeg ? "libjpeg" : "class library");
}

void BM_TurboJpegEncode(benchmark::State& State) {
    TTjHandle Handle(tjInitCompress());
    TZkMBitmap Frame;
    FillTestFrame(Frame);
    std::vector<unsigned char> Buffer(tjBufSize(kWidth, kHeight, TJSAMP_420));
    for (auto _ : State) {
        unsigned char* Out = Buffer.data();
        unsigned long Size = Buffer.size();
        if (tjCompress2(Handle.get(), Frame.ScanLine(0), kWidth, kWidth * 4, kHeight, TJPF_BGRX, &Out, &Size,
                        TJSAMP_420, kQuality, TJFLAG_NOREALLOC) != 0)
            State.SkipWithError("encode failed");
        benchmark::DoNotOptimize(Out);
    }
}

BENCHMARK(BM_FacadeDecode)->Arg(zkctLibJpeg)->Arg(zkctStandart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurboJpegDecode)->Arg(TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FacadeEncode)->Arg(zkctLibJpeg)->Arg(zkctStandart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurboJpegEncode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbusta
