// Helpers of the JPEG tests: a scratch folder, running the JPEG tools, PPM files, synthetic
// images, frames from and to RGB pixels, and JPEG marker surgery for damaged fixtures.
// Header-only, used by one test program at a time on its main thread (and its workers).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/imaging/MZkBitmap.h"
#include "platform/rtl/Streams.h"
#include "support/TempFolder.h"

namespace orbusta::jpegtest {

// A folder of its own under the temporary folder, removed with its contents.
class TScratchDir : public test::TTempFolder {
public:
    TScratchDir() : TTempFolder("orbusta-jpeg-") {}
};

// Runs a shell command of fixed words and paths of our own; the exit status.
inline int RunTool(const std::string& Command) { return std::system((Command + " >/dev/null 2>&1").c_str()); }

// Runs a command and returns what it printed.
inline std::string RunOutput(const std::string& Command) {
    std::string Out;
    FILE* Pipe = popen((Command + " 2>/dev/null").c_str(), "r");
    if (Pipe == nullptr) return Out;
    char Buffer[4096];
    size_t Got;
    while ((Got = fread(Buffer, 1, sizeof Buffer, Pipe)) > 0) Out.append(Buffer, Got);
    pclose(Pipe);
    return Out;
}

inline std::vector<uint8_t> ReadBytes(const std::string& FileName) {
    std::ifstream In(FileName, std::ios::binary);
    return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::string& FileName, const std::vector<uint8_t>& Bytes) {
    std::ofstream Out(FileName, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

// An RGB image, 3 bytes per pixel (R, G, B), rows top-down without padding.
struct TRgbImage {
    int32_t Width = 0;
    int32_t Height = 0;
    std::vector<uint8_t> Pixels;
    const uint8_t* At(int32_t X, int32_t Y) const { return &Pixels[(size_t(Y) * Width + X) * 3]; }
};

// Smooth gradients with a few hard edges: compresses well yet shows colour mistakes.
inline TRgbImage MakeTestImage(int32_t Width, int32_t Height) {
    TRgbImage Image{Width, Height, std::vector<uint8_t>(size_t(Width) * Height * 3)};
    for (int32_t Y = 0; Y < Height; ++Y)
        for (int32_t X = 0; X < Width; ++X) {
            uint8_t* P = &Image.Pixels[(size_t(Y) * Width + X) * 3];
            P[0] = static_cast<uint8_t>(X * 255 / std::max(Width - 1, 1));
            P[1] = static_cast<uint8_t>(Y * 255 / std::max(Height - 1, 1));
            P[2] = static_cast<uint8_t>(((X / 16 + Y / 16) % 2) ? 200 : 40);
        }
    return Image;
}

inline void WritePpm(const std::string& FileName, const TRgbImage& Image) {
    std::ofstream Out(FileName, std::ios::binary | std::ios::trunc);
    Out << "P6\n" << Image.Width << " " << Image.Height << "\n255\n";
    Out.write(reinterpret_cast<const char*>(Image.Pixels.data()), static_cast<std::streamsize>(Image.Pixels.size()));
}

// Reads a binary PPM (P6) or PGM (P5, widened to RGB) with maximum value 255.
inline TRgbImage ReadPnm(const std::string& FileName) {
    std::ifstream In(FileName, std::ios::binary);
    std::string Magic;
    int32_t W = 0, H = 0, Max = 0;
    In >> Magic >> W >> H >> Max;
    In.get();
    TRgbImage Image{W, H, std::vector<uint8_t>(size_t(W) * H * 3)};
    if (Magic == "P6") {
        In.read(reinterpret_cast<char*>(Image.Pixels.data()), static_cast<std::streamsize>(Image.Pixels.size()));
    } else if (Magic == "P5") {
        std::vector<uint8_t> Grey(size_t(W) * H);
        In.read(reinterpret_cast<char*>(Grey.data()), static_cast<std::streamsize>(Grey.size()));
        for (size_t I = 0; I < Grey.size(); ++I)
            Image.Pixels[I * 3] = Image.Pixels[I * 3 + 1] = Image.Pixels[I * 3 + 2] = Grey[I];
    } else {
        Image = {};
    }
    return Image;
}

inline void FillFrame(TZkMBitmap& Frame, const TRgbImage& Image) {
    Frame.SetSize(Image.Width, Image.Height);
    uint32_t* Data = Frame.Data();
    for (size_t I = 0; I < size_t(Image.Width) * Image.Height; ++I) {
        const uint8_t* P = &Image.Pixels[I * 3];
        Data[I] = uint32_t{P[2]} | uint32_t{P[1]} << 8 | uint32_t{P[0]} << 16 | 0xFF000000u;
    }
    Frame.SetModifiedData(true);
}

inline TRgbImage FrameToRgb(const TZkMBitmap& Frame) {
    TRgbImage Image{Frame.Width(), Frame.Height(), std::vector<uint8_t>(size_t(Frame.GetLength()) * 3)};
    const uint32_t* Data = Frame.Data();
    for (size_t I = 0; I < size_t(Frame.GetLength()); ++I) {
        Image.Pixels[I * 3] = static_cast<uint8_t>(Data[I] >> 16);
        Image.Pixels[I * 3 + 1] = static_cast<uint8_t>(Data[I] >> 8);
        Image.Pixels[I * 3 + 2] = static_cast<uint8_t>(Data[I]);
    }
    return Image;
}

// The largest difference of any channel of any pixel; -1 when the sizes differ.
inline int MaxChannelDifference(const TRgbImage& A, const TRgbImage& B) {
    if (A.Width != B.Width || A.Height != B.Height || A.Pixels.size() != B.Pixels.size()) return -1;
    int Max = 0;
    for (size_t I = 0; I < A.Pixels.size(); ++I) Max = std::max(Max, std::abs(int(A.Pixels[I]) - int(B.Pixels[I])));
    return Max;
}

// Mean channel difference that a JPEG round trip of MakeTestImage stays below at quality 80
// and more (its hard edges cost about 4 under 4:2:0 sampling); a swapped channel, a flipped
// or shifted image gives tens.
constexpr double kLossyMeanTolerance = 6.0;

inline double MeanChannelDifference(const TRgbImage& A, const TRgbImage& B) {
    if (A.Pixels.size() != B.Pixels.size() || A.Pixels.empty()) return 1e9;
    double Sum = 0;
    for (size_t I = 0; I < A.Pixels.size(); ++I) Sum += std::abs(int(A.Pixels[I]) - int(B.Pixels[I]));
    return Sum / double(A.Pixels.size());
}

// One marker segment of a JPEG header: its offset (at the FF) and its total length.
struct TSegment {
    size_t Offset = 0;
    size_t Length = 0;
    uint8_t Marker = 0;
};

// The segments from SOI up to and including SOS (entropy data is not parsed).
inline std::vector<TSegment> HeaderSegments(const std::vector<uint8_t>& Jpeg) {
    std::vector<TSegment> Segments;
    size_t At = 2;
    while (At + 4 <= Jpeg.size() && Jpeg[At] == 0xFF) {
        const uint8_t Marker = Jpeg[At + 1];
        const size_t Length = 2 + (size_t(Jpeg[At + 2]) << 8 | Jpeg[At + 3]);
        Segments.push_back({At, Length, Marker});
        if (Marker == 0xDA) break;
        At += Length;
    }
    return Segments;
}

// The JPEG with every segment of this marker removed.
inline std::vector<uint8_t> WithoutSegments(const std::vector<uint8_t>& Jpeg, uint8_t Marker) {
    std::vector<uint8_t> Out(Jpeg.begin(), Jpeg.begin() + 2);
    size_t Next = 2;
    for (const TSegment& S : HeaderSegments(Jpeg)) {
        if (S.Marker == Marker) {
            Out.insert(Out.end(), Jpeg.begin() + long(Next), Jpeg.begin() + long(S.Offset));
            Next = S.Offset + S.Length;
        }
    }
    Out.insert(Out.end(), Jpeg.begin() + long(Next), Jpeg.end());
    return Out;
}

// Offset of the first entropy-coded byte (behind the SOS segment).
inline size_t ScanDataOffset(const std::vector<uint8_t>& Jpeg) {
    for (const TSegment& S : HeaderSegments(Jpeg))
        if (S.Marker == 0xDA) return S.Offset + S.Length;
    return Jpeg.size();
}

// Replaces the stream's content with Bytes, position 0.
inline void SetBytes(TMemoryStream& Stream, const std::vector<uint8_t>& Bytes) {
    Stream.Clear();
    if (!Bytes.empty()) Stream.WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
    Stream.SetPosition(0);
}

inline std::vector<uint8_t> BytesOf(TMemoryStream& Stream) {
    return {Stream.Memory(), Stream.Memory() + Stream.Size()};
}

}  // namespace orbusta::jpegtest
