// The HWL format routines: symbol and field packing against hand-worked bytes, the run coding
// rules, the header on the stream, the reader's answers on short and odd input, and the
// transforms and quantisers against values worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "foundation/imaging/MZkWaveFuncs.h"
#include "platform/rtl/Streams.h"

namespace orbusta {
namespace {

// The slots a plane codes into, unpacked again, one value a slot.
std::vector<uint8_t> Slots(const TZkHWLChannelCode& Code) {
    std::vector<uint8_t> s;
    for (uint32_t i = 0; i < Code.SymbolCount; ++i) s.push_back((Code.Symbols[i / 4] >> (2 * (i % 4))) & 3);
    return s;
}

std::vector<uint32_t> FieldValues(const TZkHWLChannelCode& Code, uint32_t Bits) {
    std::vector<uint32_t> f;
    for (uint32_t i = 0; i < Code.FieldCount; ++i) {
        uint32_t v = 0;
        for (uint32_t b = 0; b < Bits; ++b) {
            const uint64_t bit = uint64_t{i} * Bits + b;
            v |= uint32_t((Code.Fields[bit / 8] >> (bit % 8)) & 1) << b;
        }
        f.push_back(v);
    }
    return f;
}

TEST(HwlPacking, SymbolsAndFieldsPackAsTheFormatLaysThemOut) {
    EXPECT_EQ(ZkHWLPackSymbols(std::vector<uint8_t>{0, 1, 2, 3}), (std::vector<uint8_t>{0xE4}));
    // A fifth symbol takes a second byte, in its low bits, the rest 0.
    EXPECT_EQ(ZkHWLPackSymbols(std::vector<uint8_t>{0, 1, 2, 3, 3}), (std::vector<uint8_t>{0xE4, 0x03}));
    EXPECT_EQ(ZkHWLPackFields(std::vector<uint32_t>{1, 2, 3}, 5), (std::vector<uint8_t>{0x41, 0x0C}));
    EXPECT_EQ(ZkHWLPackFields(std::vector<uint32_t>{0xAB, 0x01}, 8), (std::vector<uint8_t>{0xAB, 0x01}));
    // A value wider than its field is cut to the field and never reaches the next one.
    EXPECT_EQ(ZkHWLPackFields(std::vector<uint32_t>{0x1FF, 0}, 4), (std::vector<uint8_t>{0x0F}));
}

// Planes and the slots and fields they code into.
struct TRunCase {
    const char* Name;
    uint32_t Bits;
    std::vector<int32_t> Plane;
    std::vector<uint8_t> Slots;
    std::vector<uint32_t> Fields;
};

std::vector<int32_t> Zeros(size_t N) { return std::vector<int32_t>(N, 0); }
std::vector<int32_t> operator+(std::vector<int32_t> A, const std::vector<int32_t>& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

TEST(HwlRuns, ZerosCodeAsSinglesOrRunsByTheRules) {
    const TRunCase cases[] = {
        // With 6 bits a run must cover more than (6 + 4) div 2 = 5 following zeros.
        {"five following zeros stay single", 6, Zeros(6) + std::vector<int32_t>{7}, {0, 0, 0, 0, 0, 0, 2}, {7}},
        {"six following zeros make a run", 6, Zeros(7) + std::vector<int32_t>{7}, {1, 0, 2}, {6, 7}},
        // 255 zeros follow the first: slot 3, field 63, 256 coefficients; then 43 more and -5.
        {"longest run", 6, Zeros(300) + std::vector<int32_t>{-5}, {1, 3, 1, 0, 3}, {63, 43, 5}},
        // Eight zeros follow the 5, but the last coefficient is never part of a run.
        {"last zero is a single symbol", 6, std::vector<int32_t>{5} + Zeros(10), {2, 1, 0, 0}, {5, 8}},
        {"signs and magnitudes", 8, {255, -255, 1, -1}, {2, 3, 2, 3}, {255, 255, 1, 1}},
        // With 1 bit the longest run is 4 * 2 - 1 = 7 following zeros; more than 2 make a run.
        {"one bit", 1, Zeros(12) + std::vector<int32_t>{1}, {1, 3, 1, 1, 2}, {1, 1, 1}},
    };
    for (const TRunCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TZkHWLChannelCode code;
        EncodeChannelSymbols(c.Plane.data(), c.Plane.size(), c.Bits, code);
        EXPECT_EQ(Slots(code), c.Slots);
        EXPECT_EQ(FieldValues(code, c.Bits), c.Fields);
        EXPECT_EQ(code.Symbols.size(), (code.SymbolCount + 3) / 4);
        EXPECT_EQ(code.Fields.size(), (uint64_t{code.FieldCount} * c.Bits + 7) / 8);
        std::vector<int32_t> back(c.Plane.size(), 0);
        DecodeChannelSymbols(code.Symbols, code.SymbolCount, code.Fields, code.FieldCount, c.Bits, back.data(),
                             back.size());
        EXPECT_EQ(back, c.Plane);
    }
}

TEST(HwlRuns, EveryBitWidthCodesAndDecodesBackExactly) {
    std::mt19937 rng(7);
    for (uint32_t bits = 1; bits <= 8; ++bits) {
        SCOPED_TRACE("bits " + std::to_string(bits));
        const int32_t top = (1 << bits) - 1;
        std::vector<int32_t> plane(5000);
        // Mostly zeros in runs of every length, with magnitudes up to the field's largest.
        for (size_t i = 0; i < plane.size(); ++i)
            plane[i] = (rng() % 5 == 0) ? int32_t(rng() % (2 * top + 1)) - top : 0;
        for (size_t i = 1000; i < 1000 + (size_t{8} << bits) && i < plane.size(); ++i) plane[i] = 0;
        TZkHWLChannelCode code;
        EncodeChannelSymbols(plane.data(), plane.size(), bits, code);
        std::vector<int32_t> back(plane.size(), 0);
        DecodeChannelSymbols(code.Symbols, code.SymbolCount, code.Fields, code.FieldCount, bits, back.data(),
                             back.size());
        EXPECT_EQ(back, plane);
    }
}

TEST(HwlRuns, DecodingStopsWhereTheCodedDataRunsOut) {
    // A run whose length reaches the plane's end, then a field-less symbol 2: decoding stops at
    // the run and leaves everything from it zero.
    const std::vector<uint8_t> symbols = ZkHWLPackSymbols(std::vector<uint8_t>{2, 1, 0, 2});
    const std::vector<uint8_t> fields = ZkHWLPackFields(std::vector<uint32_t>{9, 40}, 8);
    std::vector<int32_t> q(20, 0);
    DecodeChannelSymbols(symbols, 4, fields, 2, 8, q.data(), q.size());
    EXPECT_EQ(q[0], 9);
    for (size_t i = 1; i < q.size(); ++i) EXPECT_EQ(q[i], 0) << i;
    // Too few fields: the second symbol 2 finds none.
    std::vector<int32_t> r(4, 0);
    DecodeChannelSymbols(ZkHWLPackSymbols(std::vector<uint8_t>{2, 2, 2}), 3, fields, 1, 8, r.data(), r.size());
    EXPECT_EQ(r, (std::vector<int32_t>{9, 0, 0, 0}));
    // A symbol 1 in the last slot has no high part.
    std::vector<int32_t> s(8, 0);
    DecodeChannelSymbols(ZkHWLPackSymbols(std::vector<uint8_t>{3, 1}), 2, fields, 2, 8, s.data(), s.size());
    EXPECT_EQ(s, (std::vector<int32_t>{-9, 0, 0, 0, 0, 0, 0, 0}));
    // Counts that claim more than the bytes hold are cut to them.
    std::vector<int32_t> t(8, 0);
    DecodeChannelSymbols(ZkHWLPackSymbols(std::vector<uint8_t>{2}), 4000, fields, 1, 8, t.data(), t.size());
    EXPECT_EQ(t[0], 9);
}

// ---------------------------------------------------------------------------------------------
// Images on streams

struct TImage {
    uint32_t W = 5, H = 3, Depth = 1;
    std::vector<int32_t> Q[3];
    std::vector<double> T[3];
    TImage() {
        for (int c = 0; c < 3; ++c) {
            Q[c].assign(W * H, 0);
            for (uint32_t i = 0; i < W * H; ++i) Q[c][i] = (i * (c + 3)) % 7 == 0 ? 0 : int32_t(i % 5) - 2;
            T[c] = {0.5 + c, 0.25, 2.0 * (c + 1)};
        }
    }
    void Write(TStream& S, uint32_t Bpp, uint8_t BitsY = 5, uint8_t BitsU = 3, uint8_t BitsV = 8) const {
        ASSERT_TRUE(WriteHWLToStream(S, Q[0], Q[1], Q[2], W, H, Bpp, Depth, T[0], T[1], T[2], BitsY, BitsU, BitsV));
    }
};

std::vector<uint8_t> BytesOf(TMemoryStream& S) { return {S.Memory(), S.Memory() + S.Size()}; }

TEST(HwlStream, ColourImageCarriesItsFinalCountsAndReadsBack) {
    TImage img;
    TMemoryStream s;
    s.WriteBuffer("xy", 2);  // the image starts where the stream stands
    img.Write(s, 24);
    const std::vector<uint8_t> b = BytesOf(s);
    ASSERT_GE(b.size(), size_t(2 + HWL_HEADER_SIZE));
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 2, b.begin() + 8), (std::vector<uint8_t>{0x48, 0, 0x57, 0, 0x4C, 0}));
    const HWL_Header h = ZkHWLHeaderFromBytes(b.data() + 2);
    EXPECT_EQ(h.width, 5);
    EXPECT_EQ(h.height, 3);
    EXPECT_EQ(h.bpp, 24);
    EXPECT_EQ(h.depth, 1);
    const uint8_t bits[3] = {5, 3, 8};
    const uint32_t counts[3][2] = {{h.bitsr, h.datar}, {h.bitsg, h.datag}, {h.bitsb, h.datab}};
    for (int c = 0; c < 3; ++c) {
        TZkHWLChannelCode code;
        EncodeChannelSymbols(img.Q[c].data(), img.Q[c].size(), bits[c], code);
        EXPECT_EQ(counts[c][0], code.SymbolCount) << c;
        EXPECT_EQ(counts[c][1], code.FieldCount) << c;
    }
    EXPECT_EQ(h.quantbitsy, 5);
    EXPECT_EQ(h.quantbitsu, 3);
    EXPECT_EQ(h.quantbitsv, 8);
    EXPECT_EQ(ZkHWLImageSize(h), int64_t(b.size()) - 2);

    s.SetPosition(2);
    std::vector<int32_t> q[3] = {std::vector<int32_t>(15, 99), std::vector<int32_t>(15, 99),
                                 std::vector<int32_t>(15, 99)};
    std::vector<double> t[3] = {std::vector<double>(3), std::vector<double>(3), std::vector<double>(3)};
    ASSERT_TRUE(ReadHWLFromStream(s, q[0], q[1], q[2], t[0], t[1], t[2]));
    EXPECT_EQ(s.Position(), s.Size());
    // Channel 2 has 3 bits a field: its magnitudes (at most 2) fit; every plane reads back.
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(q[c], img.Q[c]) << c;
        EXPECT_EQ(t[c], img.T[c]) << c;
    }
}

TEST(HwlStream, GreyImageWritesOneChannelAndZeroCounts) {
    TImage img;
    TMemoryStream s;
    img.Write(s, 8, 4);
    const HWL_Header h = ZkHWLHeaderFromBytes(s.Memory());
    EXPECT_EQ(h.bpp, 8);
    EXPECT_EQ(h.bitsg, 0u);
    EXPECT_EQ(h.bitsb, 0u);
    EXPECT_EQ(h.datag, 0u);
    EXPECT_EQ(h.datab, 0u);
    EXPECT_EQ(s.Size(), ZkHWLImageSize(h));
    s.SetPosition(0);
    std::vector<int32_t> q(15, 1), none;
    std::vector<double> t(3), noTable;
    ASSERT_TRUE(ReadHWLFromStream(s, q, none, none, t, noTable, noTable));
    EXPECT_EQ(q, img.Q[0]);
    // Another bpp writes nothing.
    TMemoryStream other;
    EXPECT_FALSE(
        WriteHWLToStream(other, img.Q[0], img.Q[1], img.Q[2], 5, 3, 16, 1, img.T[0], img.T[1], img.T[2], 8, 8, 8));
    EXPECT_EQ(other.Size(), 0);
}

TEST(HwlStream, ReaderRefusesShortOddAndOversizedInput) {
    TImage img;
    TMemoryStream full;
    img.Write(full, 24);
    const std::vector<uint8_t> b = BytesOf(full);
    std::vector<int32_t> q[3] = {std::vector<int32_t>(15, 7), std::vector<int32_t>(15, 7), std::vector<int32_t>(15, 7)};
    std::vector<double> t[3] = {std::vector<double>(3, 7), std::vector<double>(3, 7), std::vector<double>(3, 7)};
    auto read = [&](const std::vector<uint8_t>& Bytes, int64_t& Position) {
        TMemoryStream s;
        s.WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
        s.SetPosition(0);
        const bool ok = ReadHWLFromStream(s, q[0], q[1], q[2], t[0], t[1], t[2]);
        Position = s.Position();
        return ok;
    };
    int64_t pos = -1;
    // 38 bytes: false without reading.
    EXPECT_FALSE(read({b.begin(), b.begin() + 38}, pos));
    EXPECT_EQ(pos, 0);
    // One byte short of the image: false after the header, nothing written.
    EXPECT_FALSE(read({b.begin(), b.end() - 1}, pos));
    EXPECT_EQ(pos, HWL_HEADER_SIZE);
    EXPECT_EQ(q[0], std::vector<int32_t>(15, 7));
    EXPECT_EQ(t[2], std::vector<double>(3, 7));
    // Depth 17 needs 19 table entries: never read; bits 0 and 9 are not fields.
    for (auto edit : std::vector<std::pair<size_t, uint8_t>>{{11, 17}, {36, 0}, {37, 9}, {0, 'X'}}) {
        std::vector<uint8_t> bad = b;
        bad[edit.first] = edit.second;
        EXPECT_FALSE(read(bad, pos)) << edit.first;
        EXPECT_EQ(q[0], std::vector<int32_t>(15, 7));
    }
    // Planes or tables smaller than the image.
    {
        TMemoryStream s;
        s.WriteBuffer(b.data(), int64_t(b.size()));
        s.SetPosition(0);
        std::vector<int32_t> small(14);
        EXPECT_FALSE(ReadHWLFromStream(s, small, q[1], q[2], t[0], t[1], t[2]));
    }
    // Another bpp: true, only the header read, nothing decoded.
    std::vector<uint8_t> other = b;
    other[10] = 16;
    EXPECT_TRUE(read(other, pos));
    EXPECT_EQ(pos, HWL_HEADER_SIZE);
    EXPECT_EQ(q[0], std::vector<int32_t>(15, 7));
}

// ---------------------------------------------------------------------------------------------
// Transforms and quantisation

const double kC = 1.0 / std::sqrt(2.0);

TEST(HwlTransform, ConstantPlaneHasOnlyItsApproximation) {
    for (uint32_t depth = 0; depth <= 3; ++depth) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        const uint32_t W = 32, H = 16;
        std::vector<double> p(W * H, 10.0), out(W * H, -1);
        WaveletGS(p.data(), out.data(), W, H, W, H, depth);
        const uint32_t aw = W >> (depth + 1), ah = H >> (depth + 1);
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                const double want = (x < aw && y < ah) ? 10.0 * std::pow(2.0, depth + 1) : 0.0;
                EXPECT_NEAR(out[y * W + x], want, 1e-9) << x << "," << y;
            }
    }
}

TEST(HwlTransform, OddSidesDropTheirLastColumnAndRow) {
    const uint32_t W = 5, H = 3;
    std::vector<double> p(W * H), out(W * H, -1);
    for (uint32_t i = 0; i < W * H; ++i) p[i] = i + 1;
    WaveletGS(p.data(), out.data(), W, H, W, H, 0);
    for (uint32_t y = 0; y < H; ++y) EXPECT_EQ(out[y * W + 4], 0.0) << y;
    for (uint32_t x = 0; x < W; ++x) EXPECT_EQ(out[2 * W + x], 0.0) << x;
    // The pair of rows 0 and 1, columns 0 and 1: (1 + 2 + 6 + 7) / 2.
    EXPECT_NEAR(out[0], 8.0, 1e-12);
}

TEST(HwlTransform, InverseIsExactWhereDetailsAreNotZero) {
    const uint32_t W = 16, H = 8;
    std::mt19937 rng(3);
    std::vector<double> p(W * H), coded(W * H), back(W * H);
    // Distinct values: no detail of the transform is exactly 0.
    for (double& v : p) v = (rng() % 100000) / 100.0 + 0.001 * (&v - p.data());
    WaveletGS(p.data(), coded.data(), W, H, W, H, 2);
    DeWaveletGS(coded.data(), back.data(), W, H, W, H, 2);
    for (uint32_t i = 0; i < W * H; ++i) EXPECT_NEAR(back[i], p[i], 1e-9) << i;
}

TEST(HwlTransform, ZeroDetailsInsideARampAreBlendedTowardTheNeighbours) {
    // An 8 x 2 region: its one row of approximations a = 0, 10, 20, 30 (times the vertical
    // step's factor), every detail 0. Rows pass the vertical step plainly (one pair); along the
    // rows the inner pairs 1 and 2 sit in a slope, so each output leans 0.2 toward its side.
    const uint32_t W = 8, H = 2;
    std::vector<double> c(W * H, 0.0), out(W * H, -1);
    const double a[4] = {0, 10, 20, 30};
    for (int k = 0; k < 4; ++k) c[k] = a[k];
    DeWaveletGS(c.data(), out.data(), W, H, W, H, 0);
    double t[4];
    for (int k = 0; k < 4; ++k) t[k] = a[k] * kC;  // after the vertical step
    const double want[8] = {t[0] * kC,
                            t[0] * kC,
                            (0.2 * t[0] + 0.8 * t[1]) * kC,
                            (0.2 * t[2] + 0.8 * t[1]) * kC,
                            (0.2 * t[1] + 0.8 * t[2]) * kC,
                            (0.2 * t[3] + 0.8 * t[2]) * kC,
                            t[3] * kC,
                            t[3] * kC};
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) EXPECT_NEAR(out[y * W + x], want[x], 1e-12) << x << "," << y;
    // A flat stretch keeps plain values: approximations 5, 5, 5, 5.
    std::vector<double> f(W * H, 0.0);
    for (int k = 0; k < 4; ++k) f[k] = 5;
    DeWaveletGS(f.data(), out.data(), W, H, W, H, 0);
    for (uint32_t x = 0; x < W; ++x) EXPECT_NEAR(out[x], 5 * kC * kC, 1e-12) << x;
}

TEST(HwlTransform, ColourPlanesRoundTrip) {
    const uint32_t W = 8, H = 8;
    std::vector<double> r(W * H), g(W * H), b(W * H);
    for (uint32_t i = 0; i < W * H; ++i) {
        r[i] = (i * 37) % 256 + 0.5;
        g[i] = (i * 91) % 256 + 0.25;
        b[i] = (i * 13) % 256 + 0.125;
    }
    std::vector<double> y = r, u = g, v = b;
    WaveletRGB(y.data(), u.data(), v.data(), y.data(), u.data(), v.data(), W, H, W, H, 1);
    DeWaveletRGB(y.data(), u.data(), v.data(), y.data(), u.data(), v.data(), W, H, W, H, 1);
    // The inverse's constants are rounded to six or seven places: within a hundredth.
    for (uint32_t i = 0; i < W * H; ++i) {
        EXPECT_NEAR(y[i], r[i], 0.01) << i;
        EXPECT_NEAR(u[i], g[i], 0.01) << i;
        EXPECT_NEAR(v[i], b[i], 0.01) << i;
    }
}

TEST(HwlQuant, EachBandGetsItsOwnFactorAndMagnitudesFitTheBits) {
    // 4 x 4 at depth 0: the approximation is the top-left 2 x 2, the details the rest.
    const uint32_t W = 4, H = 4;
    std::vector<double> p = {100, 50, 3,   -6,  //
                             25,  0,  1.5, 0,   //
                             0,   -0, 0,   0,   //
                             0,   0,  0,   0};
    p[10] = std::numeric_limits<double>::quiet_NaN();
    std::vector<int32_t> q(W * H, 99);
    double table[2] = {-1, -1};
    WaveletQuantGS(p.data(), q.data(), W, H, 0, 4, table);
    EXPECT_EQ(p[10], 0.0);  // NaN became 0
    EXPECT_DOUBLE_EQ(table[0], 15.0 / 6);
    EXPECT_DOUBLE_EQ(table[1], 15.0 / 100);
    const std::vector<int32_t> want = {15, 8, 8, -15,  // 50 * 0.15 = 7.5 -> 8; 3 * 2.5 = 7.5 -> 8
                                       4,  0, 4, 0,    // 25 * 0.15 = 3.75; 1.5 * 2.5 = 3.75
                                       0,  0, 0, 0,    //
                                       0,  0, 0, 0};
    EXPECT_EQ(q, want);
    // Halves go to even: 2.5 -> 2.
    // The details 2 and 12: factor 15 / 12 = 1.25, and 2 * 1.25 = 2.5.
    std::vector<double> h = {1, 0, 2, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    WaveletQuantGS(h.data(), q.data(), W, H, 0, 4, table);
    EXPECT_EQ(q[2], 2);
    EXPECT_EQ(q[3], 15);
    // Dequantising multiplies by the reciprocal; a zero band stays 0.
    std::vector<double> back(W * H, -1);
    std::vector<double> zeros(W * H, 0.0);
    WaveletQuantGS(zeros.data(), q.data(), W, H, 0, 4, table);
    EXPECT_EQ(table[0], 0.0);
    EXPECT_EQ(table[1], 0.0);
    DeWaveletQuantGS(q.data(), back.data(), W, H, 0, table);
    EXPECT_EQ(back, zeros);
    EXPECT_EQ(WaveletCountZerosGS(q.data(), W, H), W * H);
}

TEST(HwlQuant, ZeroOutTouchesOnlyItsStrip) {
    const uint32_t W = 8, H = 8;
    std::vector<double> p(W * H, 1.0);
    p[3] = std::numeric_limits<double>::infinity();
    p[7] = 30;  // above eps
    // Depth 1: rows 0 .. 1, columns 2 .. 7.
    const uint32_t n = WaveletZeroOutGS(p.data(), 2, 8, W, H, 1);
    EXPECT_EQ(n, 2u * 6 - 1);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const bool strip = y < 2 && x >= 2;
            const double want = (y == 0 && x == 7) ? 30 : strip ? 0.0 : 1.0;
            EXPECT_EQ(p[y * W + x], want) << x << "," << y;
        }
}

TEST(HwlQuant, ZeroOutClearsNonFiniteAndSmallValuesOnly) {
    // Depth 0 of a 17 x 2 plane: row 0, columns 8 .. 16; the last column ends the row alone.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const struct {
        double In;
        bool Cleared;
    } cases[] = {{nan, true},  {inf, true},        {-inf, true}, {-0.0, false}, {2.0, true},
                 {-2.0, true}, {2.0000001, false}, {0.0, false}, {nan, true}};
    const uint32_t W = 17, H = 2;
    std::vector<double> p(W * H, 1.0);
    for (size_t i = 0; i < std::size(cases); ++i) p[8 + i] = cases[i].In;
    uint32_t cleared = 0;
    for (const auto& c : cases) cleared += c.Cleared ? 1 : 0;
    EXPECT_EQ(WaveletZeroOutGS(p.data(), 2, 8, W, H, 0), cleared);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const double got = p[8 + i], in = cases[i].In;
        if (cases[i].Cleared) {
            EXPECT_EQ(got, 0.0) << i;
            EXPECT_FALSE(std::signbit(got)) << i;
        } else {
            EXPECT_EQ(got, in) << i;
            EXPECT_EQ(std::signbit(got), std::signbit(in)) << i;
        }
    }
    for (uint32_t x = 0; x < 8; ++x) EXPECT_EQ(p[x], 1.0) << x;
    for (uint32_t x = 0; x < W; ++x) EXPECT_EQ(p[W + x], 1.0) << x;
}

TEST(HwlQuant, PlaneValuesBecomeBytes) {
    const struct {
        double In;
        uint8_t Out;
    } cases[] = {{std::numeric_limits<double>::quiet_NaN(), 0},
                 {-3, 0},
                 {0, 0},
                 {0.5, 0},
                 {1.5, 2},
                 {253.5, 254},
                 {254.5, 254},
                 {254.6, 255},
                 {255, 255},
                 {1e300, 255}};
    for (const auto& c : cases) EXPECT_EQ(ZkHWLToByte(c.In), c.Out) << c.In;
}

}  // namespace
}  // namespace orbusta
