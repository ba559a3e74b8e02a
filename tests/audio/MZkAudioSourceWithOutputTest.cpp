// The audio source with output: a block goes through the fan-out first and then to the output
// with audio index 0, the start time taken before the fan-out, its duration and the values the
// audio event changed; replacing or freeing the output unlinks it.
#include "audio/MZkAudioSourceWithOutput.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "foundation/base/MZkTypeUtils.h"
#include "support/AudioConsumers.h"

namespace orbusta {
namespace {

TMemoryStream Block(int32_t Size) {
    TMemoryStream s;
    s.SetSize(Size);
    for (int32_t i = 0; i < Size; ++i) s.Memory()[i] = static_cast<uint8_t>(i);
    return s;
}

// The order of the hand-overs and what the output saw.
class OrderOutput : public test::TTestOutput {
public:
    void PlayAudio(TMemoryStream* S, int32_t& Size, const TGUID& G, uint16_t Index, int64_t& Start, uint32_t& Duration,
                   int32_t& Rate, TZkBitsPerSample& Bits, int32_t& Channels, bool Update, bool Drop) override {
        StartTime = Start;
        Order->push_back("output");
        test::TTestOutput::PlayAudio(S, Size, G, Index, Start, Duration, Rate, Bits, Channels, Update, Drop);
    }
    std::vector<const char*>* Order = nullptr;
    int64_t StartTime = -1;
};

TEST(MZkAudioSourceWithOutput, FanOutFirstThenTheOutput) {
    TZkAudioSourceWithOutput source;
    std::vector<const char*> order;
    OrderOutput output;
    output.Order = &order;
    test::TTestRecorder recorder;
    source.RegisterCamRecorder(&recorder);
    source.SetAudioOutput(&output);
    EXPECT_EQ(output.AudioSources(), std::vector<TComponent*>{&source});
    // The event turns the block into 16-bit stereo at 16000 Hz and cuts it to 64 bytes.
    source.OnGetAudio = [&](TObject*, TMemoryStream*, int32_t& Size, uint16_t, int64_t&, uint32_t&, int32_t& Rate,
                            TZkBitsPerSample& Bits, int32_t& Channels) {
        order.push_back("event");
        Size = 64;
        Rate = 16000;
        Bits = zkbps16;
        Channels = 2;
    };
    TMemoryStream block = Block(800);
    int32_t size = 800, rate = 8000, channels = 1;
    TZkBitsPerSample bits = zkbps8;
    const int64_t before = ZkMGetTickCountSinceStart();
    source.OutputSound(&block, size, TGUID{}, rate, bits, channels);
    EXPECT_EQ(order, (std::vector<const char*>{"event", "output"}));
    EXPECT_EQ(recorder.Intake.Bytes().size(), 64u);
    EXPECT_EQ(output.Intake.Bytes(), recorder.Intake.Bytes());
    EXPECT_EQ(output.Intake.Rate(), 16000);
    EXPECT_EQ(output.Intake.Channels(), 2);
    EXPECT_EQ(output.Intake.Bits(), zkbps16);
    EXPECT_TRUE(output.Intake.DurationsOk());  // 64 bytes of 16-bit stereo at 16 kHz: 1 ms
    EXPECT_EQ(output.Index(), 0);
    EXPECT_FALSE(output.UpdateTime());
    EXPECT_TRUE(output.DropAllowed());
    EXPECT_GE(output.StartTime, before);
    EXPECT_LE(output.StartTime, ZkMGetTickCountSinceStart());
    int32_t id = 0;
    EXPECT_TRUE(source.GetAudioDeviceId(id));
    EXPECT_EQ(id, 7);

    // Another output: the first one is let go.
    OrderOutput second;
    second.Order = &order;
    source.SetAudioOutput(&second);
    EXPECT_TRUE(output.AudioSources().empty());
    EXPECT_EQ(second.AudioSources(), std::vector<TComponent*>{&source});
    source.UnRegisterCamRecorder(&recorder);
    source.SetAudioOutput(nullptr);
    EXPECT_TRUE(second.AudioSources().empty());
    id = 0;
    EXPECT_FALSE(source.GetAudioDeviceId(id));
}

TEST(MZkAudioSourceWithOutput, WithoutAnOutputOnlyTheFanOut) {
    TZkAudioSourceWithOutput source;
    test::TTestRecorder recorder;
    source.RegisterCamRecorder(&recorder);
    TMemoryStream block = Block(100);
    int32_t size = 100, rate = 8000, channels = 1;
    TZkBitsPerSample bits = zkbps8;
    source.OutputSound(&block, size, TGUID{}, rate, bits, channels);
    source.OutputSound(nullptr, size, TGUID{}, rate, bits, channels);
    EXPECT_EQ(recorder.Intake.Blocks(), 1);
    source.UnRegisterCamRecorder(&recorder);
}

TEST(MZkAudioSourceWithOutput, FreeingEitherSideUnlinks) {
    auto output = std::make_unique<test::TTestOutput>();
    {
        TZkAudioSourceWithOutput source;
        source.SetAudioOutput(output.get());
        auto doomed = std::make_unique<test::TTestOutput>();
        source.SetAudioOutput(doomed.get());
        doomed.reset();
        EXPECT_EQ(source.AudioOutput(), nullptr);
        source.SetAudioOutput(output.get());
    }
    // The source went: the output no longer lists it.
    EXPECT_TRUE(output->AudioSources().empty());
}

}  // namespace
}  // namespace orbusta
