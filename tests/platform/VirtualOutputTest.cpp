// The wave output on the virtual output, driven by a test clock: it is always listed, plays
// each buffer at the stream's rate and hands it back once played, keeps every sample with its
// device time, applies the handle's and the device's volume exactly, pauses, resets and counts
// underruns and overruns.
#include "platform/winmm/VirtualOutput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "audio/MZkAudioDeviceCollection.h"
#include "platform/winmm/Mixer.h"
#include "platform/winmm/WaveDevice.h"
#include "support/FakeClock.h"
#include "support/MainLoop.h"

namespace orbusta {
namespace {

using test::PumpUntil;

void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

std::vector<uint8_t> Ramp16(size_t Frames, int Channels, int Start = 0) {
    std::vector<uint8_t> b(Frames * Channels * 2);
    for (size_t i = 0; i < Frames * Channels; ++i) {
        const auto v = static_cast<int16_t>(Start + static_cast<int>(i) * 7 - 3000);
        b[2 * i] = static_cast<uint8_t>(v & 0xFF);
        b[2 * i + 1] = static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xFF);
    }
    return b;
}

class VirtualOutput : public testing::Test {
protected:
    void SetUp() override { TVirtualOutput::Clear(); }
    void TearDown() override { TVirtualOutput::Clear(); }

    struct Buffers {
        std::vector<std::vector<uint8_t>> Memory;
        std::vector<TWaveBuffer> Headers;
    };
    // Buffers over the given blocks, prepared and queued on Out.
    static void Queue(TWaveOut& Out, Buffers& B, const std::vector<std::vector<uint8_t>>& Blocks) {
        B.Memory = Blocks;
        B.Headers.resize(Blocks.size());
        for (size_t i = 0; i < Blocks.size(); ++i) {
            B.Headers[i].Data = B.Memory[i].data();
            B.Headers[i].BufferLength = static_cast<uint32_t>(B.Memory[i].size());
            ASSERT_EQ(Out.PrepareHeader(B.Headers[i]), mmOk);
            ASSERT_EQ(Out.AddBuffer(B.Headers[i]), mmOk);
        }
    }
    // Opens Out on the virtual output, counting the buffers handed back in Done.
    static void OpenCounting(TWaveOut& Out, const TWaveFormat& Format, std::atomic<int>& Done) {
        ASSERT_EQ(Out.Open(VirtualOutputIndex(), Format,
                           [&Done](TWaveDevice&, TWaveMessage M, TWaveBuffer*) { Done += M == wmData; }),
                  mmOk)
            << Out.LastError();
    }
    static uint64_t Position(TWaveOut& Out) {
        uint64_t p = 0;
        EXPECT_EQ(Out.GetPosition(p), mmOk);
        return p;
    }
};

TEST_F(VirtualOutput, IsAlwaysListedLastWithItsOwnVolume) {
    const std::vector<TWaveDeviceCaps> outs = WaveDevices(wdPlayback);
    ASSERT_FALSE(outs.empty());
    EXPECT_EQ(outs.back().EndpointId, kVirtualOutputEndpointId);
    EXPECT_EQ(VirtualOutputIndex(), static_cast<int32_t>(outs.size()) - 1);
    EXPECT_EQ(WaveDeviceOpenName(wdPlayback, VirtualOutputIndex()), kVirtualOutputOpenName);
    for (const TWaveDeviceCaps& c : WaveDevices(wdCapture)) EXPECT_NE(c.EndpointId, kVirtualOutputEndpointId);
    TZkAudioDeviceCollection playback(0);
    EXPECT_EQ(playback.GetAudioDeviceList(VirtualOutputIndex()), outs.back().Name);
    uint32_t v = 0;
    ASSERT_TRUE(playback.GetVolume(VirtualOutputIndex(), v));
    EXPECT_EQ(v, 65535u);
    ASSERT_TRUE(playback.SetVolume(VirtualOutputIndex(), 20000));
    ASSERT_TRUE(playback.GetVolume(VirtualOutputIndex(), v));
    EXPECT_EQ(v, 20000u);
    EXPECT_EQ(TVirtualOutput::Volume(), 20000u);
    EXPECT_EQ(MixerVolumeControl(wdPlayback, VirtualOutputIndex()), "Virtual");
}

TEST_F(VirtualOutput, PlaysAtTheStreamRateAndHandsEachBufferBackWhenPlayed) {
    test::FakeClock clock(50000);
    const TWaveFormat format = MakeWaveFormat(8000, 16, 2);
    std::atomic<int> done{0};
    std::atomic<bool> doneBeforePlayed{false};
    Buffers bufs;  // outlives the device that holds them
    TWaveOut out;
    ASSERT_EQ(out.Open(VirtualOutputIndex(), format,
                       [&](TWaveDevice&, TWaveMessage M, TWaveBuffer* B) {
                           if (M != wmData) return;
                           if (B->BytesRecorded != B->BufferLength) doneBeforePlayed = true;
                           ++done;
                       }),
              mmOk)
        << out.LastError();
    // Two blocks of 100 ms (800 frames each).
    const std::vector<uint8_t> a = Ramp16(800, 2, 0), b = Ramp16(800, 2, 11);
    Queue(out, bufs, {a, b});
    Settle();
    EXPECT_EQ(Position(out), 0u) << "played without the clock moving";
    clock.Advance(50);
    ASSERT_TRUE(PumpUntil([&] { return Position(out) == 400; })) << Position(out);
    Settle();
    EXPECT_EQ(done, 0);
    clock.Advance(50);
    ASSERT_TRUE(PumpUntil([&] { return done == 1; }));
    EXPECT_EQ(Position(out), 800u);
    clock.Advance(100);
    ASSERT_TRUE(PumpUntil([&] { return done == 2; }));
    EXPECT_FALSE(doneBeforePlayed);
    EXPECT_FALSE(bufs.Headers[0].InQueue);
    EXPECT_TRUE(bufs.Headers[1].Done);
    // More clock with nothing queued plays nothing more.
    clock.Advance(500);
    Settle();
    EXPECT_EQ(Position(out), 1600u);
    ASSERT_EQ(out.Close(), mmOk);

    const std::vector<TVirtualOutputStream> streams = TVirtualOutput::Streams();
    ASSERT_EQ(streams.size(), 1u);
    const TVirtualOutputStream& s = streams[0];
    EXPECT_FALSE(s.Open);
    EXPECT_EQ(s.SamplesPerSec, 8000u);
    EXPECT_EQ(s.Channels, 2);
    std::vector<uint8_t> expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(s.Samples, expected);
    ASSERT_EQ(s.Runs.size(), 1u);
    EXPECT_EQ(s.Runs[0].StartMs, 50000);
    EXPECT_EQ(s.Runs[0].Frames, 1600u);
    EXPECT_EQ(s.Underruns, 0u);
    EXPECT_EQ(s.Overruns, 0u);
}

TEST_F(VirtualOutput, VolumeScalesEverySampleToTheNearestInteger) {
    // sample x v / 65535, rounded to the nearest (halves to even), for both sample sizes; the handle's volume and
    // the device's volume take the same rule.
    struct Case {
        uint16_t Bits;
        int In;
        uint32_t Volume;
        int Out;
    };
    const Case cases[] = {
        {16, 32767, 65535, 32767},
        {16, -32768, 65535, -32768},
        {16, 32767, 32768, 16384},
        {16, -32768, 32768, -16384},
        {16, 1000, 0, 0},
        {16, 13107, 5, 1},
        {16, -1, 5, 0},
        {16, -6553, 32767, -3276},
        {16, 19661, 65534, 19661},
        {16, 6553, 32767, 3276},
        {8, 255, 32768, 192},
        {8, 0, 32768, 64},
        {8, 128, 1234, 128},
        {8, 200, 0, 128},
    };
    for (const Case& c : cases) {
        const double exact = static_cast<double>(c.Bits == 8 ? c.In - 128 : c.In) * c.Volume / 65535.0;
        const int want = static_cast<int>(std::nearbyint(exact)) + (c.Bits == 8 ? 128 : 0);
        ASSERT_EQ(want, c.Out) << "case table: " << c.In << " x " << c.Volume;
        uint8_t data[2];
        if (c.Bits == 8) {
            data[0] = static_cast<uint8_t>(c.In);
            ScaleSamples(data, 1, 8, c.Volume);
            EXPECT_EQ(data[0], c.Out) << c.In << " x " << c.Volume;
        } else {
            const auto v = static_cast<int16_t>(c.In);
            std::memcpy(data, &v, 2);
            ScaleSamples(data, 2, 16, c.Volume);
            int16_t got;
            std::memcpy(&got, data, 2);
            EXPECT_EQ(got, c.Out) << c.In << " x " << c.Volume;
        }
    }
    // 65535 is odd, so s x v / 65535 never ends in exactly one half: the rounding rule only
    // has to pick the nearest integer, which the table checks on both sides of zero.

    // Through the device: the handle's volume, then the device's.
    test::FakeClock clock;
    const TWaveFormat format = MakeWaveFormat(1000, 16, 1);
    Buffers bufs, more;
    TWaveOut out;
    std::atomic<int> done{0};
    OpenCounting(out, format, done);
    EXPECT_EQ(out.GetVolume(), 65535u);
    ASSERT_EQ(out.SetVolume(32768), mmOk);
    EXPECT_EQ(out.GetVolume(), 32768u);
    const std::vector<uint8_t> block = Ramp16(100, 1);
    Queue(out, bufs, {block});
    clock.Advance(100);
    ASSERT_TRUE(PumpUntil([&] { return done == 1; }));
    ASSERT_EQ(out.SetVolume(65535), mmOk);
    TVirtualOutput::SetVolume(13107);
    Queue(out, more, {block});
    clock.Advance(100);
    ASSERT_TRUE(PumpUntil([&] { return done == 2; }));
    // The caller's memory is never changed.
    EXPECT_EQ(bufs.Memory[0], block);
    ASSERT_EQ(out.Close(), mmOk);
    const std::vector<uint8_t> got = TVirtualOutput::Streams().at(0).Samples;
    ASSERT_EQ(got.size(), 2 * block.size());
    std::vector<uint8_t> want(block), want2(block);
    ScaleSamples(want.data(), static_cast<uint32_t>(want.size()), 16, 32768);
    ScaleSamples(want2.data(), static_cast<uint32_t>(want2.size()), 16, 13107);
    want.insert(want.end(), want2.begin(), want2.end());
    EXPECT_EQ(got, want);
}

TEST_F(VirtualOutput, PauseHoldsResetReturnsEverythingAndGapsCountAsUnderruns) {
    test::FakeClock clock(10000);
    const TWaveFormat format = MakeWaveFormat(1000, 8, 1);
    Buffers first, second;
    TWaveOut out;
    std::atomic<int> done{0};
    OpenCounting(out, format, done);
    Queue(out, first, {std::vector<uint8_t>(100, 10), std::vector<uint8_t>(100, 20)});
    clock.Advance(50);
    ASSERT_TRUE(PumpUntil([&] { return Position(out) == 50; }));
    ASSERT_EQ(out.Pause(), mmOk);
    clock.Advance(1000);
    Settle();
    EXPECT_EQ(Position(out), 50u) << "a paused output played on";
    ASSERT_EQ(out.Restart(), mmOk);
    clock.Advance(150);
    ASSERT_TRUE(PumpUntil([&] { return done == 2; }));
    EXPECT_EQ(Position(out), 200u);
    // Nothing for a while, then more: a gap.
    clock.Advance(300);
    Settle();
    Queue(out, second, {std::vector<uint8_t>(100, 30)});
    clock.Advance(40);
    ASSERT_TRUE(PumpUntil([&] { return Position(out) == 240; }));
    // A reset hands back the rest at once and starts the position again.
    ASSERT_EQ(out.Reset(), mmOk);
    EXPECT_EQ(done, 3);
    EXPECT_FALSE(second.Headers[0].InQueue);
    EXPECT_EQ(Position(out), 0u);
    ASSERT_EQ(out.Close(), mmOk);

    const TVirtualOutputStream s = TVirtualOutput::Streams().at(0);
    EXPECT_EQ(s.Underruns, 1u) << "the pause is no underrun, the gap is";
    ASSERT_EQ(s.Runs.size(), 3u);
    EXPECT_EQ(s.Runs[0].StartMs, 10000);
    EXPECT_EQ(s.Runs[0].Frames, 50u);
    EXPECT_EQ(s.Runs[1].StartMs, 11050);  // after the restart
    EXPECT_EQ(s.Runs[1].Frames, 150u);
    EXPECT_EQ(s.Runs[2].StartMs, 11500);
    EXPECT_EQ(s.Runs[2].Frames, 40u);
    std::vector<uint8_t> want(100, 10);
    want.insert(want.end(), 100, 20);
    want.insert(want.end(), 40, 30);
    EXPECT_EQ(s.Samples, want);
}

TEST_F(VirtualOutput, ClosingWithBuffersQueuedIsRefusedAndMoreThanItHoldsIsAnOverrun) {
    test::FakeClock clock;
    const TWaveFormat format = MakeWaveFormat(1000, 8, 1);
    Buffers bufs;
    TWaveOut out;
    ASSERT_EQ(out.Open(VirtualOutputIndex(), format, [](TWaveDevice&, TWaveMessage, TWaveBuffer*) {}), mmOk);
    // Twelve seconds of audio in 1 s buffers: the twelfth is queued while more than the 10 s it
    // holds are queued.
    Queue(out, bufs, std::vector<std::vector<uint8_t>>(12, std::vector<uint8_t>(1000, 128)));
    EXPECT_EQ(out.Close(), mmStillPlaying);
    EXPECT_EQ(TVirtualOutput::OpenCount(), 1u);
    ASSERT_EQ(out.Reset(), mmOk);
    ASSERT_EQ(out.Close(), mmOk);
    EXPECT_EQ(TVirtualOutput::OpenCount(), 0u);
    EXPECT_EQ(TVirtualOutput::Streams().at(0).Overruns, 1u);
    // A closed handle answers so.
    uint64_t p = 0;
    EXPECT_EQ(out.GetPosition(p), mmInvalidHandle);
    EXPECT_EQ(out.Pause(), mmInvalidHandle);
}

}  // namespace
}  // namespace orbusta
