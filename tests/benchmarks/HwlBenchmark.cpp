// HWL encode and decode of FFmpeg's testsrc2 at 1920 x 1080 beside TurboJPEG (tjCompress2 and
// tjDecompress2) at the JPEG quality whose PSNR lies nearest to HWL's at quality 50 (within
// 1 dB). The JPEG keeps its colour at full resolution (4:4:4): with 4:2:0 the picture's coloured
// edges hold even quality 100 about 5 dB below HWL's figure. Each row reports its coded size and its PSNR against the
// source, measured by ImageMagick's compare; the encode rows run at every tenth HWL quality, so they also give the
// codec's quality scale. The decode row is the receiver's: decode, code again at depth 0 and
// rebuild, then cut the added column and row off into a frame.
#include <benchmark/benchmark.h>

#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "foundation/imaging/HwlTestSupport.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "foundation/imaging/MZkWavelet.h"
#include "platform/rtl/Streams.h"
#include "platform/vcl/PngImage.h"
#include "streaming/wire/MZkFrameRecord.h"

namespace orbusta {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// The HWL quality the JPEG anchor is matched to, and the anchor's chroma sampling.
constexpr int kAnchorQuality = 50;
constexpr int kSampling = TJSAMP_444;

struct TTjDeleter {
    void operator()(void* Handle) const { tjDestroy(Handle); }
};
using TTjHandle = std::unique_ptr<void, TTjDeleter>;

struct TFixture {
    jpegtest::TScratchDir Dir;
    TZkMBitmap Source;
    jpegtest::TRgbImage Reference;
    TFixture()
        : Source(hwltest::Testsrc2(Dir, kWidth, kHeight)), Reference(hwltest::Cropped(Source, kWidth, kHeight)) {}
};

TFixture& Fixture() {
    static TFixture f;
    return f;
}

std::vector<uint8_t> HwlImage(int Quality) {
    TWavelet w;
    TMemoryStream s;
    TZkMBitmap frame(Fixture().Source);
    ZkEncodeHwlImage(s, frame, Quality, w);
    return {s.Memory(), s.Memory() + s.Size()};
}

// The receiver's decode of an HWL image into a frame.
bool DecodeHwl(TWavelet& W, TMemoryStream& In, TZkMBitmap& Out) {
    static TZkImageWrapper jpeg;
    static TPngImage png;
    In.SetPosition(0);
    return ZkDecodeFrameImage(In, In.Size(), ZK_IMAGE_HWL, Out, jpeg, png, &W);
}

double HwlPsnr(int Quality) {
    static std::map<int, double> known;
    if (auto it = known.find(Quality); it != known.end()) return it->second;
    const std::vector<uint8_t> img = HwlImage(Quality);
    TMemoryStream in;
    in.WriteBuffer(img.data(), int64_t(img.size()));
    TWavelet w;
    TZkMBitmap out;
    const double psnr = DecodeHwl(w, in, out)
                            ? hwltest::Psnr(Fixture().Dir, hwltest::Cropped(out, kWidth, kHeight), Fixture().Reference)
                            : -1;
    return known[Quality] = psnr;
}

std::vector<uint8_t> Jpeg(int Quality) {
    TTjHandle h(tjInitCompress());
    unsigned char* out = nullptr;
    unsigned long size = 0;
    TZkMBitmap& f = Fixture().Source;
    tjCompress2(h.get(), f.ScanLine(0), kWidth, kWidth * 4, kHeight, TJPF_BGRX, &out, &size, kSampling, Quality, 0);
    std::vector<uint8_t> bytes(out, out + size);
    tjFree(out);
    return bytes;
}

TZkMBitmap JpegDecoded(const std::vector<uint8_t>& Bytes) {
    TTjHandle h(tjInitDecompress());
    TZkMBitmap f(kWidth, kHeight);
    tjDecompress2(h.get(), Bytes.data(), Bytes.size(), f.ScanLine(0), kWidth, kWidth * 4, kHeight, TJPF_BGRX, 0);
    return f;
}

// The JPEG quality whose PSNR lies nearest to HWL's at the anchor quality.
int AnchorJpegQuality() {
    static const int quality = [] {
        const double target = HwlPsnr(kAnchorQuality);
        int best = 1;
        double bestGap = 1e9;
        for (int q = 1; q <= 100; ++q) {
            const double gap = std::fabs(hwltest::FramePsnr(JpegDecoded(Jpeg(q)), Fixture().Source) - target);
            if (gap < bestGap) bestGap = gap, best = q;
        }
        return best;
    }();
    return quality;
}

bool Ready(benchmark::State& State) {
    if (Fixture().Source.Width() == kWidth) return true;
    State.SkipWithError("ffmpeg could not make the testsrc2 picture");
    return false;
}

void BM_HwlEncode(benchmark::State& State) {
    if (!Ready(State)) return;
    const int quality = int(State.range(0));
    TWavelet w;
    TZkMBitmap frame(Fixture().Source);
    TMemoryStream out;
    for (auto _ : State) {
        out.SetSize(0);
        if (!ZkEncodeHwlImage(out, frame, quality, w)) State.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out.Memory());
    }
    State.counters["bytes"] = double(out.Size());
    State.counters["psnr_db"] = HwlPsnr(quality);
}

void BM_HwlDecode(benchmark::State& State) {
    if (!Ready(State)) return;
    const std::vector<uint8_t> img = HwlImage(kAnchorQuality);
    TMemoryStream in;
    in.WriteBuffer(img.data(), int64_t(img.size()));
    TWavelet w;
    TZkMBitmap out;
    for (auto _ : State) {
        if (!DecodeHwl(w, in, out)) State.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.Data());
    }
    State.counters["bytes"] = double(img.size());
    State.counters["psnr_db"] = HwlPsnr(kAnchorQuality);
}

void BM_TurboJpegEncode(benchmark::State& State) {
    if (!Ready(State)) return;
    const int quality = AnchorJpegQuality();
    TTjHandle h(tjInitCompress());
    TZkMBitmap& frame = Fixture().Source;
    std::vector<unsigned char> buffer(tjBufSize(kWidth, kHeight, kSampling));
    unsigned long size = 0;
    for (auto _ : State) {
        unsigned char* out = buffer.data();
        size = buffer.size();
        if (tjCompress2(h.get(), frame.ScanLine(0), kWidth, kWidth * 4, kHeight, TJPF_BGRX, &out, &size, kSampling,
                        quality, TJFLAG_NOREALLOC) != 0)
            State.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out);
    }
    const TZkMBitmap decoded = JpegDecoded(Jpeg(quality));
    State.counters["bytes"] = double(size);
    State.counters["jpeg_quality"] = quality;
    State.counters["psnr_db"] = hwltest::Psnr(Fixture().Dir, hwltest::Cropped(decoded, kWidth, kHeight),
                                              Fixture().Reference);
}

void BM_TurboJpegDecode(benchmark::State& State) {
    if (!Ready(State)) return;
    const int quality = AnchorJpegQuality();
    const std::vector<uint8_t> jpeg = Jpeg(quality);
    TTjHandle h(tjInitDecompress());
    TZkMBitmap frame(kWidth, kHeight);
    for (auto _ : State) {
        if (tjDecompress2(h.get(), jpeg.data(), jpeg.size(), frame.ScanLine(0), kWidth, kWidth * 4, kHeight, TJPF_BGRX,
                          0) != 0)
            State.SkipWithError("decode failed");
        benchmark::DoNotOptimize(frame.Data());
    }
    State.counters["bytes"] = double(jpeg.size());
    State.counters["jpeg_quality"] = quality;
}

BENCHMARK(BM_HwlEncode)->DenseRange(0, 100, 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurboJpegEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HwlDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurboJpegDecode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbusta
