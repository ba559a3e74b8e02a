// Whole-frame records: framing, coding round trips and the backward scan of a buffer.
#include "streaming/wire/MZkFrameRecord.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "platform/rtl/Streams.h"
#include "platform/vcl/PngImage.h"
#include "streaming/wire/MZkStreamFuncs.h"

namespace orbusta {
namespace {

std::vector<uint8_t> Bytes(TMemoryStream& S) { return {S.Memory(), S.Memory() + S.Size()}; }

// Red rises by 4 per column and green by 4 per row over a fixed blue of 0x40, so pixel (10, 5) is
// 0xFF281440. A shifted, flipped or channel-swapped image would differ, while the smooth slope
// keeps the JPEG loss small.
TZkMBitmap TestFrame(int32_t W, int32_t H) {
    TZkMBitmap f(W, H);
    for (int32_t y = 0; y < H; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(f.ScanLine(y));
        for (int32_t x = 0; x < W; ++x)
            row[x] = 0xFF000000u | (uint32_t(x * 4 & 0xFF) << 16) | (uint32_t(y * 4 & 0xFF) << 8) | 0x40u;
    }
    f.SetModifiedData(true);
    return f;
}

TEST(MZkFrameRecord, FramingOfAThousandByteImage) {
    const auto& c = *ZkFrameCodingOfType(ZK_IMAGE_JPEG);
    std::vector<uint8_t> image(1000, 0xAB);
    TMemoryStream s;
    ZkWriteFrameRecord(s, c, 1234, 40, image.data(), 1000);
    auto b = Bytes(s);
    // A record adds 30 bytes. The marker, the length and two 8-byte values make a head of 3 + 4 +
    // 8 + 8 = 23; the repeated length and the end marker make a tail of 7. The image fills offsets
    // 23 to 1022. The second length lets a reader that starts at the end marker work back to the
    // beginning.
    ASSERT_EQ(b.size(), 1030u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 3), "JGB");
    EXPECT_EQ(ZkReadLE<uint32_t>(&b[3]), 1000u);
    EXPECT_EQ(ZkReadLE<int64_t>(&b[7]), 1234);
    EXPECT_EQ(ZkReadLE<int64_t>(&b[15]), 40);
    EXPECT_EQ(ZkReadLE<uint32_t>(&b[1023]), 1000u);
    EXPECT_EQ(std::string(b.begin() + 1027, b.end()), "JGE");
}

TEST(MZkFrameRecord, CodingTables) {
    struct Row {
        uint8_t type;
        TZkEncodingType enc;
        const char* begin;
        const char* end;
    };
    for (const Row& r : {Row{1, zketJPEG, "JGB", "JGE"}, Row{2, zketHWL, "HWB", "HWE"}, Row{3, zketBMP, "BMB", "BME"},
                         Row{4, zketPNG, "PNB", "PNE"}}) {
        const auto* c = ZkFrameCodingOfType(r.type);
        ASSERT_NE(c, nullptr);
        // Pointers are compared, so both look-ups must hand out the same table entry and not equal
        // copies.
        EXPECT_EQ(c, ZkFrameCodingOfEncoding(r.enc));
        EXPECT_EQ(std::string(c->Begin.begin(), c->Begin.begin() + 3), r.begin);
        EXPECT_EQ(std::string(c->End.begin(), c->End.begin() + 3), r.end);
    }
    // Unknown types give a null pointer, so a caller must check before following it. The change
    // and mixed encodings tried below have no whole-frame record either.
    EXPECT_EQ(ZkFrameCodingOfType(0), nullptr);
    EXPECT_EQ(ZkFrameCodingOfType(5), nullptr);
    EXPECT_EQ(ZkFrameCodingOfEncoding(zketJPEGChange), nullptr);
    EXPECT_EQ(ZkFrameCodingOfEncoding(zketMixFormat), nullptr);
    // These pairs fit (quality - 1) / 10 in whole numbers: 55 gives 54 / 10 = 5, and 10 still
    // gives 0 where 11 gives 1. Quality 100 ends at 9, the highest level of PNG's compression.
    for (auto [q, level] : {std::pair{55, 5}, {90, 8}, {100, 9}, {1, 0}, {10, 0}, {11, 1}})
        EXPECT_EQ(ZkPngCompressionLevel(q), level) << q;
}

// Each coding survives the record and the scan; BMP and PNG exactly, JPEG within its loss.
TEST(MZkFrameRecord, CodingsRoundTripThroughARecord) {
    // The same two codec objects serve the three formats in turn, so state left by one image must
    // not disturb the next.
    TZkImageWrapper jpeg;
    TPngImage png;
    for (uint8_t type : {ZK_IMAGE_JPEG, ZK_IMAGE_BMP, ZK_IMAGE_PNG}) {
        SCOPED_TRACE(int(type));
        TZkMBitmap frame = TestFrame(64, 48);
        TMemoryStream coded;
        ASSERT_TRUE(ZkEncodeFrameImage(coded, frame, type, 90, jpeg, png));
        ASSERT_GT(coded.Size(), 0);
        const auto& c = *ZkFrameCodingOfType(type);
        TMemoryStream s;
        ZkWriteFrameRecord(s, c, 77, 0, coded.Memory(), uint32_t(coded.Size()));
        std::vector<TZkFrameRecordView> seen;
        // The scan returns the offset of the last end marker, here the size minus 3. A view gives
        // the image by its offset in the scanned buffer, so that buffer must stay unchanged while
        // the view is in use.
        const int64_t last = ZkScanFrameRecordsBackward(s.Memory(), s.Size(), c, [&](const TZkFrameRecordView& r) {
            seen.push_back(r);
            return true;
        });
        EXPECT_EQ(last, s.Size() - 3);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].StartTime, 77);
        TMemoryStream image;
        image.WriteBuffer(s.Memory() + seen[0].ImageOffset, seen[0].Length);
        // Writing left the position at the end, so the stream is rewound for the decoder.
        image.SetPosition(0);
        TZkMBitmap out;
        ASSERT_TRUE(ZkDecodeFrameImage(image, seen[0].Length, type, out, jpeg, png));
        ASSERT_EQ(out.Width(), 64);
        ASSERT_EQ(out.Height(), 48);
        const int tolerance = type == ZK_IMAGE_JPEG ? 24 : 0;
        // Steps of 7 and 9 are not multiples of 8, so the samples fall at changing places within
        // JPEG's 8 by 8 blocks.
        for (int32_t y = 0; y < 48; y += 7)
            for (int32_t x = 0; x < 64; x += 9)
                for (int ch = 0; ch < 3; ++ch) {
                    const int a = frame.ScanLine(y)[x * 4 + ch], b = out.ScanLine(y)[x * 4 + ch];
                    ASSERT_LE(std::abs(a - b), tolerance) << x << "," << y << " ch " << ch;
                }
        // JPEG carries no alpha, so decoding has to fill it in; the loop above compares just the
        // three colour channels.
        EXPECT_EQ(out.ScanLine(5)[5 * 4 + 3], 255);
    }
}

// The coded BMP and PNG are files that another reader of the formats accepts.
TEST(MZkFrameRecord, CodedImagesAreReadByImageMagick) {
    if (std::system("command -v identify >/dev/null 2>&1") != 0) GTEST_SKIP() << "identify missing";
    TZkImageWrapper jpeg;
    TPngImage png;
    for (auto [type, ext] : {std::pair{ZK_IMAGE_JPEG, "jpg"}, {ZK_IMAGE_BMP, "bmp"}, {ZK_IMAGE_PNG, "png"}}) {
        // Width and height differ, so a header with the two exchanged would be noticed.
        TZkMBitmap frame = TestFrame(33, 21);
        TMemoryStream coded;
        ASSERT_TRUE(ZkEncodeFrameImage(coded, frame, type, 80, jpeg, png));
        const std::string path = std::string(::testing::TempDir()) + "zk_frame_record." + ext;
        coded.SaveToFile(path);
        const std::string cmd = "identify -format '%w %h' " + path + " 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[64] = {};
        const size_t got = fread(buf, 1, sizeof buf - 1, p);
        pclose(p);
        EXPECT_EQ(std::string(buf, got), "33 21") << ext;
        std::remove(path.c_str());
    }
}

// Two whole records and the first half of a third: both are found, newest first; the last
// end marker is the second record's, so the half record is what stays for the next pass.
TEST(MZkFrameRecord, BackwardScanFindsCompleteRecordsNewestFirst) {
    const auto& c = *ZkFrameCodingOfType(ZK_IMAGE_PNG);
    TMemoryStream s;
    std::vector<uint8_t> img(50, 1);
    ZkWriteFrameRecord(s, c, 1, 0, img.data(), 50);
    ZkWriteFrameRecord(s, c, 2, 40, img.data(), 50);
    const int64_t secondEnd = s.Size();
    TMemoryStream third;
    ZkWriteFrameRecord(third, c, 3, 40, img.data(), 50);
    // Each record is 80 bytes, so these 40 hold the head and 17 image bytes but no end marker. The
    // whole records end at 80 and 160 and the scan returns 157; the bytes from 160 on are the ones
    // to keep until the rest arrives.
    s.WriteBuffer(third.Memory(), 40);
    std::vector<int64_t> times;
    const int64_t last = ZkScanFrameRecordsBackward(s.Memory(), s.Size(), c, [&](const TZkFrameRecordView& r) {
        times.push_back(r.StartTime);
        return true;
    });
    EXPECT_EQ(times, (std::vector<int64_t>{2, 1}));
    EXPECT_EQ(last, secondEnd - 3);
}

// Records whose fields disagree are skipped, and a good record before them is still found.
TEST(MZkFrameRecord, BadRecordsAreSkipped) {
    const auto& c = *ZkFrameCodingOfType(ZK_IMAGE_JPEG);
    std::vector<uint8_t> img(20, 7);
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> spoil;
    };
    // Each entry spoils a record that follows a good one. A tail length of 0xFFFFFFF0 plus the 30
    // framing bytes wraps to 14 in 32 bits, so a bounds check done in that width could let it
    // through.
    const std::vector<Case> cases = {
        {"length 0",
         [](std::vector<uint8_t>& b) {
             // A head and a tail with nothing between them, 30 bytes in total. Both lengths agree
             // on 0, yet the record is refused.
             b = {'J', 'G', 'B', 0, 0, 0, 0};
             b.resize(23, 0);
             b.insert(b.end(), {0, 0, 0, 0, 'J', 'G', 'E'});
         }},
        {"head length differs", [](std::vector<uint8_t>& b) { b[3] = 19; }},
        {"tail claims 4 GiB", [](std::vector<uint8_t>& b) { ZkWriteLE<uint32_t>(&b[b.size() - 7], 0xFFFFFFF0u); }},
        {"wrong begin marker", [](std::vector<uint8_t>& b) { b[0] = 'X'; }},
        {"other coding's begin",
         [](std::vector<uint8_t>& b) {
             // Turns the begin marker into a valid PNG one while the end marker still says JPEG,
             // so the two must be checked as a pair.
             b[0] = 'P';
             b[1] = 'N';
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TMemoryStream good;
        ZkWriteFrameRecord(good, c, 5, 0, img.data(), 20);
        TMemoryStream badRec;
        ZkWriteFrameRecord(badRec, c, 6, 0, img.data(), 20);
        auto bad = Bytes(badRec);
        k.spoil(bad);
        TMemoryStream all;
        all.WriteBuffer(good.Memory(), good.Size());
        all.WriteBuffer(bad.data(), int64_t(bad.size()));
        std::vector<int64_t> times;
        const int64_t last = ZkScanFrameRecordsBackward(all.Memory(), all.Size(), c, [&](const TZkFrameRecordView& r) {
            times.push_back(r.StartTime);
            return true;
        });
        EXPECT_EQ(times, (std::vector<int64_t>{5}));
        // The result is the last end marker in the buffer even when its record was refused: with
        // two records of 50 bytes it is 97. A caller that drops everything up to that marker
        // therefore gets rid of the bad record too.
        EXPECT_EQ(last, all.Size() - 3);
    }
}

TEST(MZkFrameRecord, DamagedImagesDecodeToFalse) {
    TZkImageWrapper jpeg;
    TPngImage png;
    // ZK_IMAGE_HWL has a record coding and 9 has none; both must report false without throwing,
    // like broken data in the other three formats.
    for (uint8_t type : {ZK_IMAGE_JPEG, ZK_IMAGE_BMP, ZK_IMAGE_PNG, ZK_IMAGE_HWL, uint8_t(9)}) {
        TMemoryStream junk;
        const char text[] = "not an image at all, just text";
        junk.WriteBuffer(text, sizeof text);
        junk.SetPosition(0);
        TZkMBitmap out(4, 4);
        EXPECT_FALSE(ZkDecodeFrameImage(junk, junk.Size(), type, out, jpeg, png)) << int(type);
    }
}

}  // namespace
}  // namespace orbusta
