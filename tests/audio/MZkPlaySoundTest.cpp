// Playback of received audio on the virtual output, driven by a test clock: the scheduling
// delay of a stream's first block, start-time order, late blocks dropped only when allowed, the
// 400 KiB overflow, a format change, the played position, mute and volume, and blocks refused
// before any device is opened for them.
#include "audio/MZkPlaySound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/media/MZkTypesThreads.h"
#include "platform/winmm/VirtualOutput.h"
#include "support/FakeClock.h"
#include "support/MainLoop.h"

namespace orbusta {
namespace {

using test::PumpUntil;

constexpr int64_t kT0 = 1000000;

// 16-bit mono blocks at 8000 Hz: 16 bytes a millisecond.
std::vector<uint8_t> Block(int32_t Ms, uint8_t Fill) { return std::vector<uint8_t>(size_t(Ms) * 16, Fill); }

class PlaySound : public testing::Test {
protected:
    void SetUp() override {
        TVirtualOutput::Clear();
        Sound.Items.SetAudioDeviceId(VirtualOutputIndex());
        Sound.SetOnError([this](const std::string& Text) {
            std::lock_guard g(FLock);
            Errors.push_back(Text);
        });
    }
    void TearDown() override {
        Sound.Items.DeleteAll();
        TVirtualOutput::Clear();
    }

    // One block of Data at sender time Start (ms), lasting Ms.
    void Play(const TGUID& G, const std::vector<uint8_t>& Data, int64_t Start, uint32_t Ms, bool AllowUpdate = true,
              bool AllowDrop = true, int32_t Rate = 8000, int32_t Channels = 1, uint16_t Index = 0) {
        TMemoryStream s;
        s.Write(Data.data(), int64_t(Data.size()));
        s.SetPosition(0);
        Sound.PlayAudio(G, Index, s, int32_t(Data.size()), Start, Ms, Rate, zkbps16, Channels, AllowUpdate, AllowDrop);
    }
    // Waits until the stream has handed every queued track to its device.
    bool Handed(const TGUID& G) {
        return PumpUntil([&] {
            auto item = Sound.Items.GetGUID(G, 0);
            return item && item->TrackCount() == 0;
        });
    }
    // The stream's device capture (the virtual output's last opened stream).
    TVirtualOutputStream Last() {
        const std::vector<TVirtualOutputStream> all = TVirtualOutput::Streams();
        return all.empty() ? TVirtualOutputStream{} : all.back();
    }
    bool Captured(size_t Bytes) {
        return PumpUntil([&] { return Last().Samples.size() >= Bytes; });
    }
    std::vector<std::string> ErrorTexts() {
        std::lock_guard g(FLock);
        return Errors;
    }

    test::FakeClock Clock{kT0};
    TZkPlaySound Sound;
    std::mutex FLock;
    std::vector<std::string> Errors;
};

TEST_F(PlaySound, FirstBlockWaitsLatencyMinusDurationAtLeast100Ms) {
    struct Case {
        uint16_t Latency;
        uint32_t Duration;
        int64_t Delay;  // when the first sample plays, after the block came
    };
    // 1000/1024: the delay is the 100 ms floor, and a track that close to the sender's first
    // time stamp follows on at once.
    const Case cases[] = {{1000, 250, 750}, {5000, 1000, 4000}, {1000, 1024, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "latency " << c.Latency << ", duration " << c.Duration);
        TVirtualOutput::Clear();
        Sound.SetAudioLatency(c.Latency);
        const TGUID g = CreateGUID();
        const int64_t came = Clock.Now();
        const std::vector<uint8_t> block = Block(int32_t(c.Duration), 7);
        Play(g, block, 0, c.Duration);
        if (c.Delay > 0) {
            Clock.Advance(c.Delay - 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_EQ(Sound.Items.GetGUID(g, 0)->TrackCount(), 1) << "played before its time";
            Clock.Advance(1);
        }
        ASSERT_TRUE(Handed(g));
        Clock.Advance(c.Duration);
        ASSERT_TRUE(Captured(block.size()));
        const TVirtualOutputStream s = Last();
        ASSERT_FALSE(s.Runs.empty());
        EXPECT_EQ(s.Runs[0].StartMs - came, c.Delay);
        EXPECT_EQ(s.Samples, block);
        Sound.Items.DeleteAll();
        Clock.Advance(60000);
    }
}

TEST_F(PlaySound, ALaterBlockDoesNotPutOffTheWakeUpOfAnEarlierOne) {
    Sound.SetAudioLatency(5000);
    const TGUID g = CreateGUID();
    const int64_t came = Clock.Now();
    // Due at 4000 and 5000 ms; both are queued before either is due.
    Play(g, Block(1000, 1), 0, 1000, false);
    Play(g, Block(1000, 2), 1000, 1000, false);
    Clock.Advance(3999);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(Sound.Items.GetGUID(g, 0)->TrackCount(), 2);
    Clock.Advance(1);
    // The earlier block wakes the stream at its own time, and the later one follows on.
    ASSERT_TRUE(Handed(g));
    Clock.Advance(2000);
    ASSERT_TRUE(Captured(2 * 16000));
    ASSERT_FALSE(Last().Runs.empty());
    EXPECT_EQ(Last().Runs[0].StartMs - came, 4000);
    EXPECT_EQ(Last().Runs.size(), 1u);
}

TEST_F(PlaySound, BlocksPlayInStartTimeOrderAndEqualTimesInArrivalOrder) {
    Sound.SetAudioLatency(1000);
    const TGUID g = CreateGUID();
    // Sent at 0, 100, 50 and 100 again (within the 100 ms that keep the sender's time base).
    Play(g, Block(50, 1), 0, 50);
    Play(g, Block(50, 3), 100, 50);
    Play(g, Block(50, 2), 50, 50);
    Play(g, Block(50, 4), 100, 50);
    EXPECT_EQ(Sound.Items.GetGUID(g, 0)->TrackCount(), 4);
    Clock.Advance(950);
    ASSERT_TRUE(Handed(g));
    Clock.Advance(200);
    ASSERT_TRUE(Captured(4 * 800));
    std::vector<uint8_t> want;
    for (uint8_t v : {1, 2, 3, 4}) {
        const std::vector<uint8_t> b = Block(50, v);
        want.insert(want.end(), b.begin(), b.end());
    }
    EXPECT_EQ(Last().Samples, want);
    EXPECT_EQ(Last().Underruns, 0u);
}

TEST_F(PlaySound, BlocksMoreThanTenSecondsLateAreDroppedOnlyWhenAllowed) {
    Sound.SetAudioLatency(1000);
    for (bool allow : {true, false}) {
        SCOPED_TRACE(allow ? "dropping allowed" : "dropping not allowed");
        TVirtualOutput::Clear();
        const TGUID g = CreateGUID();
        Play(g, Block(250, 1), 0, 250, true, allow);
        Clock.Advance(750);
        ASSERT_TRUE(Handed(g));
        Clock.Advance(250);
        ASSERT_TRUE(Captured(250 * 16));
        // Twelve seconds later a block of sender time 1000 comes: it was due 11 s ago.
        Clock.Advance(12000);
        Play(g, Block(250, 9), 1000, 250, true, allow);
        auto item = Sound.Items.GetGUID(g, 0);
        ASSERT_TRUE(PumpUntil([&] { return item->TrackCount() == 0; }));
        Clock.Advance(250);
        if (allow) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_EQ(Last().Samples.size(), 250u * 16) << "a late block was played";
            EXPECT_EQ(item->DroppedTracks(), 1);
        } else {
            ASSERT_TRUE(Captured(500 * 16));
            EXPECT_EQ(Last().Samples.back(), 9);
            EXPECT_EQ(item->DroppedTracks(), 0);
        }
        Sound.Items.DeleteAll();
    }
}

TEST_F(PlaySound, OverflowPast400KiBDropsTheOldestTracks) {
    Sound.SetAudioLatency(5000);
    const TGUID g = CreateGUID();
    // 26 blocks of one second (16000 bytes): 416000 bytes queued, none due yet (the sender's
    // time base is kept, so early blocks do not pull the schedule forward).
    for (int i = 0; i < 26; ++i) Play(g, Block(1000, uint8_t(i)), int64_t(i) * 1000, 1000, false);
    auto item = Sound.Items.GetGUID(g, 0);
    EXPECT_EQ(item->TrackCount(), 26);
    EXPECT_EQ(item->BufferSize(), 416000);
    // The next block: at least 416000 - 16000 bytes of the oldest go, never the new block.
    Play(g, Block(1000, 26), 26000, 1000, false);
    EXPECT_EQ(item->DroppedTracks(), 25);
    EXPECT_EQ(item->TrackCount(), 2);
    EXPECT_EQ(item->BufferSize(), 32000);
    // What stays plays: blocks 25 and 26, from sender time 25000 + 4000.
    Clock.Advance(29000);
    ASSERT_TRUE(Handed(g));
    Clock.Advance(2000);
    ASSERT_TRUE(Captured(32000));
    std::vector<uint8_t> want = Block(1000, 25), last = Block(1000, 26);
    want.insert(want.end(), last.begin(), last.end());
    EXPECT_EQ(Last().Samples, want);
}

TEST_F(PlaySound, FormatChangeReopensTheDeviceAndPositionCountsPlayedSamples) {
    Sound.SetAudioLatency(1000);
    const TGUID g = CreateGUID();
    EXPECT_EQ(Sound.GetPosition(g, 0), -1);
    Play(g, Block(250, 1), 0, 250);
    Clock.Advance(750);
    ASSERT_TRUE(Handed(g));
    EXPECT_EQ(Sound.GetPosition(g, 0), 0);
    Clock.Advance(100);
    EXPECT_TRUE(PumpUntil([&] { return Sound.GetPosition(g, 0) == 800; })) << Sound.GetPosition(g, 0);
    Clock.Advance(150);
    EXPECT_TRUE(PumpUntil([&] { return Sound.GetPosition(g, 0) == 2000; })) << Sound.GetPosition(g, 0);
    // The same stream in stereo at 16 kHz: a new device of that format.
    Play(g, std::vector<uint8_t>(250 * 64, 5), 250, 250, true, true, 16000, 2);
    ASSERT_EQ(TVirtualOutput::Streams().size(), 2u);
    EXPECT_FALSE(TVirtualOutput::Streams()[0].Open);
    EXPECT_EQ(TVirtualOutput::OpenCount(), 1u);
    EXPECT_EQ(Last().SamplesPerSec, 16000u);
    EXPECT_EQ(Last().Channels, 2);
    EXPECT_EQ(Sound.GetPosition(g, 0), 0);
    EXPECT_EQ(Sound.GetPosition(g, 1), -1);
}

TEST_F(PlaySound, MuteGivesNoSamplesAndTheDeviceVolumeScalesThem) {
    Sound.SetAudioLatency(1000);
    Sound.SetMute(true);
    const TGUID g = CreateGUID();
    Play(g, Block(250, 1), 0, 250);
    EXPECT_EQ(Sound.Items.Count(), 0u);
    EXPECT_TRUE(TVirtualOutput::Streams().empty());
    Sound.SetMute(false);
    ASSERT_TRUE(Sound.AudioDeviceCollection.SetVolume(VirtualOutputIndex(), 32768));
    std::vector<uint8_t> block(4000);
    for (size_t i = 0; i < block.size(); i += 2) {
        const auto v = int16_t(int(i) * 13 - 20000);
        block[i] = uint8_t(v & 0xFF);
        block[i + 1] = uint8_t(uint16_t(v) >> 8);
    }
    Play(g, block, 0, 250);
    Clock.Advance(750);
    ASSERT_TRUE(Handed(g));
    Clock.Advance(250);
    ASSERT_TRUE(Captured(block.size()));
    std::vector<uint8_t> want = block;
    ScaleSamples(want.data(), uint32_t(want.size()), 16, 32768);
    EXPECT_EQ(Last().Samples, want);
}

TEST_F(PlaySound, BadBlocksAreRefusedWithoutADeviceAndOtherStreamsPlayOn) {
    Sound.SetAudioLatency(1000);
    const TGUID good = CreateGUID(), bad = CreateGUID();
    Play(good, Block(250, 1), 0, 250);
    ASSERT_EQ(TVirtualOutput::Streams().size(), 1u);
    struct Case {
        const char* What;
        int32_t Rate;
        TZkBitsPerSample Bits;
        int32_t Channels;
        int32_t Size;    // bytes claimed
        int32_t Stream;  // bytes the stream holds
        const char* Says;
    };
    const Case cases[] = {
        {"rate 0", 0, zkbps16, 1, 800, 800, "sample rate 0"},
        {"0 channels", 8000, zkbps16, 0, 800, 800, "0 channels"},
        {"24 bits", 8000, static_cast<TZkBitsPerSample>(24), 1, 800, 800, "sample size"},
        {"odd size", 8000, zkbps16, 1, 801, 801, "whole frames"},
        {"odd stereo size", 8000, zkbps16, 2, 802, 802, "whole frames"},
        {"size past the stream", 8000, zkbps16, 1, 1600, 800, "past the stream"},
        {"no data", 8000, zkbps16, 1, 0, 800, "no data"},
        {"rate without a header size", 1000, zkbps16, 1, 800, 800, "no playback buffer"},
    };
    int64_t refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TMemoryStream s;
        const std::vector<uint8_t> bytes(size_t(c.Stream), 3);
        s.Write(bytes.data(), int64_t(bytes.size()));
        s.SetPosition(0);
        Sound.PlayAudio(bad, 0, s, c.Size, 0, 50, c.Rate, c.Bits, c.Channels, true, true);
        EXPECT_EQ(Sound.RefusedBlocks(), ++refused);
        ASSERT_FALSE(ErrorTexts().empty());
        EXPECT_NE(ErrorTexts().back().find(c.Says), std::string::npos) << ErrorTexts().back();
        EXPECT_NE(ErrorTexts().back().find(GUIDToString(bad)), std::string::npos);
        EXPECT_EQ(TVirtualOutput::Streams().size(), 1u) << "a device was opened for a bad block";
        EXPECT_FALSE(Sound.Items.GetGUID(bad, 0));
    }
    // The good stream plays on.
    Play(good, Block(250, 2), 250, 250);
    Clock.Advance(750);
    ASSERT_TRUE(Handed(good));
    Clock.Advance(500);
    ASSERT_TRUE(Captured(2 * 4000));
    EXPECT_EQ(Last().Samples.back(), 2);
    EXPECT_EQ(Last().Underruns, 0u);
}

TEST_F(PlaySound, ADeviceThatCannotBeOpenedIsReportedAndItsStreamIgnored) {
    Sound.Items.SetAudioDeviceId(VirtualOutputIndex() + 5);
    const TGUID g = CreateGUID();
    Play(g, Block(250, 1), 0, 250);
    Play(g, Block(250, 1), 250, 250);
    ASSERT_EQ(ErrorTexts().size(), 1u);
    EXPECT_NE(ErrorTexts()[0].find("no playback device"), std::string::npos) << ErrorTexts()[0];
    auto item = Sound.Items.GetGUID(g, 0);
    ASSERT_TRUE(item);
    EXPECT_FALSE(item->Active());
    EXPECT_EQ(item->TrackCount(), 0);
    EXPECT_EQ(Sound.GetPosition(g, 0), -1);
}

TEST_F(PlaySound, HeaderSizeFollowsTheRule) {
    struct Case {
        int32_t Rate;
        TZkBitsPerSample Bits;
        int32_t Channels;
        uint16_t Duration;
        uint32_t Size;
    };
    const Case cases[] = {
        {8000, zkbps8, 1, 1000, 4096},
        {44100, zkbps16, 1, 1000, 65536},
        {8000, zkbps16, 1, 100, 1024},
        {48000, zkbps16, 2, 1000, 65536},
        {1000, zkbps16, 1, 1000, 0},
        {0, zkbps8, 1, 1000, 0},
        // Three 16-bit channels: cut to whole six-byte frames.
        {48000, zkbps16, 3, 1000, 65532},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TZkPlayItem::HeaderSize(c.Rate, c.Bits, c.Channels, c.Duration), c.Size)
            << c.Rate << " Hz, " << c.Channels << " channels, " << c.Duration << " ms";
}

}  // namespace
}  // namespace orbusta
