// Data kinds between words, members, sets and names (files and commands swap places between
// the word and the set); the GUID pair a block takes by kind; the content-record helpers.
#include "streaming/wire/MZkMediaTypeFuncs.h"

#include <gtest/gtest.h>

#include "foundation/net/MZkTypeNet.h"
#include "streaming/sender/MZkSenderContent.h"
#include "streaming/wire/MZkStreamFuncs.h"

namespace orbusta {
namespace {

TEST(MediaTypeFuncs, WordsMembersAndSets) {
    // The word and the set disagree on two bits: files are 16 as a word but 8 in the set, commands
    // are 8 as a word but 16 in the set. A plain cast would exchange them, so conversions have to
    // go through these functions.
    struct Case {
        uint16_t Word;
        TZkMediaType Member;
        uint32_t SetBit;
        const char* Name;
    } cases[] = {
        {1, zkmtVideo, 1, "Video"},        {2, zkmtAudio, 2, "Audio"},      {4, zkmtUserData, 4, "UserData"},
        {16, zkmtFileData, 8, "FileData"}, {8, zkmtCmdData, 16, "CmdData"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ConvertToDataType(c.Member), c.Word);
        EXPECT_EQ(ConvertToMediaType(c.Word), c.Member);
        EXPECT_EQ(DataTypeToMediaType(c.Word | 0x1300), c.Member);  // flag bits ignored
        EXPECT_EQ(ConvertToMediaTypes(c.Word | 0x0500).Bits(), c.SetBit);
        EXPECT_EQ(ConvertMediaTypeToStr(c.Member), c.Name);
    }
    // Words that name no single kind.
    for (uint16_t w : {0, 3, 31}) {
        SCOPED_TRACE(w);
        EXPECT_EQ(ConvertToMediaType(w), zkmtVideo);
        EXPECT_TRUE(ConvertToMediaTypes(w).Empty());
        EXPECT_EQ(DataTypeToMediaType(w), zkmtUserData);
    }
    EXPECT_EQ(ConvertToMediaType(0x0101), zkmtVideo);  // the whole word counts here
}

TEST(MediaTypeFuncs, SetsAsTextAndAsOneMember) {
    // The text has a fixed order that follows neither the initialiser nor the set bits: CmdData
    // comes before UserData although its bit is higher. ConvertSetToMediaType returns the member
    // named first in that text, and video for an empty set.
    struct Case {
        TZkMediaTypes Set;
        const char* Text;
        TZkMediaType First;
    } cases[] = {
        {{zkmtVideo, zkmtCmdData, zkmtFileData}, "Video / CmdData / FileData", zkmtVideo},
        {{zkmtUserData, zkmtCmdData}, "CmdData / UserData", zkmtCmdData},
        {{zkmtFileData, zkmtAudio}, "Audio / FileData", zkmtAudio},
        {{zkmtFileData}, "FileData", zkmtFileData},
        {{}, "", zkmtVideo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(ConvertMediaTypesToStr(c.Set), c.Text);
        EXPECT_EQ(ConvertSetToMediaType(c.Set), c.First);
    }
    EXPECT_EQ(AppendMediaTypeName("", "Audio"), "Audio");
    EXPECT_EQ(AppendMediaTypeName("Video", "Audio"), "Video / Audio");
}

TEST(MediaTypeFuncs, GuidPairByKind) {
    auto g = [](uint8_t n) {
        TGUID x{};
        x.D4[7] = n;
        return x;
    };
    const TGUID from = g(1), vTo = g(2), vGr = g(3), uTo = g(4), uGr = g(5), fTo = g(6), fGr = g(7), cTo = g(8);
    const TGUID none{};
    // A GUID is 16 bytes, so 48 stands for three and 32 for two. The flags word goes in as the
    // kind and comes out with the bits for the GUIDs added: commands lack 0x0400 and end as
    // 0x0308. With UseGUID false the word stays as it was and the size is 0.
    struct Case {
        uint16_t Kind;
        bool UseGUID;
        TGUID WantTo, WantGroup;
        uint16_t WantFlags;
        uint8_t WantBytes;
    } cases[] = {
        {1, true, vTo, vGr, 0x0701, 48},  {2, true, vTo, vGr, 0x0702, 48},  // audio shares the video pair
        {4, true, uTo, uGr, 0x0704, 48},  {16, true, fTo, fGr, 0x0710, 48},
        {8, true, cTo, none, 0x0308, 32},  // no command group
        {8, false, cTo, none, 0x0008, 0},  // the pair is still chosen
        {0, true, vTo, vGr, 0x0700, 48},   // no kind: the video pair
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Kind);
        uint16_t flags = c.Kind;
        // Preset to a value that no row expects, so an output left unwritten fails the comparison,
        // also when UseGUID is false.
        TGUID to = g(99), group = g(99);
        EXPECT_EQ(GetGUIDs(flags, c.UseGUID, from, vTo, vGr, uTo, uGr, fTo, fGr, cTo, none, to, group), c.WantBytes);
        EXPECT_EQ(to, c.WantTo);
        EXPECT_EQ(group, c.WantGroup);
        EXPECT_EQ(flags, c.WantFlags);
    }
}

TEST(SenderContentHelpers, FrameCrcCoversTheFilledFields) {
    TMemoryStream s;
    const uint8_t body[] = {'D', 'M', 'I', 'B', 1, 2, 3, 4, 5, 6, 7, 8, 'x', 'y', 'z'};
    s.WriteBuffer(body, sizeof body);
    s.SetPosition(2);
    // The checksum is taken over the bytes 1 to 8 before the CRC and the size replace them at
    // offsets 4 and 8. Checking the stream later therefore needs those 8 bytes put back first.
    const uint32_t want = Crc32(body, sizeof body);  // with the 8 bytes at 4 as they were
    int32_t size = 0;
    EXPECT_EQ(WriteFrameCrc(s, 4, size), want);
    EXPECT_EQ(size, 15);
    EXPECT_EQ(ZkReadLE<uint32_t>(s.Memory() + 4), want);
    EXPECT_EQ(ZkReadLE<int32_t>(s.Memory() + 8), 15);
    EXPECT_EQ(s.Position(), 2);
    EXPECT_EQ(s.Memory()[12], 'x');

    // The two fields take 8 bytes together. Starting at 8 they would run to offset 15, one past
    // the last byte of this 15-byte stream.
    for (int32_t pos : {-1, 8, 100}) {
        SCOPED_TRACE(pos);
        EXPECT_THROW(WriteFrameCrc(s, pos, size), EZkMediaError);
    }
}

TEST(SenderContentHelpers, FragmentFormats) {
    // A change encoding shares the format of its whole form, so the way back cannot tell them
    // apart: zketJPEGChange gives 1, and 1 gives zketJPEG. The unknown formats 5 and 255 come back
    // as BMP.
    struct Case {
        TZkEncodingType Encoding;
        uint8_t Format;
    } cases[] = {
        {zketJPEG, 1},      {zketJPEGChange, 1}, {zketHWL, 2},       {zketHWLChange, 2}, {zketBMP, 3},
        {zketBMPChange, 3}, {zketPNG, 4},        {zketPNGChange, 4}, {zketMixFormat, 0}, {zketMixFormatChange, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Encoding));
        EXPECT_EQ(EncodingToFragmentFormat(c.Encoding), c.Format);
    }
    struct Back {
        uint8_t Format;
        TZkEncodingType Encoding;
    } back[] = {{0, zketMixFormat}, {1, zketJPEG}, {2, zketHWL},  {3, zketBMP},
                {4, zketPNG},       {5, zketBMP},  {255, zketBMP}};
    for (const Back& b : back) {
        SCOPED_TRACE(b.Format);
        EXPECT_EQ(FragmentFormatToEncoding(b.Format), b.Encoding);
    }
}

}  // namespace
}  // namespace orbusta
