// The Intel JPEG Library binding on a system without the library: it looks for it, reports
// why it is not there, and its routines refuse to work without it.
#include <gtest/gtest.h>

#include "JpegTestSupport.h"
#include "foundation/base/MZkType.h"
#include "foundation/imaging/MZkIJpeg.h"
#include "foundation/imaging/MZkIJpegVcl.h"
#include "foundation/imaging/MZk_IJL.h"
#include "platform/rtl/Streams.h"
#include "platform/vcl/Graphics.h"

namespace orbusta {
namespace {

using namespace jpegtest;

TEST(JpegIntelLibraryTest, IsLookedForAndReportedMissing) {
    EXPECT_EQ(ijlDLL(), nullptr);
    EXPECT_FALSE(IsIJL_());
    EXPECT_FALSE(IsIJL());
    EXPECT_EQ(ijlLoadError(), std::string("Library not found ") + IJLLibFileName);
    EXPECT_EQ(ijlInit, nullptr);

    // A library without the coding entry points does not count as loaded.
    EXPECT_FALSE(ijlLoadDll("libz.so.1"));
    EXPECT_EQ(ijlLoadError(), "Procedure \"ijlRead\" not found!");
    EXPECT_FALSE(IsIJL_());
    // Freeing after a failed load must be possible, and it leaves the binding unloaded for the
    // tests that follow.
    ijlFreeDll();
    EXPECT_EQ(ijlDLL(), nullptr);
}

TEST(JpegIntelLibraryTest, OutputSizeRoundsUpAfterTheCrop) {
    // Clipped to the 1000 by 750 image, this leaves 100 by 50 pixels. A quarter of that is 25 by
    // 12.5, which rounds up to 25 by 13; scaling the unclipped crop would give a width of 75.
    const TRect Crop = Rect(900, 700, 1200, 800);  // reaches past the image
    const struct {
        TIJLScale Scale;
        const TRect* CropRect;
        TSize Expected;
    } Cases[] = {
        {ijlFullSize, nullptr, {1000, 750}}, {ijlHalf, nullptr, {500, 375}},  {ijlQuarter, nullptr, {250, 188}},
        {ijlEighth, nullptr, {125, 94}},     {ijlFullSize, &Crop, {100, 50}}, {ijlQuarter, &Crop, {25, 13}},
    };
    for (const auto& Case : Cases) {
        TRect Roi;
        EXPECT_EQ(IJLOutputSize(1000, 750, Case.Scale, Case.CropRect, &Roi), Case.Expected) << int(Case.Scale);
        if (Case.CropRect != nullptr) {
            // The region comes back clipped but in the coordinates of the full-size image, even
            // for the case that scales to a quarter.
            EXPECT_EQ(Roi, Rect(900, 700, 1000, 750));
        }
    }
    const TRect Outside = Rect(2000, 2000, 2100, 2100);
    // A crop that misses the image gives an empty size, not a negative one. The parentheses keep
    // the comma in the braces from splitting the macro's arguments.
    EXPECT_EQ(IJLOutputSize(1000, 750, ijlFullSize, &Outside), (TSize{0, 0}));
}

TEST(JpegIntelLibraryTest, RoutinesRefuseWithoutTheLibrary) {
    TScratchDir Dir;
    TBitmap Bitmap;
    Bitmap.SetPixelFormat(pf24bit);
    Bitmap.SetSize(10, 4);
    TMemoryStream Memory;
    // Four bytes are there beforehand, so the size check after the failed save shows that nothing
    // was added or cut off.
    Memory.WriteBuffer("keep", 4);
    // The exception is caught by hand because its text is checked too, which EXPECT_THROW does not
    // do.
    try {
        SaveBmpToJpegStream_(Bitmap, Memory, 90);
        ADD_FAILURE() << "no exception";
    } catch (const EZkMediaError& E) {
        EXPECT_STREQ(E.what(), "Error writing JPEG to stream");
    }
    EXPECT_EQ(Memory.Size(), 4);

    // Only a memory stream offers the memory the library writes into.
    const std::string StreamFile = Dir.File("stream.jpg");
    {
        TFileStream File(StreamFile, fmCreate);
        EXPECT_THROW(SaveBmpToJpegStream_(Bitmap, File, 90), EZkMediaError);
    }
    const std::string File = Dir.File("never.jpg");
    try {
        SaveBmpToJpegFile_(Bitmap, File, 90);
        ADD_FAILURE() << "no exception";
    } catch (const EWriteError& E) {
        EXPECT_STREQ(E.what(), "Error writing JPEG to file");
    }
    EXPECT_FALSE(std::filesystem::exists(File));

    const uint8_t Bytes[4] = {0xFF, 0xD8, 0xFF, 0xD9};
    // The loaders report failure by returning false, while the savers throw. A null bitmap gets
    // the same answer.
    EXPECT_FALSE(LoadBmpFromJpegInMemory_(&Bitmap, Bytes, 4, true, ijlFullSize));
    EXPECT_FALSE(LoadBmpFromJpegInMemory_(nullptr, Bytes, 4, true, ijlFullSize));
    EXPECT_FALSE(LoadBmpFromJpegFile_(&Bitmap, Dir.File("missing.jpg"), true, ijlHalf, false, nullptr));
    // The failed loads must leave the caller's bitmap at its old size.
    EXPECT_EQ(Bitmap.Width(), 10);
    EXPECT_EQ(Bitmap.Height(), 4);

    TZkMBitmap Frame(6, 6);
    // The variants for a frame keep the same split: loading returns false and saving throws.
    EXPECT_FALSE(LoadBmpFromJpegInMemory(Frame, Bytes, 4, true, ijlFullSize));
    EXPECT_THROW(SaveBmpToJpegStream(Frame, Memory, 90), EZkMediaError);
}

}  // namespace
}  // namespace orbusta
