// The HWL wavelet image format and the numbers behind it: the 39-byte header, quantised
// coefficient planes coded as 2-bit symbols and bit-packed magnitudes, their writers and readers
// over streams and files, and the Haar transforms, colour transform and per-band quantisation
// that make and undo those planes. Plain functions over buffers the caller owns; any thread, one
// call per buffer at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace orbusta {

class TStream;

// The header, 39 bytes on the wire with no padding, every number little-endian.
inline constexpr int64_t HWL_HEADER_SIZE = 39;
// The quantisation tables of the codec object hold 18 doubles and a table has depth + 2
// entries, so no image deeper than 16 can be read into them.
inline constexpr uint32_t HWL_TABLE_SIZE = 18;
inline constexpr uint32_t HWL_MAX_DEPTH = HWL_TABLE_SIZE - 2;
// Bits of a magnitude field: a symbol-1 run length is shifted by them, and a field is at most
// one byte wide.
inline constexpr uint32_t HWL_MIN_BITS = 1;
inline constexpr uint32_t HWL_MAX_BITS = 8;

struct HWL_Header {
    uint16_t ID[3] = {'H', 'W', 'L'};  // UTF-16LE code units
    uint16_t width = 0;                // coefficient plane width
    uint16_t height = 0;
    uint8_t bpp = 0;                                         // 8: one grey channel; 24: Y, U, V
    uint8_t depth = 0;                                       // the transform has depth + 1 levels
    uint32_t bitsr = 0, bitsg = 0, bitsb = 0;                // symbol slots of channels 1, 2, 3
    uint32_t datar = 0, datag = 0, datab = 0;                // magnitude fields of channels 1, 2, 3
    uint8_t quantbitsy = 0, quantbitsu = 0, quantbitsv = 0;  // bits a field, channels 1, 2, 3
};

void ZkHWLHeaderToBytes(const HWL_Header& Header, uint8_t* Out);  // Out: HWL_HEADER_SIZE bytes
HWL_Header ZkHWLHeaderFromBytes(const uint8_t* In);               // In: HWL_HEADER_SIZE bytes

// The whole length of the image the header describes (header, tables, every channel's symbol
// and magnitude bytes), or -1 when this reader does not take it: an ID other than "HWL", a depth
// above HWL_MAX_DEPTH, or, for bpp 8 and 24, a channel whose bits lie outside 1 to 8 or whose
// symbols could not cover its width x height coefficients (the writer always covers them all, so
// a header that cannot would only make a reader set up planes that no byte fills). A bpp other
// than 8 and 24 is the header alone.
int64_t ZkHWLImageSize(const HWL_Header& Header);

// ---------------------------------------------------------------------------------------------
// One channel's coefficients as symbols and fields

// Symbols: 0 one zero; 1 a run of zeros, whose next slot holds the run length's high part and
// whose field its low Bits bits; 2 a positive and 3 a negative coefficient, with the magnitude
// as the field. Both sequences are packed as they go on the wire: four symbols a byte from bit
// 0 up, fields of Bits bits least significant bit first across the bytes.
struct TZkHWLChannelCode {
    uint32_t SymbolCount = 0;  // slots, the run-length slots included
    uint32_t FieldCount = 0;
    std::vector<uint8_t> Symbols;  // ceil(SymbolCount / 4) bytes
    std::vector<uint8_t> Fields;   // ceil(FieldCount * Bits / 8) bytes
};

// How many zeros follow index I among Q[0 .. N - 2] (the last coefficient is never part of a
// run), at most 4 * 2^Bits - 1.
uint32_t FindZeroRun(const int32_t* Q, size_t N, size_t I, uint32_t Bits);
// Codes the N coefficients of Q with Bits (1 to 8) bits a field; a run is taken only when it
// saves slots, i.e. for more than (Bits + 4) div 2 following zeros. Every field is masked to its
// Bits bits, so a magnitude out of range cannot spill into the next field.
void EncodeChannelSymbols(const int32_t* Q, size_t N, uint32_t Bits, TZkHWLChannelCode& Out);
// Decodes SymbolCount symbols and FieldCount fields into Q[0 .. N - 1]; decoding stops at the
// first slot, field or coefficient that is missing (a run past the plane's end, too few
// fields), and every coefficient from there on is 0. Counts beyond what the byte spans hold are
// cut to them.
void DecodeChannelSymbols(std::span<const uint8_t> Symbols, uint32_t SymbolCount, std::span<const uint8_t> Fields,
                          uint32_t FieldCount, uint32_t Bits, int32_t* Q, size_t N);

// The packing alone, for callers that hold one value a symbol or field.
std::vector<uint8_t> ZkHWLPackSymbols(std::span<const uint8_t> Symbols);
std::vector<uint8_t> ZkHWLPackFields(std::span<const uint32_t> Fields, uint32_t Bits);

// ---------------------------------------------------------------------------------------------
// Images on streams and in files

// Writes one image at the stream's position: the header, the tables (Table1 only for Bpp 8;
// Depth + 2 entries each), then every channel's symbol and magnitude bytes. Q1..Q3 hold
// Width x Height coefficients each (only Q1 for Bpp 8), BitsY..BitsV the bits a field of channels
// 1..3. Returns false and writes nothing for a Bpp other than 8 and 24. Raises EZkMediaError for
// arguments no reader could take back: a size of 0 or above 65535, a depth above HWL_MAX_DEPTH,
// bits outside 1 to 8, planes or tables shorter than the image needs.
bool WriteHWLToStream(TStream& Stream, std::span<const int32_t> Q1, std::span<const int32_t> Q2,
                      std::span<const int32_t> Q3, uint32_t Width, uint32_t Height, uint32_t Bpp, uint32_t Depth,
                      std::span<const double> Table1, std::span<const double> Table2, std::span<const double> Table3,
                      uint8_t BitsY, uint8_t BitsU, uint8_t BitsV);
// Writes one image whose channels are coded already: Header's size, bpp, depth and bits as they
// are (checked as WriteHWLToStream checks them), its counts taken from Codes (one for bpp 8,
// three for 24), then the tables (Depth + 2 entries each) and every channel's bytes.
void ZkHWLWriteCoded(TStream& Stream, HWL_Header Header, std::span<const double> Table1, std::span<const double> Table2,
                     std::span<const double> Table3, std::span<const TZkHWLChannelCode> Codes);
// The same into a new file (created or replaced); file errors raise the stream's errors.
bool WriteHWL(const std::string& FileName, std::span<const int32_t> Q1, std::span<const int32_t> Q2,
              std::span<const int32_t> Q3, uint32_t Width, uint32_t Height, uint32_t Bpp, uint32_t Depth,
              std::span<const double> Table1, std::span<const double> Table2, std::span<const double> Table3,
              uint8_t BitsY, uint8_t BitsU, uint8_t BitsV);

// Decodes the image in Image (Size bytes, starting with its header) into the planes and tables:
// every plane that a channel fills gets all its width x height coefficients, 0 where the
// channel codes none. False, with nothing
// written, when the image is not one ZkHWLImageSize takes, Size is shorter than the image, or a
// plane or table is shorter than the image needs; true and nothing written for a bpp other than
// 8 and 24.
bool ZkHWLDecodeImage(const uint8_t* Image, int64_t Size, std::span<int32_t> Q1, std::span<int32_t> Q2,
                      std::span<int32_t> Q3, std::span<double> Table1, std::span<double> Table2,
                      std::span<double> Table3);

// Reads one image at the stream's position into the planes and tables, as ZkHWLDecodeImage.
// False when fewer than 39 bytes are left (nothing is read) or the header, the room in the planes
// and tables or the bytes left do not hold the whole image (the position is then just after the
// header); the planes and tables are untouched then. True otherwise, the position after the
// image; for a bpp other than 8 and 24 only the header is consumed and nothing is decoded, yet
// the answer is true: such an image has nothing this format defines to decode.
bool ReadHWLFromStream(TStream& Stream, std::span<int32_t> Q1, std::span<int32_t> Q2, std::span<int32_t> Q3,
                       std::span<double> Table1, std::span<double> Table2, std::span<double> Table3);
// The same from a file. A file shorter than its header says raises EReadError; a header this
// reader does not take, or planes and tables too short for it, raise EZkMediaError. Nothing is
// written into the planes unless the whole image was read.
void ReadHWL(const std::string& FileName, std::span<int32_t> Q1, std::span<int32_t> Q2, std::span<int32_t> Q3,
             std::span<double> Table1, std::span<double> Table2, std::span<double> Table3);
// The first 39 bytes of a file; a shorter file raises EReadError.
void ReadHeaderHWL(const std::string& FileName, HWL_Header& Header);

// ---------------------------------------------------------------------------------------------
// Transforms and quantisation
//
// A plane is Stride x rows doubles, row by row; a level works on its top-left W x H region. In a
// transformed plane the approximation band of the last level lies in the top-left corner and
// each level's three detail bands around it: level l covers (W shr l) x (H shr l), and its detail
// bands are the part of that region outside the top-left (W shr (l + 1)) x (H shr (l + 1)).
// Src and Dst may be the same plane. Scratch is reused between calls when given.

// One Haar step on the region's rows, then its columns, each pair (a, b) giving (a + b) c and
// (a - b) c with c = 1 / sqrt(2); for an odd W or H the region's last column or row becomes 0.
// With Depth > 0 the same again on the top-left (W div 2) x (H div 2) of Dst, Depth - 1.
void WaveletGS(const double* Src, double* Dst, uint32_t W, uint32_t H, uint32_t FullW, uint32_t FullH, uint32_t Depth,
               std::vector<double>* Scratch = nullptr);
// WaveletGS of a W x H plane (row length FullW in Dst) whose rows SourceRow writes, W values
// for row Y, when asked: the plane itself is never stored, and its rows are read once each.
void WaveletRowsGS(const std::function<void(uint32_t Y, double* Row)>& SourceRow, double* Dst, uint32_t W, uint32_t H,
                   uint32_t FullW, uint32_t FullH, uint32_t Depth, std::vector<double>* Scratch = nullptr);
// The inverse: the inner (W div 2) x (H div 2) region of Src is rebuilt in place first when
// Depth > 0; then columns, then rows. A pair with a zero detail inside the sequence (not the
// first or the last pair) is rebuilt with a 0.2 / 0.8 blend toward a neighbouring approximation
// where the neighbours show an edge, which smooths the steps that quantised details leave.
void DeWaveletGS(double* Src, double* Dst, uint32_t W, uint32_t H, uint32_t Stride, uint32_t FullH, uint32_t Depth,
                 std::vector<double>* Scratch = nullptr);

// DeWaveletGS of several planes of one size at once, handing every rebuilt row of all of them
// (W values each, top row first) to Sink instead of storing it: the inner levels are rebuilt
// in place first, the outermost level row by row. Ready, when given, is called once for each
// row Y of the planes before anything reads it (all up front when Depth is above 0), so that
// rows can be filled as the rebuild comes to them.
void DeWaveletRowsGS(std::span<double* const> Planes, uint32_t W, uint32_t H, uint32_t Stride, uint32_t FullH,
                     uint32_t Depth, std::vector<double>* Scratch,
                     const std::function<void(uint32_t Y, std::span<const double* const> Rows)>& Sink,
                     const std::function<void(uint32_t Y)>& Ready);
void DeWaveletRowsGS(std::span<double* const> Planes, uint32_t W, uint32_t H, uint32_t Stride, uint32_t FullH,
                     uint32_t Depth, std::vector<double>* Scratch,
                     const std::function<void(uint32_t Y, std::span<const double* const> Rows)>& Sink);

// DeWaveletGS of several planes of one size at Depth InverseDepth, then WaveletGS of each in
// place at ForwardDepth, as one pass over the outermost level: each pair of rebuilt rows goes,
// after Between (given the rows of all planes, W values each, to change in place), straight
// into the forward level. The planes end as the two steps one after the other leave them.
// Ready as for DeWaveletRowsGS (all rows up front when InverseDepth is above 0); Done, when
// given, is called once for each row Y when its final values are in the planes (all at the end
// when ForwardDepth is above 0).
void DeWaveletRecodeGS(std::span<double* const> Planes, uint32_t W, uint32_t H, uint32_t Stride, uint32_t FullH,
                       uint32_t InverseDepth, uint32_t ForwardDepth, std::vector<double>* Scratch,
                       const std::function<void(std::span<double* const> Rows)>& Between,
                       const std::function<void(uint32_t Y)>& Ready = nullptr,
                       const std::function<void(uint32_t Y)>& Done = nullptr);

// The colour transform between R, G, B and Y, U, V of one pixel, also one channel at a time.
inline double ZkHWLLuma(double R, double G, double B) { return 0.3 * R + 0.59 * G + 0.11 * B; }
inline double ZkHWLChromaU(double B, double Y) { return 0.493 * (B - Y); }
inline double ZkHWLChromaV(double R, double Y) { return 0.877 * (R - Y); }
inline void ZkHWLRgbToYuv(double R, double G, double B, double& Y, double& U, double& V) {
    Y = ZkHWLLuma(R, G, B);
    U = ZkHWLChromaU(B, Y);
    V = ZkHWLChromaV(R, Y);
}
inline void ZkHWLYuvToRgb(double Y, double U, double V, double& R, double& G, double& B) {
    R = Y + 1.140251 * V;
    B = Y + 2.028398 * U;
    G = (Y - 0.3 * R - 0.11 * B) * 1.694915;
}

// Y, U, V of the R, G, B region, each then transformed by WaveletGS. An output plane may be
// the input plane in the same place (OutY R, OutU G, OutV B).
void WaveletRGB(const double* R, const double* G, const double* B, double* OutY, double* OutU, double* OutV, uint32_t W,
                uint32_t H, uint32_t FullW, uint32_t FullH, uint32_t Depth, std::vector<double>* Scratch = nullptr);
// Each of Y, U, V inverse-transformed by DeWaveletGS, then turned back into R, G, B. An output
// plane may be the input plane in the same place (OutR Y, OutG U, OutB V).
void DeWaveletRGB(double* Y, double* U, double* V, double* OutR, double* OutG, double* OutB, uint32_t W, uint32_t H,
                  uint32_t Stride, uint32_t FullH, uint32_t Depth, std::vector<double>* Scratch = nullptr);

// In rows 0 .. (H shr (Depth + 1)) - 1, from column W shr (Depth + 1) to W - 1: NaN and infinite
// coefficients and those with 0 < |c| <= Eps become 0. Returns how many were zeroed. Bits is not
// used.
uint32_t WaveletZeroOutGS(double* Plane, uint32_t Eps, uint32_t Bits, uint32_t W, uint32_t H, uint32_t Depth);

// Per-band linear quantisation of a W x H plane: NaN and infinite coefficients become 0; each
// level's detail bands, then the approximation band, get the factor f = (2^Bits - 1) / the
// largest magnitude in them (0 for bands of zeros), stored in Table[level] (Table[Depth + 1] for
// the approximation), and Q := c * f rounded to the nearest integer, halves to even. So every
// magnitude stays below 2^Bits. Table holds at least Depth + 2 entries. Rebuilt, when given
// (it may be Plane), receives in the same pass what DeWaveletQuantGS would make of Q and Table.
void WaveletQuantGS(double* Plane, int32_t* Q, uint32_t W, uint32_t H, uint32_t Depth, uint32_t Bits, double* Table,
                    double* Rebuilt = nullptr);
// WaveletQuantGS in two steps: every band's factor into Table (clearing NaN and infinite
// coefficients of a band they would keep from a finite range), then row Y of every band
// quantised with those factors and, where Rebuilt is given, dequantised again.
void WaveletBandFactorsGS(double* Plane, uint32_t W, uint32_t H, uint32_t Depth, uint32_t Bits, double* Table);
void WaveletQuantRowGS(double* Plane, int32_t* Q, uint32_t W, uint32_t H, uint32_t Depth, uint32_t Bits,
                       const double* Table, uint32_t Y, double* Rebuilt = nullptr);
// The range of every band of a W x H plane coded at Depth, gathered row by row as the rows are
// finished (Fold), and from those the factors WaveletBandFactorsGS would find (Factors).
// Factors answers false and writes nothing when a row held a NaN or an infinity, or the
// arguments are out of range: such a plane needs WaveletBandFactorsGS.
struct TZkHWLBandRanges {
    TZkHWLBandRanges(uint32_t W, uint32_t H, uint32_t Depth);
    void Fold(const double* Row, uint32_t Y);
    bool Factors(uint32_t Bits, double* Table) const;

    uint32_t W, H, Depth;
    std::array<double, HWL_TABLE_SIZE> Min, Max;
    bool NaN = false;
};
void WaveletQuantRGB(double* Y, double* U, double* V, int32_t* QY, int32_t* QU, int32_t* QV, uint32_t W, uint32_t H,
                     uint32_t Depth, uint32_t BitsY, uint32_t BitsU, uint32_t BitsV, double* TableY, double* TableU,
                     double* TableV);
// The zero entries of a W x H quantised plane.
uint32_t WaveletCountZerosGS(const int32_t* Q, uint32_t W, uint32_t H);
// The inverse: Plane := Q x (1 / the band's factor), 0 where the factor is 0.
void DeWaveletQuantGS(const int32_t* Q, double* Plane, uint32_t W, uint32_t H, uint32_t Depth, const double* Table);
// Row Y of DeWaveletQuantGS.
void DeWaveletQuantRowGS(const int32_t* Q, double* Plane, uint32_t W, uint32_t H, uint32_t Depth, const double* Table,
                         uint32_t Y);
void DeWaveletQuantRGB(const int32_t* QY, const int32_t* QU, const int32_t* QV, double* Y, double* U, double* V,
                       uint32_t W, uint32_t H, uint32_t Depth, const double* TableY, const double* TableU,
                       const double* TableV);

// The nearest integer, halves to even, of a value below 2^51 in magnitude: adding and taking
// away 1.5 * 2^52 leaves no bits below the units, and the addition rounds as the default
// rounding mode does. Much faster than a call of nearbyint for every coefficient.
inline double ZkRoundHalfEven(double Value) {
    constexpr double kShift = 6755399441055744.0;
    return (Value + kShift) - kShift;
}

// A plane value as a pixel byte: NaN, zero or negative give 0, 255 or more 255, anything else
// the nearest integer (halves to even).
inline uint8_t ZkHWLToByte(double Value) {
    const double v = Value > 0 ? Value : 0;  // NaN too
    return uint8_t(ZkRoundHalfEven(v < 255 ? v : 255));
}

}  // namespace orbusta
