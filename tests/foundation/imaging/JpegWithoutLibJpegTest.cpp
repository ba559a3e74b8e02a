// The JPEG coder facade when libjpeg cannot be found: the binding is pointed at an empty
// folder before anything codes, and the facade falls back to the class library's JPEG image.
#include <gtest/gtest.h>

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

// Checks JPEG coding while the libjpeg binding has no library to work with. The suite set-up
// restarts the binding with a single candidate path inside an empty scratch folder, so loading
// fails, and the tests run in that state. They cover the choice of coder, a decode and an encode
// judged with the cjpeg and djpeg tools, and the direct libjpeg routines. The binding is shared
// state, so the tear-down restarts it with the plain library name before the folder goes.
class JpegWithoutLibJpegTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Empty = new TScratchDir;
        ASSERT_FALSE(RestartLibJpeg({Empty->File(LibJpegFileName)}));
    }
    static void TearDownTestSuite() {
        RestartLibJpeg({LibJpegFileName});
        delete Empty;
        Empty = nullptr;
    }

    // One folder for the whole suite, as the binding is pointed at it once; Dir below is made
    // afresh for each test.
    static TScratchDir* Empty;
    TScratchDir Dir;
};

TScratchDir* JpegWithoutLibJpegTest::Empty = nullptr;

TEST_F(JpegWithoutLibJpegTest, FacadeFallsBackToTheClassLibrary) {
    EXPECT_FALSE(InitDone());
    EXPECT_FALSE(IsLibJpegLoaded());
    EXPECT_EQ(jpeg_read_header, nullptr);
    EXPECT_FALSE(TZkImageWrapper::IsLibJpegAvailable());
    TZkImageWrapper Wrapper;
    // Asking for another coder by name must end at the standard one too, not only the automatic
    // choice.
    for (TZkCoderType Asked : {zkctAuto, zkctLibJpeg, zkctIntelJpeg}) {
        Wrapper.SetCoderType(Asked);
        EXPECT_EQ(Wrapper.CurCoderTypeL(), zkctStandart) << int(Asked);
        EXPECT_EQ(Wrapper.CurCoderTypeS(), zkctStandart) << int(Asked);
    }
}

TEST_F(JpegWithoutLibJpegTest, StillDecodesAndEncodes) {
    const TRgbImage Image = MakeTestImage(120, 80);
    const std::string Ppm = Dir.File("in.ppm"), Jpg = Dir.File("in.jpg"), Ref = Dir.File("ref.ppm");
    WritePpm(Ppm, Image);
    ASSERT_EQ(RunTool("cjpeg -quality 90 -outfile '" + Jpg + "' '" + Ppm + "'"), 0);
    ASSERT_EQ(RunTool("djpeg -outfile '" + Ref + "' '" + Jpg + "'"), 0);

    TZkImageWrapper Wrapper;
    ASSERT_TRUE(Wrapper.LoadFromFile(Jpg));
    // Two decoders may round differently, so a channel may be off by up to 2 from what djpeg made
    // of the same file.
    EXPECT_LE(MaxChannelDifference(FrameToRgb(*Wrapper.GetBitmap()), ReadPnm(Ref)), 2);

    FillFrame(*Wrapper.GetBitmap(), Image);
    const std::string Out = Dir.File("out.jpg"), Back = Dir.File("back.ppm");
    ASSERT_TRUE(Wrapper.SaveToFile(Out, nullptr, 90));
    ASSERT_EQ(RunTool("djpeg -outfile '" + Back + "' '" + Out + "'"), 0);
    // Here the source image is the yardstick, so the loss of encoding counts; that is why the mean
    // is compared and not the largest difference.
    EXPECT_LT(MeanChannelDifference(ReadPnm(Back), Image), kLossyMeanTolerance);

    // Damaged data still fails cleanly.
    std::vector<uint8_t> Cut = ReadBytes(Jpg);
    Cut.resize(Cut.size() / 2);
    TMemoryStream In;
    SetBytes(In, Cut);
    EXPECT_FALSE(Wrapper.LoadFromStream(In, 0));
    EXPECT_TRUE(Wrapper.IsImgError);
}

TEST_F(JpegWithoutLibJpegTest, LibJpegRoutinesAnswerFalseAtOnce) {
    TBitmap Bitmap;
    Bitmap.SetPixelFormat(pf24bit);
    Bitmap.SetSize(8, 8);
    TMemoryStream Stream;
    EXPECT_FALSE(WriteJpegStream(Bitmap, Stream, 90, ""));
    // The stream has to stay empty; it is also the input of the read below, which must leave the 8
    // pixel wide bitmap as it is.
    EXPECT_EQ(Stream.Size(), 0);
    EXPECT_FALSE(ReadJpegStream(Stream, Bitmap, false));
    EXPECT_EQ(Bitmap.Width(), 8);
    const std::string File = Dir.File("never.jpg");
    EXPECT_FALSE(WriteJpeg(Bitmap, File, 90, ""));
    EXPECT_FALSE(std::filesystem::exists(File));
    // Opening the file comes first, loaded library or not.
    EXPECT_THROW(ReadJpeg(Dir.File("missing.jpg"), Bitmap, false), EFOpenError);
}

}  // namespace
}  // namespace orbusta
