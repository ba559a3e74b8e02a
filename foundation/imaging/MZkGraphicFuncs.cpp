#include "foundation/imaging/MZkGraphicFuncs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysExceptions.h"
#include "platform/vcl/BitBlt.h"
#include "platform/vcl/Graphics.h"

namespace orbusta {

namespace {

// Frame pixels are 32-bit words: blue in the low byte, then green, red and alpha.
constexpr uint32_t kAlphaMask = 0xFF000000u;
constexpr uint32_t kColourMask = 0x00FFFFFFu;

// JPEG marker codes the walk tells apart (each follows an FF byte).
constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint8_t kSOF0 = 0xC0;  // baseline frame header
constexpr uint8_t kSOF1 = 0xC1;  // extended sequential frame header
constexpr uint8_t kSOF2 = 0xC2;  // progressive frame header
constexpr uint8_t kRST0 = 0xD0;
constexpr uint8_t kRST7 = 0xD7;
constexpr uint8_t kSOI = 0xD8;
constexpr uint8_t kEOI = 0xD9;
constexpr uint8_t kSOS = 0xDA;
constexpr uint8_t kDRI = 0xDD;
// A restart-interval segment is always its length word (4) and the 16-bit interval.
constexpr int64_t kDriSegmentBytes = 4;

bool IsFrameHeader(uint8_t Code) { return Code == kSOF0 || Code == kSOF1 || Code == kSOF2; }
bool IsRestart(uint8_t Code) { return Code >= kRST0 && Code <= kRST7; }

// Random access to a stream's bytes through one block buffer, so that the walk can look at
// single bytes, look ahead and step back without a stream call per byte.
class TStreamBytes {
public:
    explicit TStreamBytes(TStream& Stream) : FStream(Stream), FSize(Stream.Size()), FBuffer(kBlockSize) {}

    int64_t Size() const { return FSize; }

    // The byte at Offset; false when Offset lies outside the stream.
    bool At(int64_t Offset, uint8_t& Byte) {
        if (Offset < 0 || Offset >= FSize) return false;
        if (Offset < FBlockStart || Offset >= FBlockStart + FBlockLength) {
            FStream.SetPosition(Offset);
            FBlockStart = Offset;
            FBlockLength = FStream.Read(FBuffer.data(), kBlockSize);
            if (FBlockLength <= 0) {
                FBlockLength = 0;
                return false;
            }
        }
        Byte = FBuffer[static_cast<size_t>(Offset - FBlockStart)];
        return true;
    }

private:
    // Large enough that a camera frame is read in a few calls, small enough to stay in cache.
    static constexpr int64_t kBlockSize = 65536;

    TStream& FStream;
    const int64_t FSize;
    std::vector<uint8_t> FBuffer;
    int64_t FBlockStart = 0;
    int64_t FBlockLength = 0;
};

// The marker walk from the start-of-image marker at Pos. Pos ends where the walk stopped;
// the answer is whether the end-of-image marker was reached. Every step moves Pos forward
// by at least one byte, so the walk ends at the latest at the end of the stream.
bool WalkJpegMarkers(TStreamBytes& Bytes, int64_t& Pos, TZkJpegIntegrity Mode) {
    const int64_t size = Bytes.Size();
    bool scanBegun = false;
    uint8_t byte = 0;

    // A marker segment at Pos (its length word first): checked, then skipped. The length
    // counts itself, so anything below 2 is corrupt; taking it as is would move the walk
    // backwards and could make it run for ever on a hostile stream.
    auto skipSegment = [&](bool CheckBytes) -> bool {
        uint8_t hi = 0, lo = 0;
        if (!Bytes.At(Pos, hi) || !Bytes.At(Pos + 1, lo)) {
            Pos = size;
            return false;
        }
        const int64_t length = (int64_t{hi} << 8) | lo;
        if (length < 2) return false;
        if (Pos + length > size) {
            Pos = size;
            return false;
        }
        if (CheckBytes) {
            // A marker inside a segment means the segment was cut and something else follows.
            for (int64_t i = Pos + 2; i + 1 < Pos + length; ++i) {
                uint8_t next = 0;
                Bytes.At(i, byte);
                if (byte != kMarkerPrefix) continue;
                Bytes.At(i + 1, next);
                if (next != 0) {
                    Pos = i;
                    return false;
                }
            }
        }
        Pos += length;
        return true;
    };

    for (;;) {
        if (!Bytes.At(Pos, byte)) return false;
        if (byte != kMarkerPrefix) return false;
        ++Pos;
        // Any number of FF fill bytes may stand before the marker code.
        uint8_t code = kMarkerPrefix;
        while (code == kMarkerPrefix) {
            if (!Bytes.At(Pos, code)) return false;
            ++Pos;
        }

        if (code == kEOI) return true;
        if (IsRestart(code) || code == kSOI) continue;
        if (IsFrameHeader(code) && scanBegun) {
            // A second frame header: a new image began before this one ended.
            Pos -= 2;
            return false;
        }
        if (code == kDRI) {
            if (Pos + kDriSegmentBytes > size) {
                Pos = size;
                return false;
            }
            Pos += kDriSegmentBytes;
            continue;
        }
        if (code == kSOS) {
            scanBegun = true;
            // The scan header has a length like any segment; the entropy-coded data follow.
            if (!skipSegment(false)) return false;
            for (;;) {
                if (!Bytes.At(Pos, byte)) return false;
                if (byte != kMarkerPrefix) {
                    ++Pos;
                    continue;
                }
                uint8_t next = 0;
                if (!Bytes.At(Pos + 1, next)) {
                    Pos = size;
                    return false;
                }
                if (next == 0 || IsRestart(next)) {
                    Pos += 2;
                    continue;
                }
                if (IsFrameHeader(next)) return false;
                // Any other marker (or a fill byte before one) ends the data; the walk reads it.
                break;
            }
            continue;
        }
        if (!skipSegment(Mode == zkjiFull)) return false;
    }
}

// The 256 entries of the brightness/contrast table; 128 is neutral for both values.
std::array<uint8_t, 256> BrightnessContrastTable(int32_t Brightness, int32_t Contrast) {
    // 64-bit arithmetic: the values come from callers unchecked and the products must not wrap.
    const int64_t b = int64_t{Brightness} - 128;
    const int64_t c = int64_t{Contrast} - 128;
    const int64_t offset = (b * 255) / 128;
    std::array<uint8_t, 256> table{};
    for (int64_t i = 0; i < 256; ++i) {
        int64_t v;
        if (c >= 128) {
            v = i >= 128 ? 255 : 0;
        } else {
            const int64_t n = c <= 0 ? int64_t{Contrast} : 128;
            const int64_t d = c <= 0 ? 128 : 256 - int64_t{Contrast};
            v = std::clamp<int64_t>((i - 128) * n / d + 128, 0, 255);
        }
        table[static_cast<size_t>(i)] = static_cast<uint8_t>(std::clamp<int64_t>(v + offset, 0, 255));
    }
    return table;
}

// Rounds to the nearest integer (halves to the even neighbour, the class library's rounding)
// when the result lies in 0 .. Limit - 1; false for anything else, NaN and infinities included.
bool RoundIntoRange(double Value, int32_t Limit, int32_t& Result) {
    const double rounded = std::nearbyint(Value);
    if (!(rounded >= 0.0 && rounded < static_cast<double>(Limit))) return false;
    Result = static_cast<int32_t>(rounded);
    return true;
}

// Bytes per pixel of a 24-bit bitmap row.
constexpr int32_t kRgbBytes = 3;

// The pixel of a 24-bit bitmap moved to its place after a clockwise turn by Quarters x 90
// degrees; Dest has the turned size.
void TurnBitmap24(const TBitmap& Source, TBitmap& Dest, int32_t Quarters) {
    const int32_t w = Source.Width(), h = Source.Height();
    for (int32_t y = 0; y < Dest.Height(); ++y) {
        uint8_t* row = Dest.ScanLine(y);
        for (int32_t x = 0; x < Dest.Width(); ++x) {
            int32_t sx, sy;
            switch (Quarters) {
                case 1:
                    sx = y;
                    sy = h - 1 - x;
                    break;
                case 2:
                    sx = w - 1 - x;
                    sy = h - 1 - y;
                    break;
                default:
                    sx = w - 1 - y;
                    sy = x;
                    break;
            }
            const uint8_t* from = Source.ScanLine(sy) + sx * kRgbBytes;
            std::copy(from, from + kRgbBytes, row + x * kRgbBytes);
        }
    }
}

}  // namespace

// ---- JPEG checks ------------------------------------------------------------------------------

bool CheckJpegIntegrity(TStream& Stream, int64_t& Start, int64_t& Length, TZkJpegIntegrity Mode) {
    if (Mode == zkjiNone) return false;
    TStreamBytes bytes(Stream);
    const int64_t from = std::max<int64_t>(Stream.Position(), 0);

    int64_t pos = from;
    bool found = false;
    uint8_t byte = 0, next = 0;
    for (; bytes.At(pos, byte); ++pos) {
        if (byte == kMarkerPrefix && bytes.At(pos + 1, next) && next == kSOI) {
            found = true;
            break;
        }
    }
    if (!found) {
        Start = bytes.Size();
        Length = 0;
        Stream.SetPosition(bytes.Size());
        return false;
    }

    Start = pos;
    const bool complete = WalkJpegMarkers(bytes, pos, Mode);
    pos = std::min(pos, bytes.Size());
    Length = pos - Start;
    Stream.SetPosition(pos);
    return complete;
}

bool CheckJpegIntegrity(TStream& Stream, TZkJpegIntegrity Mode) {
    int64_t start = 0, length = 0;
    return CheckJpegIntegrity(Stream, start, length, Mode);
}

int32_t CheckJPEG(const uint8_t* Buffer, int32_t Size, uint8_t& LastByte, bool& InImage, bool& WaitStart) {
    if (Size <= 0 || Buffer == nullptr) return 0;
    int32_t count = 0;
    uint8_t previous = LastByte;
    for (int32_t i = 0; i < Size; ++i) {
        const uint8_t current = Buffer[i];
        if (previous == kMarkerPrefix) {
            if (WaitStart && current == kSOI) {
                InImage = true;
                WaitStart = false;
            } else if (InImage && current == kEOI) {
                InImage = false;
                WaitStart = true;
                ++count;
            }
        }
        previous = current;
    }
    LastByte = previous;
    return count;
}

// ---- MJPEG files ------------------------------------------------------------------------------

bool SaveToStreamMJPEG_(TStream& FileStream, const TZkMBitmap& Frame) {
    if (Frame.IsEmpty()) return false;
    TZkImageWrapper coder;
    coder.GetBitmap()->AssignZkMBitmap(Frame);
    TMemoryStream jpeg;
    if (!coder.SaveToStream(jpeg, nullptr, MjpegFileQuality) || jpeg.Size() == 0) return false;

    const std::string head = "--myboundary\r\nContent-length: " + std::to_string(jpeg.Size()) +
                             "\r\nContent-type: image/jpeg\r\n\r\n";
    FileStream.WriteBuffer(head.data(), static_cast<int64_t>(head.size()));
    FileStream.WriteBuffer(jpeg.Memory(), jpeg.Size());
    return true;
}

// ---- Quarter turns ----------------------------------------------------------------------------

void RotateImg(TZkMBitmap& Frame, TZkRotation Rotation) {
    switch (Rotation) {
        case zkr90: Rotate90A(Frame); break;
        case zkr180: Rotate180A(Frame); break;
        case zkr270: Rotate270A(Frame); break;
        case zkrNone: break;
    }
}

void Rotate90A(TZkMBitmap& Frame) {
    const int32_t w = Frame.Width(), h = Frame.Height();
    const std::vector<uint32_t> old(Frame.Data(), Frame.Data() + Frame.GetLength());
    // The pixel count stays, so the array (and the alpha bytes in it) stays too.
    Frame.SetSize(h, w);
    uint32_t* data = Frame.Data();
    for (int32_t r = 0; r < w; ++r) {
        uint32_t* row = data + static_cast<size_t>(r) * h;
        // New column c of this row is old column r, read from the bottom row upwards.
        const uint32_t* from = old.data() + static_cast<size_t>(h - 1) * w + r;
        for (int32_t c = 0; c < h; ++c, from -= w) row[c] = (row[c] & kAlphaMask) | (*from & kColourMask);
    }
    Frame.SetModifiedData(true);
}

void Rotate180A(TZkMBitmap& Frame) {
    // The turn reverses the pixel array; swapping from both ends needs no copy.
    uint32_t* data = Frame.Data();
    const int64_t count = Frame.GetLength();
    for (int64_t i = 0, j = count - 1; i < j; ++i, --j) {
        const uint32_t a = data[i], b = data[j];
        data[i] = (a & kAlphaMask) | (b & kColourMask);
        data[j] = (b & kAlphaMask) | (a & kColourMask);
    }
    Frame.SetModifiedData(true);
}

void Rotate270A(TZkMBitmap& Frame) {
    const int32_t w = Frame.Width(), h = Frame.Height();
    const std::vector<uint32_t> old(Frame.Data(), Frame.Data() + Frame.GetLength());
    Frame.SetSize(h, w);
    uint32_t* data = Frame.Data();
    for (int32_t r = 0; r < w; ++r) {
        uint32_t* row = data + static_cast<size_t>(r) * h;
        // New row r is old column w - 1 - r, read from the top row downwards.
        const uint32_t* from = old.data() + (w - 1 - r);
        for (int32_t c = 0; c < h; ++c, from += w) row[c] = (row[c] & kAlphaMask) | (*from & kColourMask);
    }
    Frame.SetModifiedData(true);
}

// ---- Brightness and contrast ------------------------------------------------------------------

void BrightnessContrast(TZkMBitmap& Frame, int32_t Brightness, int32_t Contrast) {
    const std::array<uint8_t, 256> table = BrightnessContrastTable(Brightness, Contrast);
    uint32_t* data = Frame.Data();
    const int64_t count = Frame.GetLength();
    for (int64_t i = 0; i < count; ++i) {
        const uint32_t p = data[i];
        data[i] = (p & kAlphaMask) | (uint32_t{table[(p >> 16) & 0xFF]} << 16) |
                  (uint32_t{table[(p >> 8) & 0xFF]} << 8) | table[p & 0xFF];
    }
    Frame.SetModifiedData(true);
}

// ---- Transforms for applications --------------------------------------------------------------

void TransformBitmap(TZkMBitmap& Frame, const XFORM& XForm) {
    const int32_t w = Frame.Width(), h = Frame.Height();
    if (Frame.IsEmpty()) return;
    std::vector<uint32_t> result(static_cast<size_t>(Frame.GetLength()), 0);
    const uint32_t* source = Frame.Data();
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const double tx = x * double{XForm.eM11} + y * double{XForm.eM21} + XForm.eDx;
            const double ty = x * double{XForm.eM12} + y * double{XForm.eM22} + XForm.eDy;
            int32_t dx, dy;
            if (!RoundIntoRange(tx, w, dx) || !RoundIntoRange(ty, h, dy)) continue;
            result[static_cast<size_t>(dy) * w + dx] = source[static_cast<size_t>(y) * w + x];
        }
    }
    std::copy(result.begin(), result.end(), Frame.Data());
    Frame.SetModifiedData(true);
}

void RotateBitmap(TBitmap& Bitmap, double Angle, TColor BackColor) {
    if (!std::isfinite(Angle)) throw EConvertError("Invalid rotation angle " + std::to_string(Angle));
    ConvertBitmapTo24Bit(Bitmap);
    const int32_t w = Bitmap.Width(), h = Bitmap.Height();

    TBitmap source;
    source.Assign(&Bitmap);

    if (std::fmod(Angle, 90.0) == 0.0) {
        const int32_t quarters = static_cast<int32_t>(std::fmod(std::fmod(Angle, 360.0) / 90.0 + 4.0, 4.0));
        if (quarters == 0) return;
        if (quarters == 2) Bitmap.SetSize(w, h);
        else Bitmap.SetSize(h, w);
        TurnBitmap24(source, Bitmap, quarters);
        return;
    }

    // Nearest-pixel inverse mapping: each target pixel centre is turned back by the angle
    // about the centre of the bounding box and takes the source pixel it lands in.
    const double radians = -Angle * std::numbers::pi / 180.0;
    const double cosA = std::cos(radians), sinA = std::sin(radians);
    const int32_t nw = static_cast<int32_t>(std::nearbyint(std::abs(w * cosA) + std::abs(h * sinA)));
    const int32_t nh = static_cast<int32_t>(std::nearbyint(std::abs(w * sinA) + std::abs(h * cosA)));
    Bitmap.SetSize(nw, nh);

    const TColor back = ColorToRGB(BackColor);
    const uint8_t backPixel[kRgbBytes] = {static_cast<uint8_t>((back >> 16) & 0xFF),
                                          static_cast<uint8_t>((back >> 8) & 0xFF), static_cast<uint8_t>(back & 0xFF)};
    for (int32_t y = 0; y < nh; ++y) {
        uint8_t* row = Bitmap.ScanLine(y);
        const double dy = y + 0.5 - nh / 2.0;
        for (int32_t x = 0; x < nw; ++x) {
            const double dx = x + 0.5 - nw / 2.0;
            const double sx = dx * cosA - dy * sinA + w / 2.0;
            const double sy = dx * sinA + dy * cosA + h / 2.0;
            const uint8_t* from = backPixel;
            if (sx >= 0.0 && sx < w && sy >= 0.0 && sy < h)
                from = source.ScanLine(static_cast<int32_t>(sy)) + static_cast<int32_t>(sx) * kRgbBytes;
            std::copy(from, from + kRgbBytes, row + x * kRgbBytes);
        }
    }
}

void CorrectDistortion(TZkMBitmap& Frame, double A, double B, double C, double D) {
    if (Frame.IsEmpty()) return;
    const int32_t w = Frame.Width(), h = Frame.Height();
    const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
    const double s0 = std::min(w, h) / 2.0;
    const double d = D - A + B + C;
    const std::vector<uint32_t> old(Frame.Data(), Frame.Data() + Frame.GetLength());
    uint32_t* data = Frame.Data();
    for (int32_t y = 0; y < h; ++y) {
        const double ny = (y - cy) / s0;
        for (int32_t x = 0; x < w; ++x) {
            const double nx = (x - cx) / s0;
            const double r = std::sqrt(nx * nx + ny * ny);
            double k = 1.0;
            if (r != 0.0) {
                const double radius = (((A * r + B) * r + C) * r + d) * r;
                k = std::abs(r / radius);
            }
            // R(r) = 0 or non-finite factors give no source pixel; the pixel stays.
            if (!std::isfinite(k)) continue;
            int32_t sx, sy;
            if (!RoundIntoRange(nx * k * s0 + cx, w, sx) || !RoundIntoRange(ny * k * s0 + cy, h, sy)) continue;
            data[static_cast<size_t>(y) * w + x] = old[static_cast<size_t>(sy) * w + sx];
        }
    }
    Frame.SetModifiedData(true);
}

void AssignImageToImage(TBitmap& Source, TBitmap& Dest, bool SamePixelFormat) {
    if (Dest.Width() != Source.Width() || Dest.Height() != Source.Height())
        Dest.SetSize(Source.Width(), Source.Height());
    if (SamePixelFormat && Dest.PixelFormat() != Source.PixelFormat()) Dest.SetPixelFormat(Source.PixelFormat());
    // Always take the two locks in the same (address) order, so that two threads copying
    // between the same pair of bitmaps in opposite directions cannot deadlock.
    TCanvas& first = std::less<TCanvas*>()(&Source.Canvas(), &Dest.Canvas()) ? Source.Canvas() : Dest.Canvas();
    TCanvas& second = &first == &Source.Canvas() ? Dest.Canvas() : Source.Canvas();
    first.Lock();
    second.Lock();
    try {
        BitBlt(Dest.Canvas(), 0, 0, Source.Width(), Source.Height(), Source.Canvas(), 0, 0);
    } catch (...) {
        second.Unlock();
        first.Unlock();
        throw;
    }
    second.Unlock();
    first.Unlock();
}

void ConvertBitmapTo24Bit(TBitmap& Bitmap) { Bitmap.SetPixelFormat(pf24bit); }

void ConvertBitmapTo32Bit(TBitmap& Bitmap) { Bitmap.SetPixelFormat(pf32bit); }

}  // namespace orbusta
