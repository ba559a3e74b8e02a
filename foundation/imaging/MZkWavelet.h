// The HWL codec object: codes a picture as one HWL image and decodes one back into a picture,
// with its coding parameters, a quality scale over them and every working plane. It owns its
// bitmaps, frame and planes; one thread uses an object at a time (a sender's coding lock, a
// receiver's decode thread), and objects on different threads code at the same time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/imaging/MZkWaveFuncs.h"
#include "platform/rtl/Classes.h"

namespace orbusta {

class TBitmap;
class TStream;
class TZkMBitmap;
class TZkMCustomBitmap;

class TWavelet : public TObject {
public:
    // Working size 1 x 1, colour, no picture.
    TWavelet();
    ~TWavelet() override;
    TWavelet(const TWavelet&) = delete;
    TWavelet& operator=(const TWavelet&) = delete;

    // The picture to code: a copy, one column and one row larger than the source. The added
    // column and row repeat the source's last column and row; the transform pairs them with
    // picture pixels only for an odd source size, and a decoder drops them.
    void SetSourceImage(const TBitmap* Bitmap);
    // The same from a frame's pixels, without going through its class-library view.
    void SetSourceImage(const TZkMCustomBitmap& Frame);

    // Parameters. SetDefault: the deepest transform the last size allowed, zero-out below 25,
    // 6 / 8 / 8 bits. SetBest: depth 0, no zero-out, 8 / 8 / 8 bits. SetCompressionQuality(q),
    // q held to 0 .. 100, x = 100 - q: eps x div 5, depth min(x div 14, 7), channel-1 bits
    // max(q div 14 + 1, 3), channel-2 and -3 bits min(q div 14, 7) + 1. The depth is lowered to
    // what the working size allows when a picture is coded.
    void SetDefault();
    void SetBest();
    void SetCompressionQuality(int32_t Quality);
    // 100 - eps.
    int32_t GetCompressionQuality() const;

    // Codes the picture of SetSourceImage as one HWL image at the stream's position. Writes
    // nothing and answers false for a picture narrower or lower than 2 pixels, or larger than
    // an HWL image or the JPEG coders' size limit holds.
    bool WriteHWLToStream(TStream& Stream);
    // Decodes one HWL image at the stream's position; the picture is then coded once more at
    // depth 0 with 8 bits and rebuilt, and that rebuilt picture is what BitmapHWL shows. The
    // header is checked before anything changes: the HWL ID, depth at most 16, bits 1 to 8, a
    // size within the JPEG coders' limit, and the whole image left in the stream. False, with
    // the picture, the parameters and the stream's position as they were, when a check fails or
    // the image is neither 8 nor 24 bits a pixel (nothing to decode). True, the position after
    // the image, when a picture was decoded.
    bool ReadHWLFromStream(TStream& Stream);

    // The decoded picture as a frame, made from BitmapHWL on first call and refreshed by every
    // later decode; it stays the object's. The picture is one column and one row larger than
    // the frame that was coded.
    TZkMBitmap* GetBitmapHWL();
    // The decoded picture: 32-bit pixels, blue, green, red, 0 (a grey value in all three).
    TBitmap* BitmapHWL() { return FBitmapHWL.get(); }

    // File operations. LoadFileBMP: only the first call does anything: the BMP file becomes the
    // picture to code, as it is (no added column and row), grey when all its pixels are, depth
    // 3, eps 25, bits 6 / 8 / 8. OpenHWL: reads and decodes an HWL file, coding the picture once
    // more with the file's own parameters; a short file raises EReadError, an image this codec
    // does not take EZkMediaError, and the picture then stays. SaveHWL: the image last coded or
    // decoded into a new file, coding the picture of SetSourceImage or LoadFileBMP first when it
    // has not been coded yet; EZkMediaError when there is nothing to save.
    void LoadFileBMP(const std::string& FileName);
    void OpenHWL(const std::string& FileName);
    void SaveHWL(const std::string& FileName);

    // What the object holds: working size, 8 (grey) or 24 bits a pixel, depth, zero-out
    // threshold, bits a field of channels 1 to 3, and the deepest transform the size allows.
    uint32_t Width() const { return pic_width; }
    uint32_t Height() const { return pic_height; }
    uint32_t Bpp() const { return pic_bpp; }
    uint32_t SubdivisionDepth() const { return pic_subdivisiondepth; }
    uint32_t Eps() const { return pic_eps; }
    uint32_t QuantBitsY() const { return pic_quantbitsy; }
    uint32_t QuantBitsU() const { return pic_quantbitsu; }
    uint32_t QuantBitsV() const { return pic_quantbitsv; }
    uint32_t MaxSubdivisionDepth() const { return MaxSubdivisionSpin; }

private:
    // The header and the image bytes of a decode, checked: quantised planes and tables filled,
    // parameters taken. Nothing changes when it answers false.
    bool DecodeImage(const uint8_t* Image, int64_t Size);
    // The decoded coefficients rebuilt into the picture (Y, U, V turned into R, G, B and back,
    // as the picture is) and coded forward with the current parameters, zeroed out and each
    // band's factor put in the tables: the planes then hold the coefficients that copyBitmap
    // quantises and rebuilds.
    void ReCalcHWL();
    // Working size from the header, bits, depth, eps 0.
    void SetHWL(const HWL_Header& Header);
    // The picture to code through transform, zero-out and quantisation into the quantised
    // planes; with Symbols each channel's symbols and fields too.
    void CodeSource(bool Symbols);
    // Plane's coefficients zeroed out and quantised into channel C's plane and table.
    void QuantiseChannel(std::vector<double>& Plane, int C, uint32_t Bits);
    // The quantised planes of the image last coded (the first three times for grey).
    std::array<std::span<const int32_t>, 3> CodedPlanes() const;
    void getMaxSubdivisionDepth();
    uint32_t getBPP() const;
    void ReLoadHWL();
    // Grow-only working planes of N values: Doubles picture planes, Ints quantised ones.
    void allocPlanes(size_t N, int Doubles, int Ints);
    // The coefficients ReCalcHWL leaves quantised into the quantised planes, dequantised and
    // rebuilt row by row into BitmapHWL, then the frame.
    void copyBitmap();
    void ApplyEdgeCopy();

    bool init_dirty_flag = true;
    uint32_t MaxSubdivisionSpin = 0;
    uint32_t pic_height = 1;
    uint32_t pic_width = 1;
    uint32_t pic_bpp = 24;
    uint32_t pic_subdivisiondepth = 0;
    uint32_t pic_eps = 0;
    uint32_t pic_quantbitsy = 8;
    uint32_t pic_quantbitsu = 8;
    uint32_t pic_quantbitsv = 8;
    // The depth of the image DecodeImage left in the quantised planes.
    uint32_t FDecodedDepth = 0;

    // Set by SetSourceImage and LoadFileBMP, read by the coding.
    std::unique_ptr<TBitmap> pic_bitmap;
    bool FSourcePending = false;

    // Working planes, width x height each, grown to the largest size seen. Picture planes: the
    // decoded Y, U, V coefficients (grey: the first), rebuilt and coded again in place;
    // quantised planes and tables of channels 1 to 3 (grey: the first). One set of planes
    // serves every step, so an object holds three picture planes, three quantised planes, the
    // spare plane (coding only) and a quarter-size scratch at the most.
    std::vector<double> FPlane[3];
    std::vector<int32_t> FQuant[3];
    std::array<double, HWL_TABLE_SIZE> FTable[3] = {};
    // The plane a channel is coded into from the pixels; the scratch of the deeper levels; the
    // coded channels of the last WriteHWLToStream.
    std::vector<double> FSpare;
    std::vector<double> FScratch;
    TZkHWLChannelCode FCodes[3];

    // The image the quantised planes hold, as it was coded: what SaveHWL writes.
    bool FCoded = false;
    HWL_Header FCodedHeader;

    std::unique_ptr<TBitmap> FBitmapHWL;
    std::unique_ptr<TZkMBitmap> FZkBitmapHWL;
};

// Decodes an HWL file into raw pixels: a byte a pixel for an 8-bit image, four (blue, green,
// red, 0) for a 24-bit one, rows top down. Realloc sizes Buffer to the image first; without it a
// Buffer too small raises EZkMediaError. The file's errors raise as OpenHWL's.
void HWL2Mem(std::vector<uint8_t>& Buffer, HWL_Header& Header, const std::string& FileName, bool Realloc);

}  // namespace orbusta
