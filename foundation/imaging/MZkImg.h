// The JPEG coder facade: a frame holder with a JPEG coder attached, which decodes JPEG from
// streams and files into frames and encodes frames or bitmaps as JPEG, through libjpeg when it
// was loaded, else the Intel JPEG Library, else the class library's JPEG image. A facade owns
// its frame and is used by one thread at a time; facades on different threads code at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/rtl/Classes.h"

namespace orbusta {

class TBitmap;
class TMemoryStream;
class TStream;
class TZkMBitmap;

enum TZkCoderType : uint8_t { zkctAuto, zkctStandart, zkctLibJpeg, zkctIntelJpeg, zkctImgDecmp };

// One DHT marker segment (FF C4, length 418) with the four Huffman tables that JPEG's
// standard suggests: DC luminance, DC chrominance, AC luminance, AC chrominance. Motion-JPEG
// cameras and AVI files leave them out of every frame and count on the decoder knowing them.
inline constexpr size_t DefaultHuffmanSegmentSize = 420;
extern const std::array<uint8_t, DefaultHuffmanSegmentSize> DefaultHuffmanSegment;

class TZkImageWrapper : public TObject {
public:
    // An empty own frame, the coder chosen as for zkctAuto, IsImgError false.
    TZkImageWrapper();
    ~TZkImageWrapper() override;
    TZkImageWrapper(const TZkImageWrapper&) = delete;
    TZkImageWrapper& operator=(const TZkImageWrapper&) = delete;

    // The own frame, still owned by the facade.
    TZkMBitmap* GetBitmap() { return FBitmap.get(); }

    // Stores Value and picks the coder for both directions: libjpeg for zkctAuto or
    // zkctLibJpeg when it is loaded, else the Intel library for zkctAuto or zkctIntelJpeg when
    // it is usable, else the class library's JPEG image.
    void SetCoderType(TZkCoderType Value);
    TZkCoderType CoderType() const { return FCoderType; }
    TZkCoderType CurCoderTypeL() const { return FCurCoderTypeL; }
    TZkCoderType CurCoderTypeS() const { return FCurCoderTypeS; }

    static bool IsLibJpegAvailable();
    static bool IsIntelJpegAvailable();
    static bool IsImgDecmpAvailable() { return false; }

    // Decodes one JPEG image of Size bytes (Size < 1: the rest of the stream) from the
    // stream's position into Bitmap, or into the own frame when Bitmap is null. Every coder
    // reads at most Size bytes and leaves the position right behind them, whatever the result.
    bool LoadFromStream(TStream& Stream, int32_t Size, TZkMBitmap* Bitmap = nullptr);
    // Decodes a JPEG file. The libjpeg coder raises EFOpenError for a file it cannot open.
    bool LoadFromFile(const std::string& FileName, TZkMBitmap* Bitmap = nullptr);
    // Encodes Bitmap, or the own frame when Bitmap is null, at Quality (0..100). The Intel
    // coder raises its writing and pixel-format errors.
    bool SaveToStream(TStream& Stream, TBitmap* Bitmap, int32_t Quality);
    // Encodes into a file (created or replaced) the bytes SaveToStream gives; nothing is
    // written when encoding fails. A file that cannot be created raises EFCreateError.
    bool SaveToFile(const std::string& FileName, TBitmap* Bitmap, int32_t Quality);

    // Set when a decode through the class library's JPEG image raised, or an Intel-library
    // decode from a copied stream failed; only users clear it.
    bool IsImgError = false;

private:
    // Created by the constructor, freed by the destructor.
    std::unique_ptr<TZkMBitmap> FBitmap;
    // Set by SetCoderType; read by the decode (L) and encode (S) dispatch.
    TZkCoderType FCoderType = zkctAuto;
    TZkCoderType FCurCoderTypeL = zkctStandart;
    TZkCoderType FCurCoderTypeS = zkctStandart;
};

// Decodes one JPEG image from the stream's position (to its end) into the frame with the
// class library's JPEG image, first giving an AVI1 Motion-JPEG frame that lacks Huffman
// tables the default ones. Errors of the JPEG image (EInvalidGraphic) reach the caller; the
// frame then keeps its size and pixels.
void VclLoadImgFromStream(TStream& Stream, TZkMBitmap& Bitmap);

// True when at least 11 bytes remain and they start with a start-of-image, an APP0 marker and
// the identifier "AVI1\0" behind its length. The stream position is left unchanged.
bool IsAvi1Jpeg(TStream& Stream);
// The repair of an AVI1 frame: DefaultHuffmanSegment is put in front of the first FF C0 pair
// (start of a baseline frame) unless an FF C4 pair (a Huffman-table segment) comes first or
// neither is found. True when the segment was inserted.
bool InsertDefaultHuffmanSegment(TMemoryStream& Frame);

}  // namespace orbusta
