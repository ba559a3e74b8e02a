// The audio output base: blocks reach OnGetAudio with the values the handler may change, an
// output without a handler accepts everything, and its registries refuse unknown removals.
#include "audio/MZkAudioOutput.h"

#include <gtest/gtest.h>

#include "platform/rtl/SysExceptions.h"

namespace orbusta {
namespace {

// Overrides only GetAudioDeviceId, which reports failure and leaves its argument untouched, so the
// rest of what these tests see comes from the base class.
class TNullOutput : public TCustomZkAudioOutput {
public:
    using TCustomZkAudioOutput::TCustomZkAudioOutput;
    bool GetAudioDeviceId(int32_t&) override { return false; }
};

struct Block {
    TMemoryStream Stream;
    int32_t Size = 4, Rate = 8000, Channels = 1;
    int64_t Start = 10;
    uint32_t Duration = 20;
    TZkBitsPerSample Bits = zkbps16;
    // Writing leaves the stream at offset 4, its end, which is how the handler test can tell that
    // PlayAudio rewinds it.
    Block() { Stream.WriteBuffer("\x01\x02\x03\x04", 4); }
    // Hands over the block's own fields as arguments, so what a handler writes through its
    // references can be read back from the block afterwards.
    void Play(TCustomZkAudioOutput& Out, bool AllowUpdate = true) {
        Out.PlayAudio(&Stream, Size, TGUID{}, 3, Start, Duration, Rate, Bits, Channels, AllowUpdate, true);
    }
};

TEST(MZkAudioOutput, BlocksReachTheHandlerWhichMayChangeThem) {
    TNullOutput out;
    Block b;
    b.Play(out);  // no handler: accepted, nothing changed
    EXPECT_EQ(b.Size, 4);
    EXPECT_EQ(b.Duration, 20u);
    // -1 is no stream position, so a handler that never ran fails the later check for 0.
    int64_t seenPosition = -1;
    bool seenAllow = false;
    out.OnGetAudio = [&](TObject* Sender, TMemoryStream* S, int32_t& Size, uint16_t Index, int64_t& Start,
                         uint32_t& Duration, int32_t& Rate, TZkBitsPerSample&, int32_t& Channels, bool Allow) {
        EXPECT_EQ(Sender, &out);
        EXPECT_EQ(Index, 3);
        seenPosition = S->Position();
        seenAllow = Allow;
        // These values all differ from the block's initial 4, 10, 20, 8000 and 1, so each check
        // after the call proves that a write travelled back.
        Size = 2;
        Start = 99;
        Duration = 1;
        Rate = 16000;
        Channels = 2;
    };
    b.Play(out, false);
    EXPECT_EQ(seenPosition, 0);  // rewound before the handler
    EXPECT_FALSE(seenAllow);
    EXPECT_EQ(b.Size, 2);
    EXPECT_EQ(b.Start, 99);
    EXPECT_EQ(b.Duration, 1u);
    EXPECT_EQ(b.Rate, 16000);
    EXPECT_EQ(b.Channels, 2);
    EXPECT_EQ(out.GetVolume(), 0u);  // the base has no device
}

TEST(MZkAudioOutput, RegistriesRefuseUnknownRemovals) {
    TNullOutput out;
    TComponent a, b;
    out.RegisterAudioViewer(&a);
    out.RegisterVideoSource(&a);
    out.RegisterAudioSource(&a);
    EXPECT_THROW(out.UnRegisterAudioViewer(&b), EAssertionFailed);
    EXPECT_THROW(out.UnRegisterVideoSource(&b), EAssertionFailed);
    EXPECT_THROW(out.UnRegisterAudioSource(&b), EAssertionFailed);
    // A refused removal must leave the registry as it was: the viewer added before the failed call
    // is still the single entry.
    EXPECT_EQ(out.AudioViewers(), std::vector<TComponent*>{&a});
    out.UnRegisterAudioViewer(&a);
    out.UnRegisterVideoSource(&a);
    out.UnRegisterAudioSource(&a);
    EXPECT_TRUE(out.AudioViewers().empty() && out.VideoSources().empty() && out.AudioSources().empty());
}

}  // namespace
}  // namespace orbusta
