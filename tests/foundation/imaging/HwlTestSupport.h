// Helpers of the HWL tests: FFmpeg's testsrc2 picture as a frame, a frame cut to a size and
// written as PPM, ImageMagick's PSNR between two pictures and the same figure reckoned here.
// Header-only; one test thread.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "JpegTestSupport.h"
#include "foundation/imaging/MZkBitmap.h"

namespace orbusta::hwltest {

using jpegtest::TRgbImage;

// FFmpeg's testsrc2 first frame at W x H, as a frame; an empty frame when FFmpeg failed.
inline TZkMBitmap Testsrc2(const jpegtest::TScratchDir& Dir, int32_t W, int32_t H) {
    const std::string ppm = Dir.File("testsrc2-" + std::to_string(W) + "x" + std::to_string(H) + ".ppm");
    TZkMBitmap frame;
    if (jpegtest::RunTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(W) + "x" +
                          std::to_string(H) + ":rate=1 -frames:v 1 -pix_fmt rgb24 '" + ppm + "'") != 0)
        return frame;
    jpegtest::FillFrame(frame, jpegtest::ReadPnm(ppm));
    return frame;
}

// The top-left W x H of a frame (the whole frame when it is smaller), as RGB.
inline TRgbImage Cropped(const TZkMBitmap& Frame, int32_t W, int32_t H) {
    const int32_t w = std::min(W, Frame.Width()), h = std::min(H, Frame.Height());
    TRgbImage out{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* p = Frame.ScanLine(y);
        for (int32_t x = 0; x < w; ++x, p += 4) {
            uint8_t* q = &out.Pixels[(size_t(y) * w + x) * 3];
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
        }
    }
    return out;
}

// ImageMagick's `compare -metric PSNR` of two pictures of one size, in dB (1000 for equal
// pictures, which compare calls inf); -1 when compare printed no number. compare prints the
// figure on its error output.
inline double Psnr(const jpegtest::TScratchDir& Dir, const TRgbImage& A, const TRgbImage& B) {
    const std::string a = Dir.File("psnr-a.ppm"), b = Dir.File("psnr-b.ppm");
    jpegtest::WritePpm(a, A);
    jpegtest::WritePpm(b, B);
    const std::string out = jpegtest::RunOutput("(compare -metric PSNR '" + a + "' '" + b + "' null: 2>&1)");
    if (out.rfind("inf", 0) == 0) return 1000;
    char* end = nullptr;
    const double v = std::strtod(out.c_str(), &end);
    return end == out.c_str() ? -1 : v;
}

// The PSNR of two frames' red, green and blue over all their pixels, reckoned as compare does,
// in dB (1000 for equal frames); for checks that measure many frames in the test's own process.
inline double FramePsnr(const TZkMBitmap& A, const TZkMBitmap& B) {
    double sum = 0;
    for (int64_t i = 0; i < A.GetLength(); ++i)
        for (int k = 0; k < 3; ++k) {
            const double d = double((A.Data()[i] >> (8 * k)) & 0xFF) - double((B.Data()[i] >> (8 * k)) & 0xFF);
            sum += d * d;
        }
    const double mse = sum / double(A.GetLength() * 3);
    return mse == 0 ? 1000 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace orbusta::hwltest
