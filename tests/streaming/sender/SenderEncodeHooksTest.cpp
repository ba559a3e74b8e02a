// The encode hooks with bad sizes: an audio hook that sets the size beyond its stream or
// negative, or replaces the data; a changed-area hook that does the same to a fragment. The
// records stay well-formed (sizes held to what the stream has) and nothing crashes. Also the
// audio record's own layout for a 100 ms block.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "foundation/media/MZkMediaSource.h"
#include "platform/vcl/Colors.h"
#include "streaming/sender/MZkSender.h"
#include "streaming/sender/MZkSenderSendThread.h"
#include "streaming/wire/MZkStreamFuncs.h"
#include "support/DrainSink.h"
#include "support/MainLoop.h"
#include "support/SenderTestSupport.h"

namespace orbusta {
namespace {

using test::PumpUntil;

using TSource = test::TTestVideoSource;

// Every audio record in Bytes: its size field, with the framing checked.
std::vector<int64_t> AudioRecords(const std::vector<uint8_t>& Bytes, std::string& Error) {
    std::vector<int64_t> sizes;
    for (size_t i = 0; i + 26 <= Bytes.size(); ++i) {
        if (std::memcmp(Bytes.data() + i, "AUB", 3) != 0) continue;
        const uint32_t s = ZkReadLE<uint32_t>(Bytes.data() + i + 3);
        if (i + 26 + s > Bytes.size()) {
            Error = "a record runs past the bytes";
            break;
        }
        if (ZkReadLE<uint32_t>(Bytes.data() + i + 19 + s) != s || std::memcmp(Bytes.data() + i + 23 + s, "AUE", 3) != 0)
            Error = "a record's closing size or marker is wrong";
        sizes.push_back(s);
        i += 25 + s;
    }
    return sizes;
}

struct TAudioHookCase {
    const char* Name;
    int32_t Block;  // bytes handed in
    std::function<void(TMemoryStream*, int32_t&)> Hook;
    int64_t Expected;  // the record's size field
};

class SenderAudioHook : public testing::TestWithParam<TAudioHookCase> {};

TEST_P(SenderAudioHook, RecordSizeIsHeldToTheStream) {
    test::TDrainSink sink;
    auto s = test::MakeLoopbackSender(zkpTCP, sink.Port);
    const TAudioHookCase& c = GetParam();
    if (c.Hook)
        s->OnEncodeAudio = [&](TObject*, TMemoryStream* Stream, int32_t& Size, uint16_t, int64_t&, uint32_t&, int32_t&,
                               TZkBitsPerSample&, int32_t&) { c.Hook(Stream, Size); };
    s->SetActive(true);
    TMemoryStream block;
    std::vector<uint8_t> pcm(size_t(c.Block), 7);
    block.Write(pcm.data(), int64_t(pcm.size()));
    ASSERT_TRUE(s->SendAudioTrack(0, 0, TZkAudioInfo{44100, zkbps16, 2}, block));
    ASSERT_TRUE(PumpUntil([&] { return test::CountInDump(*s, "AUE") == 1; }));
    std::string error;
    const std::vector<int64_t> sizes = AudioRecords(s->DumpBytes(), error);
    EXPECT_TRUE(error.empty()) << error;
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0], c.Expected);
    s->SetActive(false);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SenderAudioHook,
    testing::Values(TAudioHookCase{"NoHook", 17640, nullptr, 17640},
                    TAudioHookCase{"OverTheStream", 500, [](TMemoryStream*, int32_t& N) { N = 100000; }, 500},
                    TAudioHookCase{"Negative", 500, [](TMemoryStream*, int32_t& N) { N = -5; }, 0},
                    TAudioHookCase{"Shorter", 500, [](TMemoryStream*, int32_t& N) { N = 300; }, 300},
                    TAudioHookCase{"Replaced", 17640,
                                   [](TMemoryStream* S, int32_t& N) {
                                       S->Clear();
                                       std::vector<uint8_t> other(500, 9);
                                       S->Write(other.data(), 500);
                                       N = 500;
                                   },
                                   500}),
    [](const testing::TestParamInfo<TAudioHookCase>& I) { return std::string(I.param.Name); });

TEST(SenderAudioRecord, AHundredMillisecondBlockHasItsLayout) {
    test::TDrainSink sink;
    auto s = test::MakeLoopbackSender(zkpTCP, sink.Port);
    uint32_t duration = 0;
    s->OnEncodeAudio = [&](TObject*, TMemoryStream*, int32_t&, uint16_t, int64_t&, uint32_t& D, int32_t&,
                           TZkBitsPerSample&, int32_t&) { duration = D; };
    s->SetActive(true);
    TMemoryStream block;
    std::vector<uint8_t> pcm(17640, 1);
    block.Write(pcm.data(), int64_t(pcm.size()));
    ASSERT_TRUE(s->SendAudioTrack(0, 1234, TZkAudioInfo{44100, zkbps16, 2}, block));
    ASSERT_TRUE(PumpUntil([&] { return test::CountInDump(*s, "AUE") == 1; }));
    EXPECT_EQ(duration, 100u);
    const std::vector<uint8_t> d = s->DumpBytes();
    const std::string text(d.begin(), d.end());
    const size_t at = text.find("AUB");
    ASSERT_NE(at, std::string::npos);
    ASSERT_GE(d.size(), at + 17666);
    EXPECT_EQ(ZkReadLE<uint32_t>(d.data() + at + 3), 17640u);
    EXPECT_EQ(ZkReadLE<int64_t>(d.data() + at + 7), 1234);
    EXPECT_EQ(ZkReadLE<uint32_t>(d.data() + at + 15), 100u);
    EXPECT_EQ(ZkReadLE<uint32_t>(d.data() + at + 17659), 17640u);
    EXPECT_EQ(text.substr(at + 17663, 3), "AUE");
    s->SetActive(false);
}

// A changed-area hook that leaves no image drops that fragment (never a fragment of length 0,
// which would end the receiver's reading of the container); one that claims more than it
// holds is held to the stream.
TEST(SenderChangedAreaHook, BadSizesKeepContainersWellFormed) {
    test::TDrainSink sink;
    auto s = test::MakeLoopbackSender(zkpTCP, sink.Port);
    s->SetEncoding(zketBMPChange);
    int32_t forced = 0;
    s->OnEncodeVideo = [&](TObject*, TMemoryStream*, int32_t& Size, uint16_t, uint8_t) {
        if (forced != 0) Size = forced;
    };
    s->SetActive(true);
    TSource source;
    TZkImageWrapper image;
    auto deliver = [&](int32_t X) {
        TZkMBitmap& f = *image.GetBitmap();
        f.SetSize(64, 48);
        f.FillRect(Rect(0, 0, 64, 48), clGray);
        f.FillRect(Rect(X, 10, X + 12, 22), clRed);
        s->SenderGetImage(&source, &image, TGUID{}, 0);
        PumpUntil([&] {
            TZkSendStreamThread* t = s->GetSendStreamThreadByIndex(ZkDataTypeVideo, 0, false);
            return t == nullptr || !t->HasPendingData();
        });
    };
    forced = -1;  // the full frame has no image: nothing is sent
    deliver(5);
    EXPECT_EQ(test::CountInDump(*s, "DMIB"), 0);
    forced = 1 << 30;  // more than the stream holds
    deliver(6);
    ASSERT_TRUE(PumpUntil([&] { return test::CountInDump(*s, "DMIE") == 1; }));
    forced = 0;
    deliver(8);
    ASSERT_TRUE(PumpUntil([&] { return test::CountInDump(*s, "DMIE") == 2; }));
    const std::vector<uint8_t> d = s->DumpBytes();
    // Each container's length field closes it with "DMIE".
    for (size_t i = 0; i + 12 <= d.size(); ++i) {
        if (std::memcmp(d.data() + i, "DMIB", 4) != 0) continue;
        const uint32_t len = ZkReadLE<uint32_t>(d.data() + i + 8);
        ASSERT_LE(i + len, d.size());
        EXPECT_EQ(std::memcmp(d.data() + i + len - 4, "DMIE", 4), 0);
    }
    s->SetActive(false);
}

}  // namespace
}  // namespace orbusta
