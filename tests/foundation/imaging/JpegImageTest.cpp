// The class library's JPEG image over TurboJPEG: grey and colour bitmaps in, bitmaps out, the
// graphic drawn into a bitmap, and refusals that leave the image as it was.
#include <gtest/gtest.h>

#include "JpegTestSupport.h"
#include "platform/rtl/Streams.h"
#include "platform/vcl/Graphics.h"
#include "platform/vcl/JpegImage.h"

namespace orbusta {
namespace {

using namespace jpegtest;

// The component count is byte 9 of the frame header, after marker, length, precision, height and
// width. A file without a baseline header gives 0, which matches none of the expected counts.
int ComponentsOf(const std::vector<uint8_t>& Jpeg) {
    for (const TSegment& S : HeaderSegments(Jpeg))
        if (S.Marker == 0xC0) return Jpeg[S.Offset + 9];
    return 0;
}

TEST(JpegImageTest, GreyBitmapsGiveGreyJpegsAndColourOnesColour) {
    const struct {
        TPixelFormat Format;
        int Components;
    } Cases[] = {{pf8bit, 1}, {pf24bit, 3}, {pf32bit, 3}, {pfDevice, 3}};
    for (const auto& Case : Cases) {
        TBitmap Bitmap;
        Bitmap.SetPixelFormat(Case.Format);
        Bitmap.SetSize(40, 20);
        // The low byte runs to 39 * 6 = 234 and the middle one to 19 * 12 = 228, so neither spills
        // into the next. The pixel at 30, 10 is 180, 120 and 64.
        for (int32_t Y = 0; Y < 20; ++Y)
            for (int32_t X = 0; X < 40; ++X) Bitmap.SetPixelColor(X, Y, TColor(X * 6 | (Y * 12) << 8 | 0x40 << 16));
        TJPEGImage Jpeg;
        Jpeg.Assign(&Bitmap);
        Jpeg.SetCompressionQuality(95);
        TMemoryStream Out;
        // No Compress call comes before this, so saving has to produce the JPEG data from the
        // assigned bitmap itself.
        Jpeg.SaveToStream(Out);
        EXPECT_EQ(ComponentsOf(BytesOf(Out)), Case.Components) << int(Case.Format);

        TJPEGImage Read;
        Out.SetPosition(0);
        Read.LoadFromStream(Out);
        EXPECT_EQ(Read.Width(), 40);
        TBitmap Decoded;
        Read.AssignTo(&Decoded);
        // Decoding gives 24 bits for grey files too, whatever format the source bitmap had.
        EXPECT_EQ(Decoded.PixelFormat(), pf24bit);
        // A grey file keeps no colour, so the original pixel is compared only for the others.
        if (Case.Components == 3) {
            const TColor Expected = Bitmap.GetPixelColor(30, 10), Got = Decoded.GetPixelColor(30, 10);
            for (int Shift : {0, 8, 16}) EXPECT_NEAR(int(Got >> Shift & 0xFF), int(Expected >> Shift & 0xFF), 6);
        }
        // Drawing the image into a bitmap shows the same pixels as decoding it.
        TBitmap Drawn;
        Drawn.Assign(&Read);
        ASSERT_EQ(Drawn.Width(), 40);
        EXPECT_EQ(Drawn.GetPixelColor(7, 13), Decoded.GetPixelColor(7, 13));
    }
}

TEST(JpegImageTest, RefusalsLeaveTheImageAsItWas) {
    TBitmap Bitmap;
    Bitmap.SetPixelFormat(pf24bit);
    Bitmap.SetSize(16, 8);
    TJPEGImage Jpeg;
    Jpeg.Assign(&Bitmap);
    // Makes sure Data() holds a finished JPEG before it is copied as the reference.
    Jpeg.Compress();
    const std::vector<uint8_t> Good = Jpeg.Data();
    // The three inputs are no bytes, bytes that are not a JPEG, and a good file cut after three
    // bytes. One image object meets them in turn, so it must survive each refusal to pass the next
    // round.
    for (const std::vector<uint8_t>& Bad : {std::vector<uint8_t>{}, std::vector<uint8_t>(50, 0x11),
                                            std::vector<uint8_t>(Good.begin(), Good.begin() + 3)}) {
        TMemoryStream In;
        SetBytes(In, Bad);
        EXPECT_THROW(Jpeg.LoadFromStream(In), EInvalidGraphic);
        EXPECT_EQ(Jpeg.Data(), Good);
        EXPECT_EQ(Jpeg.Width(), 16);
    }
    EXPECT_FALSE(JpegSizeAcceptable(65535, 65535));
    EXPECT_FALSE(JpegSizeAcceptable(0, 10));
    // The limit is on the number of pixels: 16384 * 8192 = 134217728 is just allowed, and one more
    // row is refused.
    EXPECT_TRUE(JpegSizeAcceptable(16384, 8192));
    EXPECT_FALSE(JpegSizeAcceptable(16384, 8193));
}

}  // namespace
}  // namespace orbusta
