// Shared vocabulary: set bit layout, data-kind wire codes, subranges, records, events, exception.
#include "foundation/base/MZkType.h"

#include <gtest/gtest.h>

#include <string>

namespace orbusta {
namespace {

// Orders that the stored properties and other encodings depend on.
TEST(MZkTypeEnumerations, OrdinalsWhereOrderMatters) {
    // Pins the number behind a member. Adding or moving a member ahead of one listed here shifts
    // its ordinal and fails the row; this matters because the sets below turn ordinals into bits.
    struct Case {
        const char* Name;
        int Ordinal;
        int Expected;
    };
    const Case cases[] = {
        {"zkmtFileData", zkmtFileData, 3},
        {"zkmtCmdData", zkmtCmdData, 4},
        {"zkcesWebCamera", zkcesWebCamera, 2},
        {"zkcesFilePlayer", zkcesFilePlayer, 3},
        {"zk1280_720", zk1280_720, 5},
        {"zk1900_1280", zk1900_1280, 6},
        {"zkcmdMoveHPatrol", zkcmdMoveHPatrol, 9},
        {"zkcmdFocusDist", zkcmdFocusDist, 23},
        {"zkdLeft", zkdLeft, 3},
        {"zkdDown", zkdDown, 6},
        {"zkdDownRight", zkdDownRight, 10},
        {"zksfFloat", zksfFloat, 3},
        {"zksps192000", zksps192000, 6},
        {"zkacAMR", zkacAMR, 16},
        {"zkvcHEVC", zkvcHEVC, 12},
        {"zkavvNone", zkavvNone, 5},
        {"vvmAspect", vvmAspect, 3},
        {"vcmmDrag", vcmmDrag, 2},
        {"zkdtUserData", zkdtUserData, 6},
        {"zketMixFormatChange", zketMixFormatChange, 9},
        {"zkffSpline", zkffSpline, 11},
        {"zkpeUDPMulticast", zkpeUDPMulticast, 3},
    };
    for (const Case& c : cases) EXPECT_EQ(c.Ordinal, c.Expected) << c.Name;
    static_assert(sizeof(TZkCamCommand) == 1 && sizeof(TZkMediaType) == 1);
}

// Member i is stored as the bit 1 << i: audio has ordinal 1 and gives 2, command data has ordinal
// 4 and gives 16, together 18.
TEST(MZkTypeSets, BitIForOrdinalI) {
    TZkMediaTypes s{zkmtAudio, zkmtCmdData};
    EXPECT_EQ(s.Bits(), 2u | 16u);
    EXPECT_TRUE(s.Contains(zkmtAudio));
    EXPECT_FALSE(s.Contains(zkmtVideo));

    s.Include(zkmtVideo).Exclude(zkmtAudio);
    EXPECT_EQ(s, (TZkMediaTypes{zkmtVideo, zkmtCmdData}));
    s.Exclude(zkmtVideo).Exclude(zkmtCmdData);
    EXPECT_TRUE(s.Empty());

    EXPECT_EQ((TZkMAnchors{zkmaLeft, zkmaTop}).Bits(), 3u);
    EXPECT_EQ((TZkProtocolsEx{zkpeTCP, zkpeUDP}).Bits(), 3u);
    EXPECT_EQ((TZkRTSPFlags{zkfFilterSrc}).Bits(), 4u);
    // Five members fill bits 0 to 4, so the full set is 1 + 2 + 4 + 8 + 16 = 31 and fits in one
    // byte of storage.
    EXPECT_EQ(TZkMediaTypes::All().Bits(), 31u);
    EXPECT_EQ(TZkMediaTypes::StorageBytes, 1);
}

TEST(MZkTypeSets, OperatorsAndRawBits) {
    // The two sets share only zkccpAlias, so union, intersection and difference give three
    // different answers.
    const TZkCameraCaptionParts a{zkccpAddress, zkccpAlias};
    const TZkCameraCaptionParts b{zkccpAlias, zkccpTime};
    EXPECT_EQ((a | b), (TZkCameraCaptionParts{zkccpAddress, zkccpAlias, zkccpTime}));
    EXPECT_EQ((a & b), (TZkCameraCaptionParts{zkccpAlias}));
    EXPECT_EQ((a - b), (TZkCameraCaptionParts{zkccpAddress}));
    EXPECT_NE(a, b);
    // ContainsAll asks for every member of its argument: a lacks zkccpTime and therefore does not
    // contain b.
    EXPECT_TRUE((a | b).ContainsAll(a));
    EXPECT_FALSE(a.ContainsAll(b));

    // Bits beyond the last member never enter a set read back from storage.
    EXPECT_EQ(TZkCameraCaptionParts::FromBits(0xFFu).Bits(), 0x0Fu);
    EXPECT_EQ(TZkCameraCaptionParts::FromBits(0x05u), (TZkCameraCaptionParts{zkccpAddress, zkccpDate}));

    // A value outside the enumeration is neither included nor reported as contained.
    TZkMAnchors s;
    // The cast makes a value outside the members; without a range check it would set bit 7.
    s.Include(static_cast<TZkMAnchor>(7));
    EXPECT_TRUE(s.Empty());
    EXPECT_FALSE(TZkMAnchors::All().Contains(static_cast<TZkMAnchor>(4)));
}

TEST(MZkTypeDataKinds, SingleKindsMapBothWays) {
    struct Case {
        TZkMediaType Member;
        uint16_t Wire;
    };
    // File and command swap places between the set order and the wire codes.
    const Case cases[] = {
        {zkmtVideo, 1}, {zkmtAudio, 2}, {zkmtUserData, 4}, {zkmtFileData, 16}, {zkmtCmdData, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Member));
        EXPECT_EQ(ZkMediaTypeToDataType(c.Member), c.Wire);
        // An assertion that ends the test is needed here, since the next line dereferences the
        // optional.
        ASSERT_TRUE(ZkDataTypeToMediaType(c.Wire).has_value());
        EXPECT_EQ(*ZkDataTypeToMediaType(c.Wire), c.Member);
    }
    EXPECT_EQ(ZkDataTypeVideo, 1);
    EXPECT_EQ(ZkDataTypeCommand, 8);
    EXPECT_EQ(ZkDataTypeFile, 16);
}

TEST(MZkTypeDataKinds, CodesThatNameNoSingleKindAreRejected) {
    // 3 and 24 carry two kind bits, 32 lies above the kinds, and 0x1001 is video with a higher bit
    // added. Turning one code into one kind compares the whole number, unlike the set conversion
    // further down, which ignores the flag bits.
    for (uint16_t code : {0, 3, 24, 32, 0x1001, 0xFFFF}) EXPECT_FALSE(ZkDataTypeToMediaType(code).has_value()) << code;
}

// The same set has two encodings: 1 + 16 = 17 as set bits and 1 + 8 = 9 on the wire. Sending
// Bits() directly would announce file data, since 16 is the file code there.
TEST(MZkTypeDataKinds, VideoAndCommandSetMeetsTheWire) {
    const TZkMediaTypes sent{zkmtVideo, zkmtCmdData};
    EXPECT_EQ(sent.Bits(), 1u | 16u);
    EXPECT_EQ(ZkMediaTypesToDataTypes(sent), 1u | 8u);
    EXPECT_EQ(ZkDataTypesToMediaTypes(1 | 8), sent);
}

TEST(MZkTypeDataKinds, EverySetRoundTripsAndFlagBitsAreIgnored) {
    // Runs through all 32 subsets, from 0 to kAllBits (31); the upper bound is itself a set, hence
    // <=.
    for (uint32_t bits = 0; bits <= TZkMediaTypes::kAllBits; ++bits) {
        const TZkMediaTypes s = TZkMediaTypes::FromBits(bits);
        const uint16_t wire = ZkMediaTypesToDataTypes(s);
        EXPECT_EQ(ZkDataTypesToMediaTypes(wire), s) << bits;
        // Header flags (compression, GUID presence) sit above the kind bits.
        EXPECT_EQ(ZkDataTypesToMediaTypes(wire | 0x1F00), s) << bits;
    }
    EXPECT_EQ(ZkMediaTypesToDataTypes(TZkMediaTypes::All()), ZkDataTypeAllKinds);
}

// The patrol values count as movement but not as direction, and the diagonals drop out of both
// predicates ending in 4. zkdLeft (3) and zkdDown (6) satisfy all four, zkdHome satisfies none,
// and 11 is one past zkdDownRight (10), so it tests the upper end.
TEST(MZkTypeSubranges, BoundsOfTheMovementSubranges) {
    struct Case {
        TZkCamMovementEx M;
        bool Movement, Movement4, Direction, Direction4;
    };
    const Case cases[] = {
        {zkdHome, false, false, false, false},    {zkdHPatrol, true, true, false, false},
        {zkdVPatrol, true, true, false, false},   {zkdLeft, true, true, true, true},
        {zkdDown, true, true, true, true},        {zkdUpLeft, true, false, true, false},
        {zkdDownRight, true, false, true, false}, {static_cast<TZkCamMovementEx>(11), false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.M));
        EXPECT_EQ(ZkIsCamMovement(c.M), c.Movement);
        EXPECT_EQ(ZkIsCamMovement4(c.M), c.Movement4);
        EXPECT_EQ(ZkIsDirection(c.M), c.Direction);
        EXPECT_EQ(ZkIsDirection4(c.M), c.Direction4);
    }
}

TEST(MZkTypeRecords, VideoModeStartsEmptyAndCopiesByValue) {
    TZkCamVideoMode mode;
    EXPECT_EQ(mode.Width, 0);
    EXPECT_EQ(mode.subtype.D1, 0u);
    EXPECT_TRUE(mode.VideoFormat.empty());

    mode.Width = 640;
    mode.Height = 480;
    mode.ColorDepth = 24;
    mode.ColorModel = zkcmRGB;
    mode.VideoFormat = "MJPG";
    mode.subtype.D1 = 0x47504A4D;
    // The copy is made before the format changes, so it must hold its own string and keep the old
    // text.
    TZkCamVideoMode copy = mode;
    mode.VideoFormat = "YUY2";
    EXPECT_EQ(copy.VideoFormat, "MJPG");
    EXPECT_EQ(copy.subtype.D1, 0x47504A4Du);
    EXPECT_EQ(copy.ColorModel, zkcmRGB);
    static_assert(sizeof(TGUID) == 16);
}

// Parameters passed by reference let the handler answer the caller.
TEST(MZkTypeEvents, HandlersAnswerThroughReferenceParameters) {
    // The handler writes its verdict into critical, which the caller owns and sets beforehand; a
    // handler that leaves it alone keeps the caller's value.
    TZkCamErrorEvent onError = [](TObject*, TZkCamErrorSource source, int32_t code, const std::string& text,
                                  bool& critical) { critical = source == zkcesFFmpeg && code == 2001 && text == "x"; };
    bool critical = false;
    onError(nullptr, zkcesFFmpeg, 2001, "x", critical);
    EXPECT_TRUE(critical);

    TZkOnLoginEvent onLogin = [](TObject*, const std::string& realm, std::string& user, std::string& password,
                                 bool& proceed) {
        user = "admin@" + realm;
        password = "pw";
        proceed = true;
    };
    // The strings start empty and proceed starts false, so the values checked below can only come
    // from the handler, which builds admin@cam from the realm it was given.
    std::string user, password;
    bool proceed = false;
    onLogin(nullptr, "cam", user, password, proceed);
    EXPECT_EQ(user, "admin@cam");
    EXPECT_EQ(password, "pw");
    EXPECT_TRUE(proceed);

    TZkGetMediaStreamIndexEvent onIndex = [](TObject*, int32_t count, int32_t& index) { index = count - 1; };
    int32_t index = 0;
    onIndex(nullptr, 3, index);
    EXPECT_EQ(index, 2);
}

TEST(MZkTypeErrors, MediaErrorCarriesItsTextAsALibraryException) {
    // Caught as the library's base class, rethrown to show it is also a runtime_error.
    EXPECT_THROW(
        {
            try {
                throw EZkMediaError(mzkmsgErrorUnknownDataType.Text);
            } catch (const Exception& e) {
                EXPECT_STREQ(e.what(), "Unknown data type");
                // A bare throw passes on the original EZkMediaError, not a copy cut down to
                // Exception, so the outer check sees its full type.
                throw;
            }
        },
        std::runtime_error);
}

}  // namespace
}  // namespace orbusta
