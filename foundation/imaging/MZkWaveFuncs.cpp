/*
 * Stores planes of integer coefficients as HWL images and reads them back: a 39-byte header,
 * tables of doubles, then for each channel a block of 2-bit symbols followed by a block of narrow
 * bit fields. Symbol 0 is a single zero, 1 opens a run of zeros, and 2 and 3 are a positive and a
 * negative value whose magnitude is in the next field. Writers check their arguments and code the
 * channels in memory before the stream is touched. Readers parse the header, let ZkHWLImageSize
 * judge it and derive the full length, compare that with the data and the caller's spans, and only
 * then decode without further length checks. Encoder and decoder share the symbol and run rules,
 * so a change to one needs the other.
 */
#include "foundation/imaging/MZkWaveFuncs.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "foundation/base/MZkType.h"
#include "platform/rtl/LittleEndian.h"
#include "platform/rtl/Streams.h"

namespace orbusta {

namespace {

// Stored as three 16-bit values, so the identifier takes six bytes of the header.
constexpr uint16_t kID[3] = {'H', 'W', 'L'};

// The low half goes first, so the file holds the exact bit pattern in little-endian order whatever
// the machine's own order is.
void PutDouble(uint8_t* P, double V) {
    const auto bits = std::bit_cast<uint64_t>(V);
    Put32(P, uint32_t(bits));
    Put32(P + 4, uint32_t(bits >> 32));
}
// The halves are widened to 64 bits first, as shifting a 32-bit value by 32 is undefined.
double GetDouble(const uint8_t* P) { return std::bit_cast<double>(uint64_t{Get32(P)} | uint64_t{Get32(P + 4)} << 32); }

// Rounds up to whole bytes: 5 symbols take 2. The 64-bit sum keeps a count near 2^32 from wrapping
// to a tiny size.
uint64_t SymbolBytes(uint32_t Count) { return (uint64_t{Count} + 3) / 4; }
// Rounds up likewise: 3 fields of 5 bits are 15 bits and take 2 bytes.
uint64_t FieldBytes(uint32_t Count, uint32_t Bits) { return (uint64_t{Count} * Bits + 7) / 8; }
// The shifts and masks by Bits throughout the coder rely on this range of 1 to 8.
bool BitsValid(uint32_t Bits) { return Bits >= HWL_MIN_BITS && Bits <= HWL_MAX_BITS; }

// The most coefficients Count slots can stand for: a run takes two slots for up to 4 * 2^Bits
// zeros, any other symbol one slot for one coefficient.
uint64_t Coverage(uint32_t Count, uint32_t Bits) { return uint64_t{Count / 2} * (uint64_t{4} << Bits) + Count % 2; }

struct TChannelHead {
    uint32_t Symbols;
    uint32_t Fields;
    uint32_t Bits;
};

// A pixel depth other than 8 or 24 gives 0 channels, which the readers treat as an image made of
// its header alone.
int ChannelCount(const HWL_Header& H) { return H.bpp == 8 ? 1 : H.bpp == 24 ? 3 : 0; }

// The header names counts after r, g, b and field widths after y, u, v; channel 0 pairs r with y,
// 1 pairs g with u and 2 pairs b with v. The bits members hold symbol counts and the data members
// field counts.
TChannelHead ChannelOf(const HWL_Header& H, int C) {
    switch (C) {
        case 0: return {H.bitsr, H.datar, H.quantbitsy};
        case 1: return {H.bitsg, H.datag, H.quantbitsu};
        default: return {H.bitsb, H.datab, H.quantbitsv};
    }
}

// Writes symbols four a byte from bit 0 up.
class TSymbolWriter {
public:
    explicit TSymbolWriter(std::vector<uint8_t>& Out) : FOut(Out) {}
    void Put(uint32_t Symbol) {
        // The count's low two bits choose the bit pair: symbols 1, 2, 3, 0 become 1 + 8 + 48 =
        // 0x39.
        FCur |= uint8_t((Symbol & 3u) << (2 * (FCount & 3u)));
        if ((++FCount & 3u) == 0) {
            FOut.push_back(FCur);
            FCur = 0;
        }
    }
    // Flushes a partly filled byte with zeros in its unused pairs. These look like symbol 0, so a
    // reader needs the returned count to know where the symbols end. Call it once, after the last
    // Put: a second call would append the partial byte again.
    uint32_t Finish() {
        if ((FCount & 3u) != 0) FOut.push_back(FCur);
        return FCount;
    }

private:
    std::vector<uint8_t>& FOut;
    uint8_t FCur = 0;
    uint32_t FCount = 0;
};

// Writes Bits-wide fields least significant bit first.
class TFieldWriter {
public:
    TFieldWriter(std::vector<uint8_t>& Out, uint32_t Bits) : FOut(Out), FBits(Bits), FMask((1u << Bits) - 1u) {}
    void Put(uint32_t Value) {
        // Bits above the field width are dropped, so a value returns unchanged only if it is below
        // 2^Bits. With 3-bit fields, 5, 2 and 7 gather as 5 + 16 + 448 = 0x1D5: byte 0xD5 goes out
        // and one bit stays held for the next field or Finish.
        FAcc |= uint64_t{Value & FMask} << FHeld;
        FHeld += FBits;
        ++FCount;
        while (FHeld >= 8) {
            FOut.push_back(uint8_t(FAcc));
            FAcc >>= 8;
            FHeld -= 8;
        }
    }
    uint32_t Finish() {
        if (FHeld > 0) FOut.push_back(uint8_t(FAcc));
        FAcc = 0;
        FHeld = 0;
        return FCount;
    }

private:
    std::vector<uint8_t>& FOut;
    const uint32_t FBits;
    const uint32_t FMask;
    uint64_t FAcc = 0;
    uint32_t FHeld = 0;
    uint32_t FCount = 0;
};

// Reads Bits-wide fields in order; past the last byte it reads zeros.
class TFieldReader {
public:
    TFieldReader(std::span<const uint8_t> Bytes, uint32_t Bits)
        : FBytes(Bytes), FBits(Bits), FMask((1u << Bits) - 1u) {}
    uint32_t Get() {
        // At most one byte is fetched for a field, since fewer than Bits bits are held and Bits is
        // at most 8. The reader keeps a view of the bytes, which must outlive it.
        while (FHeld < FBits) {
            const uint64_t next = FPos < FBytes.size() ? FBytes[FPos] : 0;
            ++FPos;
            FAcc |= next << FHeld;
            FHeld += 8;
        }
        const uint32_t v = uint32_t(FAcc) & FMask;
        FAcc >>= FBits;
        FHeld -= FBits;
        return v;
    }

private:
    std::span<const uint8_t> FBytes;
    const uint32_t FBits;
    const uint32_t FMask;
    size_t FPos = 0;
    uint64_t FAcc = 0;
    uint32_t FHeld = 0;
};

// Planes: whether Q1..Q3 are to be checked too (they are not when the channels come coded).
void CheckWriteArguments(std::span<const int32_t> Q1, std::span<const int32_t> Q2, std::span<const int32_t> Q3,
                         uint32_t Width, uint32_t Height, uint32_t Bpp, uint32_t Depth, std::span<const double> T1,
                         std::span<const double> T2, std::span<const double> T3, uint8_t BitsY, uint8_t BitsU,
                         uint8_t BitsV, bool Planes) {
    // The header has 16 bits for each dimension, so larger sizes could not be stored.
    if (Width == 0 || Height == 0 || Width > UINT16_MAX || Height > UINT16_MAX)
        throw EZkMediaError("HWL: an image of " + std::to_string(Width) + " x " + std::to_string(Height) +
                            " cannot be written");
    if (Depth > HWL_MAX_DEPTH) throw EZkMediaError("HWL: depth " + std::to_string(Depth) + " cannot be written");
    const size_t n = size_t(Width) * Height;
    // Depth is bounded above, so adding 2 cannot wrap; PutTable writes the same number of entries.
    const size_t table = Depth + 2;
    const bool colour = Bpp == 24;
    // A grey image has no second or third channel, so those widths, planes and tables are not
    // looked at and may be empty.
    if (!BitsValid(BitsY) || (colour && (!BitsValid(BitsU) || !BitsValid(BitsV))))
        throw EZkMediaError("HWL: bits a field must lie in 1 to 8");
    const bool planesShort = Planes && (Q1.size() < n || (colour && (Q2.size() < n || Q3.size() < n)));
    if (planesShort || T1.size() < table || (colour && (T2.size() < table || T3.size() < table)))
        throw EZkMediaError("HWL: the planes or tables are smaller than the image");
}

void PutTable(std::vector<uint8_t>& Out, std::span<const double> Table, uint32_t Depth) {
    for (uint32_t i = 0; i < Depth + 2; ++i) {
        uint8_t b[8];
        PutDouble(b, Table[i]);
        Out.insert(Out.end(), b, b + 8);
    }
}

// The planes and tables a decode writes: where they are and how many entries they must hold.
struct TDecodeTargets {
    // Views of the caller's memory, indexed by channel; entries of channels the image does not
    // have may be empty.
    std::span<int32_t> Q[3];
    std::span<double> T[3];
};

// Larger spans are accepted, and the entries beyond the image's size are left untouched.
bool TargetsFit(const HWL_Header& H, const TDecodeTargets& D) {
    const size_t n = size_t(H.width) * H.height;
    const size_t table = size_t(H.depth) + 2;
    for (int c = 0; c < ChannelCount(H); ++c)
        if (D.Q[c].size() < n || D.T[c].size() < table) return false;
    return true;
}

// Decodes an image whose every byte is known to be there.
void DecodeChecked(const uint8_t* Image, const HWL_Header& H, const TDecodeTargets& D) {
    const int channels = ChannelCount(H);
    const size_t n = size_t(H.width) * H.height;
    const uint32_t table = uint32_t(H.depth) + 2;
    // The tables of all channels lie together in front of the coded data, hence two separate
    // loops. For a colour image of depth 3 they take 3 * 5 * 8 = 120 bytes, so the first symbols
    // start at offset 159.
    const uint8_t* p = Image + HWL_HEADER_SIZE;
    for (int c = 0; c < channels; ++c)
        for (uint32_t i = 0; i < table; ++i, p += 8) D.T[c][i] = GetDouble(p);
    for (int c = 0; c < channels; ++c) {
        const TChannelHead ch = ChannelOf(H, c);
        const size_t sb = size_t(SymbolBytes(ch.Symbols)), fb = size_t(FieldBytes(ch.Fields, ch.Bits));
        // Block lengths come straight from the header's counts. The caller must have compared
        // ZkHWLImageSize with the data and the targets with TargetsFit, or these pointers could
        // run past either.
        DecodeChannelSymbols({p, sb}, ch.Symbols, {p + sb, fb}, ch.Fields, ch.Bits, D.Q[c].data(), n);
        p += sb + fb;
    }
}

// The header at the stream's position (false when fewer than 39 bytes are left), and the
// image's whole length (-1 when the reader does not take it).
bool ReadHeader(TStream& Stream, uint8_t* Bytes, HWL_Header& Header) {
    // Tested before reading, so a stream that is too short keeps its position.
    if (Stream.Size() - Stream.Position() < HWL_HEADER_SIZE) return false;
    Stream.ReadBuffer(Bytes, HWL_HEADER_SIZE);
    Header = ZkHWLHeaderFromBytes(Bytes);
    return true;
}

}  // namespace

// Writes member by member at fixed offsets, so padding in the struct cannot reach the file. Out
// needs room for 39 bytes, and the offsets must match those in ZkHWLHeaderFromBytes.
void ZkHWLHeaderToBytes(const HWL_Header& H, uint8_t* Out) {
    for (int i = 0; i < 3; ++i) Put16(Out + 2 * i, H.ID[i]);
    Put16(Out + 6, H.width);
    Put16(Out + 8, H.height);
    Out[10] = H.bpp;
    Out[11] = H.depth;
    Put32(Out + 12, H.bitsr);
    Put32(Out + 16, H.bitsg);
    Put32(Out + 20, H.bitsb);
    Put32(Out + 24, H.datar);
    Put32(Out + 28, H.datag);
    Put32(Out + 32, H.datab);
    Out[36] = H.quantbitsy;
    Out[37] = H.quantbitsu;
    Out[38] = H.quantbitsv;
}

// Takes the bytes as they are; judging the identifier, depth, widths and counts is left to
// ZkHWLImageSize.
HWL_Header ZkHWLHeaderFromBytes(const uint8_t* In) {
    HWL_Header H;
    for (int i = 0; i < 3; ++i) H.ID[i] = Get16(In + 2 * i);
    H.width = Get16(In + 6);
    H.height = Get16(In + 8);
    H.bpp = In[10];
    H.depth = In[11];
    H.bitsr = Get32(In + 12);
    H.bitsg = Get32(In + 16);
    H.bitsb = Get32(In + 20);
    H.datar = Get32(In + 24);
    H.datag = Get32(In + 28);
    H.datab = Get32(In + 32);
    H.quantbitsy = In[36];
    H.quantbitsu = In[37];
    H.quantbitsv = In[38];
    return H;
}

int64_t ZkHWLImageSize(const HWL_Header& H) {
    if (!std::equal(std::begin(kID), std::end(kID), std::begin(H.ID))) return -1;
    if (H.depth > HWL_MAX_DEPTH) return -1;
    const int channels = ChannelCount(H);
    // Each table has depth + 2 doubles of 8 bytes; with no channels the size stays at the header's
    // 39 bytes.
    uint64_t size = HWL_HEADER_SIZE + uint64_t(channels) * (uint64_t{H.depth} + 2) * 8;
    const uint64_t n = uint64_t{H.width} * H.height;
    for (int c = 0; c < channels; ++c) {
        const TChannelHead ch = ChannelOf(H, c);
        // Refuses a header whose symbols could not describe its own image even if they were all
        // the longest runs. With 4-bit fields two slots cover up to 64 zeros, so 10 symbols reach
        // 320 coefficients: enough for 16 x 16, too few for 20 x 20.
        if (!BitsValid(ch.Bits) || Coverage(ch.Symbols, ch.Bits) < n) return -1;
        size += SymbolBytes(ch.Symbols) + FieldBytes(ch.Fields, ch.Bits);
    }
    // At most 39 + 3 * 18 * 8 + 3 * (2^30 + 2^35): far inside 63 bits.
    return int64_t(size);
}

// ---------------------------------------------------------------------------------------------

uint32_t FindZeroRun(const int32_t* Q, size_t N, size_t I, uint32_t Bits) {
    // The result counts the zeros after I, leaving out Q[I] itself. A run length is split into a
    // 2-bit symbol and one field, so it must fit in Bits + 2 bits: at most 63 for 4-bit fields.
    const size_t limit = (size_t{4} << Bits) - 1;
    size_t r = 0;
    // Indexes below N - 1 only: the last coefficient always gets a symbol of its own.
    for (size_t j = I + 1; j + 1 < N && r < limit && Q[j] == 0; ++j) ++r;
    return uint32_t(r);
}

void EncodeChannelSymbols(const int32_t* Q, size_t N, uint32_t Bits, TZkHWLChannelCode& Out) {
    if (!BitsValid(Bits)) throw EZkMediaError("HWL: bits a field must lie in 1 to 8");
    Out.Symbols.clear();
    Out.Fields.clear();
    // A plane codes into at most N slots and N fields: reserving a good share up front keeps
    // large planes from growing the buffers many times.
    Out.Symbols.reserve(N / 4 + 1);
    Out.Fields.reserve(N / 4 + 1);
    TSymbolWriter symbols(Out.Symbols);
    TFieldWriter fields(Out.Fields, Bits);
    // A run costs two symbols and a field, Bits + 4 bits, and a single zero costs 2, so this is
    // the number of zeros that cost as much as a run. With 4-bit fields it is 4: an r of 5 means
    // six zeros, 8 bits as a run against 12 singly. The decoder does not depend on this threshold.
    const uint32_t minRun = (Bits + 4) / 2;
    const uint32_t lowMask = (1u << Bits) - 1u;
    size_t i = 0;
    while (i < N) {
        const int32_t c = Q[i];
        if (c != 0) {
            // The magnitude in unsigned arithmetic: -INT32_MIN has no int32 value.
            const uint32_t mag = c > 0 ? uint32_t(c) : 0u - uint32_t(c);
            // The sign lives in the symbol, so the field carries the magnitude alone.
            symbols.Put(c > 0 ? 2 : 3);
            fields.Put(mag);
            ++i;
            continue;
        }
        const uint32_t r = FindZeroRun(Q, N, i, Bits);
        if (r > minRun) {
            symbols.Put(1);
            // FindZeroRun's limit keeps this part within 0 to 3. With 4-bit fields an r of 37
            // gives symbol 2 and field 5, which the decoder joins as 2 * 16 + 5.
            symbols.Put(r >> Bits);
            fields.Put(r & lowMask);
            // One more than r, because the zero at i belongs to the run too.
            i += size_t(r) + 1;
        } else {
            symbols.Put(0);
            ++i;
        }
    }
    Out.SymbolCount = symbols.Finish();
    Out.FieldCount = fields.Finish();
}

void DecodeChannelSymbols(std::span<const uint8_t> Symbols, uint32_t SymbolCount, std::span<const uint8_t> Fields,
                          uint32_t FieldCount, uint32_t Bits, int32_t* Q, size_t N) {
    size_t p = 0;
    // Whatever the symbols leave, from where decoding stopped to the plane's end, is 0.
    struct TZeroRest {
        int32_t* Q;
        size_t N;
        // A reference, so the destructor sees the final p on whichever return is taken; p is
        // declared before this object and therefore outlives it.
        const size_t& P;
        ~TZeroRest() {
            if (P < N) std::fill(Q + P, Q + N, 0);
        }
    } zeroRest{Q, N, p};
    // Unlike the encoder, a bad width raises nothing here and leaves a plane of zeros.
    if (!BitsValid(Bits)) return;
    // The stated counts are cut to what the bytes can hold, so symbolAt stays inside the symbol
    // block.
    const uint64_t S = std::min<uint64_t>(SymbolCount, uint64_t{Symbols.size()} * 4);
    const uint64_t M = std::min<uint64_t>(FieldCount, uint64_t{Fields.size()} * 8 / Bits);
    const uint8_t* sym = Symbols.data();
    auto symbolAt = [sym](uint64_t s) -> uint32_t { return (sym[s >> 2] >> (2 * (s & 3))) & 3u; };
    TFieldReader fields(Fields, Bits);
    uint64_t s = 0, m = 0;
    // Decoding also stops once the fields are used up. Single zeros behind the last field are then
    // written by the guard, which gives the same values; a plane coded without fields is filled
    // entirely that way.
    while (s < S && m < M && p < N) {
        switch (symbolAt(s)) {
            case 0: Q[p] = 0; break;
            case 1: {
                ++s;
                if (s >= S) return;  // the slot of the run's high part is missing
                const uint64_t r = (uint64_t{symbolAt(s)} << Bits) + fields.Get();
                // Mirrors the encoder, which keeps the last coefficient out of runs, and bounds
                // the fill below to the plane.
                if (p + r + 1 >= N) return;  // a run never reaches the plane's last coefficient
                std::fill_n(Q + p, size_t(r) + 1, 0);
                // Advances by r only; the shared step at the loop's end adds the run's first zero.
                p += size_t(r);
                ++m;
                break;
            }
            case 2:
                Q[p] = int32_t(fields.Get());
                ++m;
                break;
            default:
                // A field is at most 255, so the negation cannot overflow.
                Q[p] = -int32_t(fields.Get());
                ++m;
                break;
        }
        ++s;
        ++p;
    }
}

// Takes one symbol in each input byte and uses its low two bits. The count from Finish is dropped
// because it equals the input's size.
std::vector<uint8_t> ZkHWLPackSymbols(std::span<const uint8_t> Symbols) {
    std::vector<uint8_t> out;
    TSymbolWriter w(out);
    for (uint8_t s : Symbols) w.Put(s);
    w.Finish();
    return out;
}

// Yields the field layout that TFieldReader expects when it is given the same width.
std::vector<uint8_t> ZkHWLPackFields(std::span<const uint32_t> Fields, uint32_t Bits) {
    if (!BitsValid(Bits)) throw EZkMediaError("HWL: bits a field must lie in 1 to 8");
    std::vector<uint8_t> out;
    TFieldWriter w(out, Bits);
    for (uint32_t f : Fields) w.Put(f);
    w.Finish();
    return out;
}

// ---------------------------------------------------------------------------------------------

void ZkHWLWriteCoded(TStream& Stream, HWL_Header Header, std::span<const double> Table1, std::span<const double> Table2,
                     std::span<const double> Table3, std::span<const TZkHWLChannelCode> Codes) {
    const bool colour = Header.bpp == 24;
    const size_t channels = colour ? 3 : 1;
    if ((!colour && Header.bpp != 8) || Codes.size() < channels)
        throw EZkMediaError("HWL: an image of " + std::to_string(Header.bpp) + " bits a pixel cannot be written");
    // The channels come coded, so there are no planes to measure; dimensions, depth, widths and
    // tables are still checked before output starts.
    CheckWriteArguments({}, {}, {}, Header.width, Header.height, Header.bpp, Header.depth, Table1, Table2, Table3,
                        Header.quantbitsy, Header.quantbitsu, Header.quantbitsv, false);
    // Counts come from the codes, whatever the passed header held. Its field widths must be the
    // ones the codes were made with, since a decoder cuts the fields by them.
    Header.bitsr = Codes[0].SymbolCount;
    Header.datar = Codes[0].FieldCount;
    Header.bitsg = colour ? Codes[1].SymbolCount : 0;
    Header.datag = colour ? Codes[1].FieldCount : 0;
    Header.bitsb = colour ? Codes[2].SymbolCount : 0;
    Header.datab = colour ? Codes[2].FieldCount : 0;
    // A grey image gets zeros for the parts it does not use, so leftovers in the passed header do
    // not reach the file.
    if (!colour) Header.quantbitsu = Header.quantbitsv = 0;
    const std::span<const double> tables[3] = {Table1, Table2, Table3};
    std::vector<uint8_t> head(static_cast<size_t>(HWL_HEADER_SIZE));
    ZkHWLHeaderToBytes(Header, head.data());
    for (size_t c = 0; c < channels; ++c) PutTable(head, tables[c], Header.depth);
    Stream.WriteBuffer(head.data(), int64_t(head.size()));
    // Symbols before fields, channel after channel: the order in which DecodeChecked walks the
    // data.
    for (size_t c = 0; c < channels; ++c) {
        if (!Codes[c].Symbols.empty()) Stream.WriteBuffer(Codes[c].Symbols.data(), int64_t(Codes[c].Symbols.size()));
        if (!Codes[c].Fields.empty()) Stream.WriteBuffer(Codes[c].Fields.data(), int64_t(Codes[c].Fields.size()));
    }
}

bool WriteHWLToStream(TStream& Stream, std::span<const int32_t> Q1, std::span<const int32_t> Q2,
                      std::span<const int32_t> Q3, uint32_t Width, uint32_t Height, uint32_t Bpp, uint32_t Depth,
                      std::span<const double> Table1, std::span<const double> Table2, std::span<const double> Table3,
                      uint8_t BitsY, uint8_t BitsU, uint8_t BitsV) {
    // An unsupported pixel depth gives false, while other unfit arguments raise EZkMediaError.
    if (Bpp != 8 && Bpp != 24) return false;
    // Must come before the encoding, which reads n coefficients through bare pointers.
    CheckWriteArguments(Q1, Q2, Q3, Width, Height, Bpp, Depth, Table1, Table2, Table3, BitsY, BitsU, BitsV, true);
    const size_t n = size_t(Width) * Height;
    const std::span<const int32_t> planes[3] = {Q1, Q2, Q3};
    const uint8_t bits[3] = {BitsY, BitsU, BitsV};
    const int channels = Bpp == 24 ? 3 : 1;
    // Every channel is coded before anything is written, so the header goes out once with its
    // final counts: the same bytes as a header written first and rewritten at the end.
    TZkHWLChannelCode code[3];
    for (int c = 0; c < channels; ++c) EncodeChannelSymbols(planes[c].data(), n, bits[c], code[c]);
    HWL_Header h;
    h.width = uint16_t(Width);
    h.height = uint16_t(Height);
    h.bpp = uint8_t(Bpp);
    h.depth = uint8_t(Depth);
    h.quantbitsy = BitsY;
    h.quantbitsu = BitsU;
    h.quantbitsv = BitsV;
    ZkHWLWriteCoded(Stream, h, Table1, Table2, Table3, std::span<const TZkHWLChannelCode>(code, size_t(channels)));
    return true;
}

bool WriteHWL(const std::string& FileName, std::span<const int32_t> Q1, std::span<const int32_t> Q2,
              std::span<const int32_t> Q3, uint32_t Width, uint32_t Height, uint32_t Bpp, uint32_t Depth,
              std::span<const double> Table1, std::span<const double> Table2, std::span<const double> Table3,
              uint8_t BitsY, uint8_t BitsU, uint8_t BitsV) {
    // Coded in memory first: a refused image leaves an existing file as it was.
    TMemoryStream image;
    if (!WriteHWLToStream(image, Q1, Q2, Q3, Width, Height, Bpp, Depth, Table1, Table2, Table3, BitsY, BitsU, BitsV))
        return false;
    // Creating the file empties an existing one, so it waits until the coding can no longer
    // refuse.
    TFileStream file(FileName, fmCreate);
    file.WriteBuffer(image.Memory(), image.Size());
    return true;
}

bool ZkHWLDecodeImage(const uint8_t* Image, int64_t Size, std::span<int32_t> Q1, std::span<int32_t> Q2,
                      std::span<int32_t> Q3, std::span<double> Table1, std::span<double> Table2,
                      std::span<double> Table3) {
    if (Image == nullptr || Size < HWL_HEADER_SIZE) return false;
    const HWL_Header h = ZkHWLHeaderFromBytes(Image);
    const int64_t need = ZkHWLImageSize(h);
    const TDecodeTargets targets{{Q1, Q2, Q3}, {Table1, Table2, Table3}};
    // Bytes behind the image are allowed. The sign is tested first because -1 would pass the size
    // comparison.
    if (need < 0 || Size < need || !TargetsFit(h, targets)) return false;
    DecodeChecked(Image, h, targets);
    return true;
}

bool ReadHWLFromStream(TStream& Stream, std::span<int32_t> Q1, std::span<int32_t> Q2, std::span<int32_t> Q3,
                       std::span<double> Table1, std::span<double> Table2, std::span<double> Table3) {
    uint8_t bytes[HWL_HEADER_SIZE];
    HWL_Header h;
    if (!ReadHeader(Stream, bytes, h)) return false;
    const int64_t need = ZkHWLImageSize(h);
    const TDecodeTargets targets{{Q1, Q2, Q3}, {Table1, Table2, Table3}};
    // The header is already consumed, so just the rest must still be there; a refusal here leaves
    // the stream behind the header.
    if (need < 0 || !TargetsFit(h, targets) || Stream.Size() - Stream.Position() < need - HWL_HEADER_SIZE) return false;
    // With no channels the answer is true, and the planes and tables keep their contents.
    if (ChannelCount(h) == 0) return true;
    // Allocated after the length was compared with the stream, so a header cannot ask for more
    // memory than the data backs.
    std::vector<uint8_t> image(static_cast<size_t>(need));
    std::memcpy(image.data(), bytes, size_t(HWL_HEADER_SIZE));
    // Reads exactly to the image's end, so another image can follow in the same stream.
    Stream.ReadBuffer(image.data() + HWL_HEADER_SIZE, need - HWL_HEADER_SIZE);
    DecodeChecked(image.data(), h, targets);
    return true;
}

void ReadHWL(const std::string& FileName, std::span<int32_t> Q1, std::span<int32_t> Q2, std::span<int32_t> Q3,
             std::span<double> Table1, std::span<double> Table2, std::span<double> Table3) {
    TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
    std::vector<uint8_t> image(static_cast<size_t>(HWL_HEADER_SIZE));
    // Raises when the file is shorter than a header, in line with this reader's way of reporting
    // failures by exception instead of a result.
    file.ReadBuffer(image.data(), HWL_HEADER_SIZE);
    const HWL_Header h = ZkHWLHeaderFromBytes(image.data());
    const int64_t need = ZkHWLImageSize(h);
    if (need < 0) throw EZkMediaError("HWL: " + FileName + " does not hold an HWL image this reader takes");
    const TDecodeTargets targets{{Q1, Q2, Q3}, {Table1, Table2, Table3}};
    if (!TargetsFit(h, targets)) throw EZkMediaError("HWL: the planes or tables are smaller than " + FileName);
    if (ChannelCount(h) == 0) return;
    // Growing the vector keeps the header bytes in front, so DecodeChecked finds the image from
    // offset 0.
    image.resize(size_t(need));
    file.ReadBuffer(image.data() + HWL_HEADER_SIZE, need - HWL_HEADER_SIZE);
    DecodeChecked(image.data(), h, targets);
}

// Gives the header without judging it, which lets a caller size planes at width * height and
// tables at depth + 2 entries before calling ReadHWL.
void ReadHeaderHWL(const std::string& FileName, HWL_Header& Header) {
    TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
    uint8_t bytes[HWL_HEADER_SIZE];
    file.ReadBuffer(bytes, HWL_HEADER_SIZE);
    Header = ZkHWLHeaderFromBytes(bytes);
}

}  // namespace orbusta
