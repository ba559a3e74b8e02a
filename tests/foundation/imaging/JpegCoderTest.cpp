// The JPEG coder facade and the libjpeg binding, checked against the JPEG tools (cjpeg, djpeg,
// rdjpgcom) and FFmpeg's Motion-JPEG encoder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "JpegTestSupport.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "foundation/imaging/MZk_libJPEG.h"
#include "foundation/imaging/MZk_libJPEG_IO.h"
#include "platform/rtl/Streams.h"
#include "platform/vcl/Graphics.h"

namespace orbusta {
namespace {

using namespace jpegtest;

// The two coders that exist on Linux; each runs the same cases.
const TZkCoderType kCoders[] = {zkctLibJpeg, zkctStandart};

std::string CoderName(TZkCoderType Coder) { return Coder == zkctLibJpeg ? "libjpeg" : "class library"; }

// Each test gets its own fixture object, and with it a fresh scratch directory, so file names need
// to be unique only within one test.
class JpegCoderTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests below use the
    // libjpeg entry points without checking for them again.
    void SetUp() override { ASSERT_TRUE(TZkImageWrapper::IsLibJpegAvailable()) << "libjpeg.so.62 did not load"; }

    // A cjpeg-made JPEG of the test image; Options are cjpeg's.
    std::vector<uint8_t> Cjpeg(const TRgbImage& Image, const std::string& Options, const std::string& Name) {
        // Name picks both scratch files. Calling this twice with the same Name in one test
        // overwrites the earlier pair.
        const std::string Ppm = Dir.File(Name + ".ppm"), Jpg = Dir.File(Name + ".jpg");
        WritePpm(Ppm, Image);
        // EXPECT is used because the ASSERT macros need a function that returns void. A failed
        // tool run is recorded and the helper still goes on to read the file.
        EXPECT_EQ(RunTool("cjpeg " + Options + " -outfile '" + Jpg + "' '" + Ppm + "'"), 0);
        return ReadBytes(Jpg);
    }

    TRgbImage Djpeg(const std::vector<uint8_t>& Jpeg, const std::string& Options, const std::string& Name) {
        // The JPEG stays in the scratch directory after the call, and
        // EncodedFramesReadBackWithDjpeg relies on that to run a second tool on it.
        const std::string Jpg = Dir.File(Name + ".jpg"), Pnm = Dir.File(Name + ".pnm");
        WriteBytes(Jpg, Jpeg);
        EXPECT_EQ(RunTool("djpeg " + Options + " -outfile '" + Pnm + "' '" + Jpg + "'"), 0);
        return ReadPnm(Pnm);
    }

    // Encodes the image through the facade's own frame.
    std::vector<uint8_t> EncodeFrame(TZkCoderType Coder, const TRgbImage& Image, int32_t Quality) {
        TZkImageWrapper Wrapper;
        Wrapper.SetCoderType(Coder);
        // The null source bitmap in the save below selects the wrapper's own frame, so the picture
        // has to be put there first.
        FillFrame(*Wrapper.GetBitmap(), Image);
        TMemoryStream Out;
        EXPECT_TRUE(Wrapper.SaveToStream(Out, nullptr, Quality)) << CoderName(Coder);
        return BytesOf(Out);
    }

    // Decodes through the facade's own frame; an empty image when the decode failed.
    TRgbImage DecodeFrame(TZkCoderType Coder, const std::vector<uint8_t>& Jpeg) {
        TZkImageWrapper Wrapper;
        Wrapper.SetCoderType(Coder);
        TMemoryStream In;
        SetBytes(In, Jpeg);
        // Size 0 means the rest of the stream, and the null target sends the result to the
        // wrapper's own frame. Callers tell a failed decode by the missing width.
        if (!Wrapper.LoadFromStream(In, 0, nullptr)) return {};
        return FrameToRgb(*Wrapper.GetBitmap());
    }

    TScratchDir Dir;
};

// ---------------------------------------------------------------------------------------------
// Coder choice

TEST_F(JpegCoderTest, CoderChoiceFollowsWhatIsLoaded) {
    // These two checks are the ground for the fallback rows below, which would not hold on a
    // machine where either library is found.
    EXPECT_FALSE(TZkImageWrapper::IsIntelJpegAvailable());
    EXPECT_FALSE(TZkImageWrapper::IsImgDecmpAvailable());
    // The request and the coder in use are kept apart. Asking for zkctIntelJpeg, for example,
    // leaves CoderType() at zkctIntelJpeg while both current-coder queries answer zkctStandart.
    const struct {
        TZkCoderType Asked, Used;
    } Cases[] = {
        {zkctAuto, zkctLibJpeg},       {zkctLibJpeg, zkctLibJpeg},   {zkctStandart, zkctStandart},
        {zkctIntelJpeg, zkctStandart}, {zkctImgDecmp, zkctStandart},
    };
    // One wrapper goes through the cases in turn, so each row also shows that a new choice
    // replaces the one before it.
    TZkImageWrapper Wrapper;
    EXPECT_EQ(Wrapper.CurCoderTypeL(), zkctLibJpeg);  // the constructor chose as for zkctAuto
    for (const auto& Case : Cases) {
        Wrapper.SetCoderType(Case.Asked);
        EXPECT_EQ(Wrapper.CoderType(), Case.Asked);
        EXPECT_EQ(Wrapper.CurCoderTypeL(), Case.Used) << int(Case.Asked);
        EXPECT_EQ(Wrapper.CurCoderTypeS(), Case.Used) << int(Case.Asked);
    }
}

// ---------------------------------------------------------------------------------------------
// Decoding and encoding against the JPEG tools

TEST_F(JpegCoderTest, DecodesCjpegFilesLikeDjpeg) {
    // 203 is 25 * 8 + 3 and 117 is 14 * 8 + 5, so the last block column and row are only partly
    // covered by the picture and the decoders must crop them.
    const TRgbImage Image = MakeTestImage(203, 117);  // sizes that are no multiple of a block
    // The rows cover halved and full chroma resolution, a single component, several scans, and a
    // restart marker after each row of coding units.
    const struct {
        const char* Name;
        const char* CjpegOptions;
    } Inputs[] = {
        {"420", "-quality 90"},
        {"444", "-quality 85 -sample 1x1"},
        {"grey", "-quality 90 -grayscale"},
        {"progressive", "-quality 80 -progressive"},
        {"restart", "-quality 75 -restart 1"},
    };
    for (const auto& Input : Inputs) {
        const std::vector<uint8_t> Jpeg = Cjpeg(Image, Input.CjpegOptions, Input.Name);
        for (TZkCoderType Coder : kCoders) {
            // The facade's libjpeg coder uses the fast DCT without fancy upsampling; the class
            // library's image uses the library's defaults. djpeg is told the same.
            const std::string DjpegOptions = Coder == zkctLibJpeg ? "-dct fast -nosmooth" : "";
            // The suffix keeps Djpeg from writing over the file that Cjpeg made under the plain
            // name. The reference is made anew for each coder because the options differ.
            const TRgbImage Reference = Djpeg(Jpeg, DjpegOptions, std::string(Input.Name) + "-ref");
            const TRgbImage Decoded = DecodeFrame(Coder, Jpeg);
            // The size is asserted first, since a pixel comparison means nothing for a failed or
            // wrongly sized decode.
            ASSERT_EQ(Decoded.Width, Image.Width) << Input.Name << " " << CoderName(Coder);
            ASSERT_EQ(Decoded.Height, Image.Height);
            // The limit is on the worst channel, not the mean, so a single misplaced row or column
            // is enough to fail. Two steps leave room for rounding.
            EXPECT_LE(MaxChannelDifference(Decoded, Reference), 2) << Input.Name << " " << CoderName(Coder);
        }
    }
}

TEST_F(JpegCoderTest, EncodedFramesReadBackWithDjpeg) {
    const TRgbImage Image = MakeTestImage(320, 240);
    for (TZkCoderType Coder : kCoders) {
        const std::vector<uint8_t> Jpeg = EncodeFrame(Coder, Image, 95);
        // Guards the two index reads that follow. They expect FF D8, the marker that starts a
        // JPEG.
        ASSERT_GT(Jpeg.size(), 4u);
        EXPECT_EQ(Jpeg[0], 0xFF);
        EXPECT_EQ(Jpeg[1], 0xD8);
        const TRgbImage Read = Djpeg(Jpeg, "", "encoded");
        ASSERT_EQ(Read.Width, Image.Width) << CoderName(Coder);
        ASSERT_EQ(Read.Height, Image.Height);
        // The reference here is the picture before compression, so single channels may be far off
        // at sharp edges and only the mean is limited.
        EXPECT_LT(MeanChannelDifference(Read, Image), kLossyMeanTolerance) << CoderName(Coder);
        // The facade writes no comment of its own.
        EXPECT_EQ(RunOutput("rdjpgcom '" + Dir.File("encoded.jpg") + "'"), "") << CoderName(Coder);
    }
}

// Encodes a caller's bitmap rather than the own frame, and decodes into a caller's frame.
TEST_F(JpegCoderTest, CodesCallerBitmapsAndFrames) {
    const TRgbImage Image = MakeTestImage(64, 48);
    TZkMBitmap Source;
    FillFrame(Source, Image);
    for (TZkCoderType Coder : kCoders) {
        // A new wrapper for each coder is what makes the two checks for an empty own frame
        // meaningful, because the file round trip at the end of the loop fills that frame.
        TZkImageWrapper Wrapper;
        Wrapper.SetCoderType(Coder);
        TMemoryStream Out;
        ASSERT_TRUE(Wrapper.SaveToStream(Out, Source.GetBitmap(), 90));
        EXPECT_TRUE(Wrapper.GetBitmap()->IsEmpty()) << "the own frame is not the source";
        // Saving leaves the position behind the written bytes. Without the rewind, size 0 would
        // hand the decoder nothing.
        Out.SetPosition(0);
        // The target starts at 5 by 5, so the decode must also resize a frame that already has
        // another size.
        TZkMBitmap Target(5, 5);
        ASSERT_TRUE(Wrapper.LoadFromStream(Out, 0, &Target));
        EXPECT_TRUE(Wrapper.GetBitmap()->IsEmpty()) << "the own frame is not the target";
        EXPECT_LT(MeanChannelDifference(FrameToRgb(Target), Image), kLossyMeanTolerance) << CoderName(Coder);
        EXPECT_EQ(Target.Data()[0] >> 24, 0xFFu) << "decoded pixels are opaque";

        // The coder's number goes into the name, so the second coder cannot pass by reading the
        // file the first one wrote.
        const std::string File = Dir.File("file-" + std::to_string(Coder) + ".jpg");
        ASSERT_TRUE(Wrapper.SaveToFile(File, Source.GetBitmap(), 90));
        // With no target given, the picture lands in the own frame, which was empty up to here.
        ASSERT_TRUE(Wrapper.LoadFromFile(File));
        EXPECT_LT(MeanChannelDifference(FrameToRgb(*Wrapper.GetBitmap()), Image), kLossyMeanTolerance)
            << CoderName(Coder);
    }
}

// The first two entries of the luminance quantisation table are libjpeg's base values 16 and
// 11 scaled by the quality (the library's scaling, baseline-limited).
TEST_F(JpegCoderTest, QualityScalesTheQuantisationTables) {
    const TRgbImage Image = MakeTestImage(64, 64);
    // Quality 10 gives scale 500, so 16 becomes (8000 + 50) / 100 = 80. Quality 95 gives scale 10,
    // so 16 becomes 2 and 11 becomes 1. At quality 100 the scale is 0 and the lower clamp lifts
    // both entries to 1, as a zero divisor is not allowed.
    auto Scaled = [](int Base, int Quality) {
        const int Scale = Quality < 50 ? 5000 / Quality : 200 - 2 * Quality;
        return std::clamp((Base * Scale + 50) / 100, 1, 255);
    };
    for (TZkCoderType Coder : kCoders) {
        // Starts again at 0 for each coder, as file sizes are compared only between qualities of
        // the same coder.
        size_t LastSize = 0;
        for (int Quality : {10, 50, 75, 95, 100}) {
            const std::vector<uint8_t> Jpeg = EncodeFrame(Coder, Image, Quality);
            const TSegment* Dqt = nullptr;
            // Dqt points into this vector, so it must be a named variable that lives until the
            // last check. Looping over the temporary directly would leave the pointer dangling.
            const std::vector<TSegment> Segments = HeaderSegments(Jpeg);
            for (const TSegment& S : Segments)
                if (S.Marker == 0xDB) {
                    Dqt = &S;
                    break;
                }
            ASSERT_NE(Dqt, nullptr);
            // From the segment's offset, two bytes are the marker and two the length. Byte 4
            // carries the table number in its low half, and the entries start at byte 5 in zigzag
            // order.
            ASSERT_EQ(Jpeg[Dqt->Offset + 4] & 0x0F, 0) << "table 0 comes first";
            EXPECT_EQ(Jpeg[Dqt->Offset + 5], Scaled(16, Quality)) << CoderName(Coder) << " q" << Quality;
            EXPECT_EQ(Jpeg[Dqt->Offset + 6], Scaled(11, Quality)) << CoderName(Coder) << " q" << Quality;
            // The comparison is strict, so the qualities in the list must stay in rising order.
            EXPECT_GT(Jpeg.size(), LastSize) << "higher quality, larger file";
            LastSize = Jpeg.size();
        }
    }
}

TEST_F(JpegCoderTest, CommentSegmentIsWrittenAfterTheHeaders) {
    TZkMBitmap Frame;
    FillFrame(Frame, MakeTestImage(32, 16));
    const std::string File = Dir.File("comment.jpg");
    ASSERT_TRUE(WriteJpeg(*Frame.GetBitmap(), File, 80, "Orbusta camera 7"));
    // rdjpgcom ends the comment with a line break of its own; it is not part of the stored text.
    EXPECT_EQ(RunOutput("rdjpgcom '" + File + "'"), "Orbusta camera 7\n");
    const std::vector<uint8_t> Jpeg = ReadBytes(File);
    const std::vector<TSegment> Segments = HeaderSegments(Jpeg);
    int ComCount = 0;
    // Each comparison adds 0 or 1. Counting the FE segments shows that the text was stored once
    // and not split or repeated.
    for (const TSegment& S : Segments) ComCount += S.Marker == 0xFE;
    EXPECT_EQ(ComCount, 1);
}

// ---------------------------------------------------------------------------------------------
// Motion-JPEG frames without Huffman tables

class JpegAvi1Test : public JpegCoderTest {
protected:
    void SetUp() override {
        // The base set-up has to run first, since these tests drive the libjpeg coder as well.
        JpegCoderTest::SetUp();
        const std::string File = Dir.File("mjpeg.jpg");
        // The option for default Huffman tables matters: the scan must be coded with the standard
        // tables, or putting those back after removing the DHT segment would decode to a different
        // picture.
        ASSERT_EQ(RunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=1 -frames:v 1 -c:v mjpeg "
                          "-huffman default -f mjpeg '" +
                          File + "'"),
                  0);
        Original = ReadBytes(File);
        ASSERT_GT(Original.size(), 100u);
        // An AVI1 frame: the APP0 identifier AVI1 instead of JFIF, and no DHT segment.
        std::vector<uint8_t> Avi1 = WithoutSegments(Original, 0xE0);
        // The length field 00 10 counts itself and the 14 bytes after it, 16 in all; with the two
        // marker bytes the segment is 18 bytes long.
        const uint8_t App0[18] = {0xFF, 0xE0, 0x00, 0x10, 'A', 'V', 'I', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        // Offset 2 is right behind the start marker, which puts the four identifier letters at
        // offsets 6 to 9 of the frame.
        Avi1.insert(Avi1.begin() + 2, App0, App0 + sizeof App0);
        WithTables = Avi1;
        // The scan bytes are the same in the three variants, so any difference in the decoded
        // pixels comes from the headers.
        WithoutTables = WithoutSegments(Avi1, 0xC4);
        // Shows that there really was a DHT segment to remove. Without it the two variants would
        // be equal and the later tests would prove nothing.
        ASSERT_LT(WithoutTables.size(), WithTables.size());
    }

    // Original is the encoder's output, WithTables has the AVI1 header and its DHT, and
    // WithoutTables has the AVI1 header alone.
    std::vector<uint8_t> Original, WithTables, WithoutTables;
};

TEST_F(JpegAvi1Test, RecognisesAvi1FramesAndKeepsThePosition) {
    TMemoryStream Stream;
    SetBytes(Stream, WithoutTables);
    EXPECT_TRUE(IsAvi1Jpeg(Stream));
    EXPECT_EQ(Stream.Position(), 0);
    // The check looks at the current position, not at the start of the stream, and puts the
    // position back for a negative answer too.
    Stream.SetPosition(3);
    EXPECT_FALSE(IsAvi1Jpeg(Stream));
    EXPECT_EQ(Stream.Position(), 3);

    SetBytes(Stream, Original);  // JFIF
    EXPECT_FALSE(IsAvi1Jpeg(Stream));
    EXPECT_EQ(Stream.Position(), 0);

    // Ten bytes that start like an AVI1 frame are too few.
    SetBytes(Stream, std::vector<uint8_t>(WithoutTables.begin(), WithoutTables.begin() + 10));
    // The identifier ends at offset 9, so these ten bytes already contain it in full. The limit is
    // one byte more, as the next case shows.
    EXPECT_FALSE(IsAvi1Jpeg(Stream));
    SetBytes(Stream, std::vector<uint8_t>(WithoutTables.begin(), WithoutTables.begin() + 11));
    EXPECT_TRUE(IsAvi1Jpeg(Stream));
}

TEST_F(JpegAvi1Test, DefaultTablesGoRightBeforeTheFrameHeader) {
    TMemoryStream Frame;
    SetBytes(Frame, WithoutTables);
    // The stream is changed in place, and the result tells whether anything was inserted.
    ASSERT_TRUE(InsertDefaultHuffmanSegment(Frame));
    // Zero can stand for not found because offset 0 belongs to the start marker, never to a frame
    // header.
    size_t Sof = 0;
    for (const TSegment& S : HeaderSegments(WithoutTables))
        if (S.Marker == 0xC0) Sof = S.Offset;
    ASSERT_GT(Sof, 0u);
    std::vector<uint8_t> Expected = WithoutTables;
    // The segment's offset is that of its FF byte, so the tables end up directly in front of the
    // whole SOF0 segment and the rest of the frame moves back unchanged.
    Expected.insert(Expected.begin() + long(Sof), DefaultHuffmanSegment.begin(), DefaultHuffmanSegment.end());
    EXPECT_EQ(BytesOf(Frame), Expected);

    // A frame that brings its own tables is left alone.
    SetBytes(Frame, WithTables);
    EXPECT_FALSE(InsertDefaultHuffmanSegment(Frame));
    EXPECT_EQ(BytesOf(Frame), WithTables);
}

// The constant holds the same four tables that libjpeg writes by default, in the order DC
// luminance, DC chrominance, AC luminance, AC chrominance.
TEST_F(JpegAvi1Test, DefaultSegmentHoldsTheStandardTables) {
    using TTables = std::map<uint8_t, std::vector<uint8_t>>;
    // A DHT body is a row of tables, each with one class and number byte, 16 counts of codes per
    // length, and then as many symbols as the counts add up to. The same parser therefore handles
    // one segment with four tables and four segments with one each.
    auto ParseDht = [](const uint8_t* Body, size_t Length, TTables& Tables, std::vector<uint8_t>& Order) {
        size_t At = 0;
        while (At + 17 <= Length) {
            const uint8_t ClassId = Body[At];
            size_t Count = 0;
            for (int I = 1; I <= 16; ++I) Count += Body[At + I];
            // Checked before the copy below, which would otherwise read past the body when the
            // counts are wrong. The assertion leaves only the lambda.
            ASSERT_LE(At + 17 + Count, Length);
            // The copy starts at the counts and leaves out the class and number byte, which serves
            // as the key instead.
            Tables[ClassId] = std::vector<uint8_t>(Body + At + 1, Body + At + 17 + Count);
            Order.push_back(ClassId);
            At += 17 + Count;
        }
        // Catches leftover bytes too few to form another table, which the loop condition passes
        // over.
        EXPECT_EQ(At, Length);
    };
    ASSERT_EQ(DefaultHuffmanSegment[0], 0xFF);
    ASSERT_EQ(DefaultHuffmanSegment[1], 0xC4);
    // The length field counts its own two bytes, so 416 remain for the tables: two DC tables of 17
    // + 12 bytes and two AC tables of 17 + 162 give 58 + 358.
    ASSERT_EQ((DefaultHuffmanSegment[2] << 8 | DefaultHuffmanSegment[3]), 418);
    TTables Ours, Libjpeg;
    std::vector<uint8_t> OurOrder, Ignored;
    ParseDht(DefaultHuffmanSegment.data() + 4, 416, Ours, OurOrder);
    EXPECT_EQ(OurOrder, (std::vector<uint8_t>{0x00, 0x01, 0x10, 0x11}));

    const std::vector<uint8_t> Jpeg = Cjpeg(MakeTestImage(16, 16), "-quality 75", "tables");
    // The segment's Length includes the marker and the length field, hence the 4 taken off. Tables
    // from several segments collect in one map, and their order is dropped because only the
    // contents are compared.
    for (const TSegment& S : HeaderSegments(Jpeg))
        if (S.Marker == 0xC4) ParseDht(Jpeg.data() + S.Offset + 4, S.Length - 4, Libjpeg, Ignored);
    EXPECT_EQ(Ours, Libjpeg);
}

TEST_F(JpegAvi1Test, FramesWithAndWithoutTablesDecodeAlike) {
    for (TZkCoderType Coder : kCoders) {
        // The reference comes from the same coder as the frames it is compared with. That allows a
        // tolerance of 0, which would be too strict between two coders.
        const TRgbImage Reference = DecodeFrame(Coder, Original);
        ASSERT_EQ(Reference.Width, 176) << CoderName(Coder);
        // Pointers keep the list from copying the two frames.
        for (const std::vector<uint8_t>* Input : {&WithTables, &WithoutTables}) {
            const TRgbImage Decoded = DecodeFrame(Coder, *Input);
            EXPECT_EQ(MaxChannelDifference(Decoded, Reference), 0) << CoderName(Coder);
        }
    }
    // The routine the web camera calls, straight.
    TMemoryStream Stream;
    SetBytes(Stream, WithoutTables);
    TZkMBitmap Frame;
    VclLoadImgFromStream(Stream, Frame);
    // The reference uses the class library's coder, the one whose pixels this routine must match
    // exactly.
    EXPECT_EQ(MaxChannelDifference(FrameToRgb(Frame), DecodeFrame(zkctStandart, Original)), 0);
}

// ---------------------------------------------------------------------------------------------
// Streams: Size bytes exactly, and the managers' block sizes

TEST_F(JpegCoderTest, DecodesOneImageOutOfALongerStream) {
    // The two images differ in both dimensions, so the size checks below tell which one was
    // decoded.
    const std::vector<uint8_t> A = Cjpeg(MakeTestImage(40, 30), "-quality 90", "a");
    const std::vector<uint8_t> B = Cjpeg(MakeTestImage(24, 56), "-quality 60", "b");
    std::vector<uint8_t> All = A;
    All.insert(All.end(), B.begin(), B.end());
    All.insert(All.end(), 100, 0x5A);  // whatever follows the images
    for (TZkCoderType Coder : kCoders) {
        TZkImageWrapper Wrapper;
        Wrapper.SetCoderType(Coder);
        TMemoryStream Stream;
        SetBytes(Stream, All);
        ASSERT_TRUE(Wrapper.LoadFromStream(Stream, int32_t(A.size()))) << CoderName(Coder);
        EXPECT_EQ(Wrapper.GetBitmap()->Width(), 40);
        // The position must be at the end of the window even if the decoder fetched its input in
        // larger blocks. The next load starts from here, and any byte too many would spoil it.
        EXPECT_EQ(Stream.Position(), int64_t(A.size())) << CoderName(Coder);
        ASSERT_TRUE(Wrapper.LoadFromStream(Stream, int32_t(B.size()))) << CoderName(Coder);
        EXPECT_EQ(Wrapper.GetBitmap()->Width(), 24);
        EXPECT_EQ(Wrapper.GetBitmap()->Height(), 56);
        EXPECT_EQ(Stream.Position(), int64_t(A.size() + B.size())) << CoderName(Coder);
        // Size 0 takes the rest: here not a JPEG, so the decode fails and the position moves on.
        EXPECT_FALSE(Wrapper.LoadFromStream(Stream, 0));
        EXPECT_EQ(Stream.Position(), Stream.Size());
    }
}

// Records the size of every write.
class TCountingStream : public TMemoryStream {
public:
    int64_t Write(const void* Buffer, int64_t Count) override {
        // The recorded number is what the writer asked for, taken before the base class stores the
        // bytes.
        Writes.push_back(Count);
        return TMemoryStream::Write(Buffer, Count);
    }
    std::vector<int64_t> Writes;
};

TEST_F(JpegCoderTest, DestinationWritesWholeBlocksAndTheRestOnce) {
    TZkMBitmap Frame;
    FillFrame(Frame, MakeTestImage(300, 200));
    TCountingStream Plain;
    ASSERT_TRUE(WriteJpegStream(*Frame.GetBitmap(), Plain, 90, ""));
    // With a single write the loop below would check nothing, so the picture must be large enough
    // to fill at least one block.
    ASSERT_GE(Plain.Writes.size(), 2u);
    for (size_t I = 0; I + 1 < Plain.Writes.size(); ++I) EXPECT_EQ(Plain.Writes[I], 4096);
    // This needs a plain file that is not a whole number of blocks, since a full last block would
    // set 4096 against a remainder of 0.
    EXPECT_EQ(Plain.Writes.back(), Plain.Size() % 4096);

    // A comment that makes the file a whole number of blocks: no partial write at the end.
    const int64_t Blocks = Plain.Size() / 4096 + 1;
    // The 4 is the comment segment's marker and length field. A plain file of 10000 bytes, for
    // example, gives Blocks = 3 and a text of 12288 - 10000 - 4 = 2284 characters.
    const std::string Comment(size_t(Blocks * 4096 - Plain.Size() - 4), 'c');
    TCountingStream Exact;
    ASSERT_TRUE(WriteJpegStream(*Frame.GetBitmap(), Exact, 90, Comment));
    ASSERT_EQ(Exact.Size(), Blocks * 4096);
    // Comparing the whole list also rules out an empty write at the end.
    EXPECT_EQ(Exact.Writes, std::vector<int64_t>(size_t(Blocks), 4096));
    const std::vector<uint8_t> Bytes = BytesOf(Exact);
    // The end marker FF D9 shows that the last block was really flushed, which the sizes alone
    // would not prove.
    EXPECT_EQ(Bytes[Bytes.size() - 2], 0xFF);
    EXPECT_EQ(Bytes.back(), 0xD9);
}

// A 60000-byte comment is skipped over many source blocks.
TEST_F(JpegCoderTest, SourceSkipsSegmentsLongerThanABlock) {
    TZkMBitmap Frame;
    FillFrame(Frame, MakeTestImage(48, 32));
    TMemoryStream Short, Long;
    ASSERT_TRUE(WriteJpegStream(*Frame.GetBitmap(), Short, 90, ""));
    // A segment's length field has 16 bits, so 60000 characters still fit in one segment while
    // covering more than 14 blocks of 4096 bytes.
    ASSERT_TRUE(WriteJpegStream(*Frame.GetBitmap(), Long, 90, std::string(60000, 'x')));
    TBitmap A, B;
    Short.SetPosition(0);
    Long.SetPosition(0);
    ASSERT_TRUE(ReadJpegStream(Short, A, false));
    ASSERT_TRUE(ReadJpegStream(Long, B, false)) << LastError();
    ASSERT_EQ(B.Width(), 48);
    // Rows are compared one at a time through ScanLine, so neither the order of the rows in memory
    // nor any padding matters. 48 * 3 is the row's pixel bytes at 24 bits.
    for (int32_t Y = 0; Y < 32; ++Y) EXPECT_EQ(std::memcmp(A.ScanLine(Y), B.ScanLine(Y), 48 * 3), 0);
}

TEST_F(JpegCoderTest, WritersRefuseBitmapsOtherThan24Bit) {
    TBitmap Bitmap;
    Bitmap.SetPixelFormat(pf32bit);
    Bitmap.SetSize(16, 16);
    TMemoryStream Out;
    EXPECT_FALSE(WriteJpegStream(Bitmap, Out, 90, ""));
    // The refusal has to come before the first byte is written, so a caller's stream is not left
    // with half a header.
    EXPECT_EQ(Out.Size(), 0);
    const std::string File = Dir.File("never.jpg");
    EXPECT_FALSE(WriteJpeg(Bitmap, File, 90, ""));
    EXPECT_FALSE(std::filesystem::exists(File));
    // A file that cannot be opened raises an exception, unlike the refusals above, which return
    // false.
    EXPECT_THROW(ReadJpeg(Dir.File("missing.jpg"), Bitmap, false), EFOpenError);
}

// ---------------------------------------------------------------------------------------------
// Bad input

struct TBadInput {
    const char* Name;
    // Takes a good JPEG and returns the damaged copy, so each case is built from real encoder
    // output and the original stays usable.
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> Make;
    // Decides what the libjpeg coder may have done to the frame: nothing when true, resized and
    // partly filled when false.
    bool FailsBeforeTheSizeIsKnown;
};

std::vector<uint8_t> WithClaimedSize(std::vector<uint8_t> Jpeg, uint16_t Width, uint16_t Height) {
    // The segments are listed once before the loop and the edits keep the length, so the offsets
    // stay valid while the bytes change.
    for (const TSegment& S : HeaderSegments(Jpeg))
        if (S.Marker == 0xC0 || S.Marker == 0xC2) {
            // In a frame header the height comes before the width, both with the high byte first.
            // 60000 is EA60 in hexadecimal and is stored as EA, 60.
            Jpeg[S.Offset + 5] = uint8_t(Height >> 8), Jpeg[S.Offset + 6] = uint8_t(Height);
            Jpeg[S.Offset + 7] = uint8_t(Width >> 8), Jpeg[S.Offset + 8] = uint8_t(Width);
        }
    return Jpeg;
}

// The names are more than labels: one that contains the word progressive makes the test start from
// the progressive file instead of the baseline one.
const TBadInput kBadInputs[] = {
    {"empty", [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; }, true},
    {"not a JPEG", [](const std::vector<uint8_t>&) { return std::vector<uint8_t>(300, 'B'); }, true},
    {"cut in the header", [](const std::vector<uint8_t>& J) { return std::vector<uint8_t>(J.begin(), J.begin() + 30); },
     true},
    {"cut in the image data",
     [](const std::vector<uint8_t>& J) {
         // The cut is measured from the start of the scan, so the headers stay whole. With the
         // scan at 600 in a file of 2600 bytes, 1600 bytes are kept.
         const size_t Scan = ScanDataOffset(J);
         return std::vector<uint8_t>(J.begin(), J.begin() + long(Scan + (J.size() - Scan) / 2));
     },
     false},
    {"corrupt image data",
     [](const std::vector<uint8_t>& J) {
         std::vector<uint8_t> Out = J;
         const size_t Middle = ScanDataOffset(J) + (J.size() - ScanDataOffset(J)) / 2;
         // The product wraps at 256, so index 5 gives 265 - 256 = 9. The pattern is the same on
         // each run, which keeps the outcome repeatable.
         for (size_t I = 0; I < 64; ++I) Out[Middle + I] = uint8_t(0x35 * I);
         // Must follow the loop, which would otherwise overwrite the marker.
         Out[Middle] = 0xFF, Out[Middle + 1] = 0xC8;  // a marker inside the entropy data
         return Out;
     },
     false},
    {"absurd size", [](const std::vector<uint8_t>& J) { return WithClaimedSize(J, 65535, 65535); }, true},
    {"absurd progressive size", [](const std::vector<uint8_t>& J) { return WithClaimedSize(J, 60000, 60000); }, true},
};

TEST_F(JpegCoderTest, BadInputFailsAndLeavesTheFrameUsable) {
    const TRgbImage Image = MakeTestImage(160, 96);
    const std::vector<uint8_t> Baseline = Cjpeg(Image, "-quality 90", "good");
    const std::vector<uint8_t> Progressive = Cjpeg(Image, "-quality 90 -progressive", "good-progressive");
    // Its size differs from the coded image, so a frame that was touched can be told from one that
    // was kept.
    const TRgbImage Old = MakeTestImage(8, 6);
    for (const TBadInput& Bad : kBadInputs) {
        const bool UseProgressive = std::strstr(Bad.Name, "progressive") != nullptr;
        const std::vector<uint8_t> Data = Bad.Make(UseProgressive ? Progressive : Baseline);
        for (TZkCoderType Coder : kCoders) {
            SCOPED_TRACE(std::string(Bad.Name) + " / " + CoderName(Coder));
            TZkImageWrapper Wrapper;
            Wrapper.SetCoderType(Coder);
            FillFrame(*Wrapper.GetBitmap(), Old);
            TMemoryStream In;
            SetBytes(In, Data);
            EXPECT_FALSE(Wrapper.LoadFromStream(In, 0));
            // A failed decode still uses up its window, so a caller reading images in sequence is
            // not left in the middle of the bad one.
            EXPECT_EQ(In.Position(), In.Size());
            TZkMBitmap& Frame = *Wrapper.GetBitmap();
            if (Coder == zkctLibJpeg) {
                // A search from the end that may only match at position 0 is a test for the
                // prefix.
                EXPECT_EQ(LastError().rfind("ERROR [", 0), 0u) << LastError();
            } else {
                EXPECT_TRUE(Wrapper.IsImgError);
            }
            // The class library's coder leaves the frame alone for each of these inputs, wherever
            // the damage lies. The libjpeg coder does so only when it fails before the size is
            // known.
            if (Bad.FailsBeforeTheSizeIsKnown || Coder == zkctStandart) {
                EXPECT_EQ(MaxChannelDifference(FrameToRgb(Frame), Old), 0) << "frame kept size and pixels";
            } else {
                // libjpeg: the rows decoded before the damage are in the frame already.
                EXPECT_EQ(Frame.Width(), Image.Width);
                // The baseline file is the right reference, because both inputs that reach this
                // branch were made from it.
                const TRgbImage Good = DecodeFrame(Coder, Baseline);
                TRgbImage Top = FrameToRgb(Frame), GoodTop = Good;
                // Sixteen rows are the first row of coding units at halved chroma resolution, out
                // of six in a picture 96 rows high. The damage starts halfway through the scan,
                // well below them.
                Top.Height = GoodTop.Height = 16;
                // The pixel arrays must shrink together with the heights: 160 * 16 * 3 = 7680
                // bytes in each.
                Top.Pixels.resize(size_t(Image.Width) * 16 * 3);
                GoodTop.Pixels.resize(Top.Pixels.size());
                EXPECT_EQ(MaxChannelDifference(Top, GoodTop), 0);
            }
            // Still usable: the frame encodes and decodes again.
            TMemoryStream Out;
            ASSERT_TRUE(Wrapper.SaveToStream(Out, nullptr, 90));
            Out.SetPosition(0);
            // Frame refers to the wrapper's own frame, which the next load overwrites, so the
            // width has to be remembered beforehand.
            const int32_t Width = Frame.Width();
            EXPECT_TRUE(Wrapper.LoadFromStream(Out, 0));
            EXPECT_EQ(Frame.Width(), Width);
            // The error flag stays until a user clears it.
            if (Coder == zkctStandart) {
                EXPECT_TRUE(Wrapper.IsImgError);
            }
        }
    }
}

// A warning in the header (bytes before a marker) does not stop the decode.
TEST_F(JpegCoderTest, HeaderWarningsDoNotStopTheDecode) {
    std::vector<uint8_t> Jpeg = Cjpeg(MakeTestImage(32, 32), "-quality 90", "warn");
    const std::vector<TSegment> Segments = HeaderSegments(Jpeg);
    ASSERT_GE(Segments.size(), 2u);
    // The offsets were taken before this insertion, so the three zero bytes land exactly in front
    // of the second segment's marker.
    Jpeg.insert(Jpeg.begin() + long(Segments[1].Offset), {0x00, 0x00, 0x00});
    TMemoryStream In;
    SetBytes(In, Jpeg);
    TBitmap Bitmap;
    EXPECT_TRUE(ReadJpegStream(In, Bitmap, true));
    // A successful read can leave a warning text behind. The return value decides on success, not
    // whether LastError is empty.
    EXPECT_EQ(LastError().rfind("OUTPUT [", 0), 0u) << LastError();
    EXPECT_EQ(Bitmap.Width(), 32);
}

// ---------------------------------------------------------------------------------------------
// Threads

TEST_F(JpegCoderTest, FourThreadsCodeAtOnce) {
    const std::vector<uint8_t> Jpeg = Cjpeg(MakeTestImage(128, 96), "-quality 90", "threads");
    // The threads only count, and the one check comes after they have been joined.
    std::atomic<int> Failures{0};
    std::vector<std::thread> Threads;
    // The lambda captures T by value because the loop goes on changing it. The other captures are
    // references, valid because the threads are joined before those variables go away.
    for (int T = 0; T < 4; ++T)
        Threads.emplace_back([&, T] {
            TZkImageWrapper Wrapper;
            // Two threads use each coder, so the test covers a coder running beside itself as well
            // as beside the other one.
            Wrapper.SetCoderType(T % 2 == 0 ? zkctLibJpeg : zkctStandart);
            // The widths are 96, 104, 112 and 120, so a picture that strayed in from another
            // thread would not match in size.
            const TRgbImage Image = MakeTestImage(96 + 8 * T, 64);
            for (int Round = 0; Round < 10; ++Round) {
                TMemoryStream In;
                SetBytes(In, Jpeg);
                if (!Wrapper.LoadFromStream(In, 0) || Wrapper.GetBitmap()->Width() != 128) ++Failures;
                // Replaces the decoded picture, 128 pixels wide, so the save below encodes this
                // thread's own image.
                FillFrame(*Wrapper.GetBitmap(), Image);
                TMemoryStream Out;
                if (!Wrapper.SaveToStream(Out, nullptr, 80)) ++Failures;
                Out.SetPosition(0);
                TZkMBitmap Back;
                if (!Wrapper.LoadFromStream(Out, 0, &Back) ||
                    MeanChannelDifference(FrameToRgb(Back), Image) > kLossyMeanTolerance)
                    ++Failures;
            }
        });
    for (std::thread& T : Threads) T.join();
    EXPECT_EQ(Failures, 0);
}

// ---------------------------------------------------------------------------------------------
// The binding

TEST_F(JpegCoderTest, BindingCountsReferences) {
    ASSERT_NE(jpeg_read_header, nullptr);
    ASSERT_TRUE(init_libJPEG(LibJpegFileName));  // a second user
    // Must pair with the init above. One release too many would drop the start-up's reference and
    // unload the library for the tests that follow.
    quit_libJPEG();
    EXPECT_TRUE(IsLibJpegLoaded()) << "the start-up's reference still holds the library";
    int Resolved = 0;
// Assignment binds last, so this adds the result of the comparison, 0 or 1, for each name the
// entry point list passes in.
#define COUNT_RESOLVED(Name) Resolved += Name != nullptr;
    ORBUSTA_LIBJPEG_ENTRY_POINTS(COUNT_RESOLVED)
#undef COUNT_RESOLVED
    EXPECT_EQ(Resolved, LibJpegEntryPointCount) << "libjpeg.so.62 exports every entry point";
}

// A stream that is not a memory stream: the facade reads it block by block.
class TForwardingStream : public TStream {
public:
    // Keeps a reference, so the memory stream must outlive this object. Deriving from TStream
    // directly is what hides the memory from the reader, and the position is the base stream's
    // own.
    explicit TForwardingStream(TMemoryStream& Base) : FBase(Base) {}
    int64_t Read(void* Buffer, int64_t Count) override { return FBase.Read(Buffer, Count); }
    int64_t Write(const void* Buffer, int64_t Count) override { return FBase.Write(Buffer, Count); }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return FBase.Seek(Offset, Origin); }
    int64_t Size() override { return FBase.Size(); }
    void SetSize(int64_t Value) override { FBase.SetSize(Value); }

private:
    TMemoryStream& FBase;
};

// An image in a memory stream is decoded where it lies; the answers (result, pixels, the rows
// kept after damage, the position behind the window) are those of the block-wise reading.
TEST_F(JpegCoderTest, MemoryAndBlockWiseReadingAgree) {
    TZkMBitmap Source;
    FillFrame(Source, MakeTestImage(200, 120));
    TMemoryStream Long;
    // The long comment spans several blocks, which gives the third case a place to cut inside a
    // segment that is being skipped.
    ASSERT_TRUE(WriteJpegStream(*Source.GetBitmap(), Long, 85, std::string(20000, 'x')));
    const std::vector<uint8_t> Whole = BytesOf(Long);
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> Cases = {
        {"whole", Whole},
        {"cut in the entropy data", std::vector<uint8_t>(Whole.begin(), Whole.end() - Whole.size() / 3)},
        {"cut in the comment", std::vector<uint8_t>(Whole.begin(), Whole.begin() + 9000)},
    };
    for (const auto& [Name, Bytes] : Cases) {
        SCOPED_TRACE(Name);
        std::vector<uint8_t> Framed = Bytes;
        // The filler shows whether a reader stays in its window. Bytes taken from here would
        // change the result of the cut cases.
        Framed.insert(Framed.end(), 64, 0x5A);  // what follows the image in the stream
        TMemoryStream InMemory, Backing;
        SetBytes(InMemory, Framed);
        SetBytes(Backing, Framed);
        TForwardingStream BlockWise(Backing);
        TZkImageWrapper A, B;
        A.SetCoderType(zkctLibJpeg);
        B.SetCoderType(zkctLibJpeg);
        const bool ResultA = A.LoadFromStream(InMemory, int32_t(Bytes.size()));
        // Has to be copied before the second load, which may replace the text.
        const std::string ErrorA = LastError();
        const bool ResultB = B.LoadFromStream(BlockWise, int32_t(Bytes.size()));
        EXPECT_EQ(ResultA, ResultB);
        EXPECT_EQ(ErrorA, LastError());
        EXPECT_EQ(InMemory.Position(), int64_t(Bytes.size()));
        EXPECT_EQ(BlockWise.Position(), int64_t(Bytes.size()));
        ASSERT_EQ(A.GetBitmap()->Width(), B.GetBitmap()->Width());
        ASSERT_EQ(A.GetBitmap()->Height(), B.GetBitmap()->Height());
        // A file cut before its frame header leaves both new frames without a size, and then there
        // are no pixels to compare.
        if (A.GetBitmap()->Width() > 0) {
            EXPECT_EQ(MaxChannelDifference(FrameToRgb(*A.GetBitmap()), FrameToRgb(*B.GetBitmap())), 0);
        }
    }
}

}  // namespace
}  // namespace orbusta
