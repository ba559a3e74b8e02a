// YUYV, UYVY and NV12 samples of 1920 x 1080 converted to 32-bit BGRA frame pixels on one core:
// the suite's converters (their vector path where the machine has one, and their portable path)
// beside libswscale (sws_scale to BGRA, the same buffers) and libyuv. Items per second are frames
// per second.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <libyuv.h>

#include <cstdint>
#include <random>
#include <vector>

#include "foundation/imaging/MZkYUVToRGB.h"

namespace orbusta {
namespace {

// Both dimensions are even, as the formats need: YUYV and UYVY share chroma between two pixels in
// a row, NV12 between the four of a 2x2 block.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A camera-like sample: smooth luma with some noise, slowly varying chroma.
std::vector<uint8_t> Sample(TZkYUVLayout Layout) {
    // The libraries below read 1920 * 1080 * 2 = 4,147,200 bytes for the packed layouts and
    // 3,110,400 for NV12, so the sample must hold at least that.
    std::vector<uint8_t> s(size_t(ZkYUVSampleSize(Layout, kWidth, kHeight)));
    // The fixed seed gives every converter of a layout the same bytes, which keeps their times
    // comparable.
    std::mt19937 gen(42);
    // The ramp climbs by one every 7 bytes and wraps at 200: i = 1399 gives 199, i = 1400 gives 0.
    // With noise of at most 15 the sum peaks at 214, so the cast never wraps.
    for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t((i / 7) % 200 + (gen() & 15));
    return s;
}

enum TWho { kOurs, kOursPortable, kSwscale, kLibyuv };

// Layout selects the sample and the suite's or libyuv's converter, while FFmpegFormat reaches only
// swscale; both must describe the same byte order. Buffers and context are set up before the loop
// and stay out of the timing.
void Convert(benchmark::State& State, TZkYUVLayout Layout, AVPixelFormat FFmpegFormat, TWho Who) {
    const std::vector<uint8_t> src = Sample(Layout);
    std::vector<uint32_t> dst(size_t(kWidth) * kHeight);
    SwsContext* sws = nullptr;
    // Source and destination sizes match, so swscale only converts. A failure returns before the
    // vector switch is touched, leaving nothing to restore.
    if (Who == kSwscale) {
        sws = sws_getContext(kWidth, kHeight, FFmpegFormat, kWidth, kHeight, AV_PIX_FMT_BGRA, SWS_POINT, nullptr,
                             nullptr, nullptr);
        if (sws == nullptr) {
            State.SkipWithError("sws_getContext failed");
            return;
        }
    }
    // The returned flag is handed back after the loop, so a portable run does not leave its
    // setting to the benchmarks that follow.
    const bool vector = ZkYUVAllowVectorPath(Who != kOursPortable);
    // NV12's interleaved chroma starts after 2,073,600 luma bytes. In the packed layouts this is
    // just a point inside the sample, and no converter reads it as a plane.
    const uint8_t* uv = src.data() + size_t(kWidth) * kHeight;
    uint8_t* out = reinterpret_cast<uint8_t*>(dst.data());
    for (auto _ : State) {
        switch (Who) {
            case kOurs:
            case kOursPortable:
                // The third argument is the index of the last pixel, 2,073,599, not the count.
                // Looking up the converter is timed too, once per frame.
                ZkYUVConverter(Layout)(src.data(), dst.data(), int64_t(dst.size()) - 1, kWidth, kHeight);
                break;
            case kSwscale: {
                const uint8_t* planes[2] = {src.data(), uv};
                // A packed row takes 3840 bytes. An NV12 luma row takes 1920, and so does a chroma
                // row: 960 pairs of two bytes.
                const int strides[2] = {Layout == zkyuvNV12 ? kWidth : 2 * kWidth, kWidth};
                uint8_t* dplanes[1] = {out};
                const int dstrides[1] = {4 * kWidth};
                sws_scale(sws, planes, strides, 0, kHeight, dplanes, dstrides);
                break;
            }
            case kLibyuv:
                // libyuv names ARGB after the little-endian word; in memory the bytes run B, G, R,
                // A, the same as swscale's BGRA.
                if (Layout == zkyuvYUY2) libyuv::YUY2ToARGB(src.data(), 2 * kWidth, out, 4 * kWidth, kWidth, kHeight);
                if (Layout == zkyuvUYVY) libyuv::UYVYToARGB(src.data(), 2 * kWidth, out, 4 * kWidth, kWidth, kHeight);
                if (Layout == zkyuvNV12)
                    libyuv::NV12ToARGB(src.data(), kWidth, uv, kWidth, out, 4 * kWidth, kWidth, kHeight);
                break;
        }
        // Together these two make the compiler treat the pixels as read, so the conversion's
        // writes cannot be dropped.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    State.SetItemsProcessed(State.iterations());
    ZkYUVAllowVectorPath(vector);
    if (sws != nullptr) sws_freeContext(sws);
}

void BM_YUYV_Ours(benchmark::State& S) { Convert(S, zkyuvYUY2, AV_PIX_FMT_YUYV422, kOurs); }
void BM_YUYV_OursPortable(benchmark::State& S) { Convert(S, zkyuvYUY2, AV_PIX_FMT_YUYV422, kOursPortable); }
void BM_YUYV_Swscale(benchmark::State& S) { Convert(S, zkyuvYUY2, AV_PIX_FMT_YUYV422, kSwscale); }
void BM_YUYV_Libyuv(benchmark::State& S) { Convert(S, zkyuvYUY2, AV_PIX_FMT_YUYV422, kLibyuv); }
void BM_UYVY_Ours(benchmark::State& S) { Convert(S, zkyuvUYVY, AV_PIX_FMT_UYVY422, kOurs); }
void BM_UYVY_OursPortable(benchmark::State& S) { Convert(S, zkyuvUYVY, AV_PIX_FMT_UYVY422, kOursPortable); }
void BM_UYVY_Swscale(benchmark::State& S) { Convert(S, zkyuvUYVY, AV_PIX_FMT_UYVY422, kSwscale); }
void BM_UYVY_Libyuv(benchmark::State& S) { Convert(S, zkyuvUYVY, AV_PIX_FMT_UYVY422, kLibyuv); }
void BM_NV12_Ours(benchmark::State& S) { Convert(S, zkyuvNV12, AV_PIX_FMT_NV12, kOurs); }
void BM_NV12_OursPortable(benchmark::State& S) { Convert(S, zkyuvNV12, AV_PIX_FMT_NV12, kOursPortable); }
void BM_NV12_Swscale(benchmark::State& S) { Convert(S, zkyuvNV12, AV_PIX_FMT_NV12, kSwscale); }
void BM_NV12_Libyuv(benchmark::State& S) { Convert(S, zkyuvNV12, AV_PIX_FMT_NV12, kLibyuv); }

// Without UseRealTime, the items per second are worked out from CPU time.
BENCHMARK(BM_YUYV_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YUYV_OursPortable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YUYV_Swscale)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YUYV_Libyuv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UYVY_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UYVY_OursPortable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UYVY_Swscale)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UYVY_Libyuv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NV12_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NV12_OursPortable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NV12_Swscale)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NV12_Libyuv)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbusta
