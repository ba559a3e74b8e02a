/*
 * Computes MD5 digests in three ordered steps: MD5Init loads the starting words, MD5Update takes
 * input in pieces and runs Transform on each full 64-byte block, and MD5Final pads, writes the
 * digest and wipes the context. Between calls the context carries the chaining words, the bit
 * count and the unprocessed tail, so pieces must arrive in their original order and a further
 * digest needs a new MD5Init. The buffer, string, stream and file functions wrap this sequence.
 */
#include "foundation/net/MZkMD5.h"

#include <cstring>
#include <vector>

#include "platform/rtl/Streams.h"

namespace orbusta {

namespace {

// N must be from 1 to 31, since a shift by 32 is undefined; the table holds 4 to 23.
inline uint32_t Rotl(uint32_t X, int N) { return (X << N) | (X >> (32 - N)); }
// Bitwise choice: where X has a 1 the bit comes from Y, elsewhere from Z. G does the same with Z
// choosing between X and Y.
inline uint32_t F(uint32_t X, uint32_t Y, uint32_t Z) { return (X & Y) | (~X & Z); }
inline uint32_t G(uint32_t X, uint32_t Y, uint32_t Z) { return (X & Z) | (Y & ~Z); }
inline uint32_t H(uint32_t X, uint32_t Y, uint32_t Z) { return X ^ Y ^ Z; }
inline uint32_t I(uint32_t X, uint32_t Y, uint32_t Z) { return Y ^ (X | ~Z); }

// Per-step shift amounts and sine constants of the four passes.
constexpr int kShift[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                            14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                            4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Words are put together byte by byte, lowest first, so the result does not depend on the
// machine's byte order and Block needs no alignment.
void Transform(uint32_t State[4], const uint8_t Block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(Block[4 * i]) | uint32_t(Block[4 * i + 1]) << 8 | uint32_t(Block[4 * i + 2]) << 16 |
               uint32_t(Block[4 * i + 3]) << 24;
    uint32_t a = State[0], b = State[1], c = State[2], d = State[3];
    for (int step = 0; step < 64; ++step) {
        uint32_t f;
        int k;
        switch (step / 16) {
            case 0:
                f = F(b, c, d);
                k = step;
                break;
            case 1:
                f = G(b, c, d);
                // Each pass reads all 16 words once in its own order: step 16 takes word 1, step
                // 17 word 6. The third pass starts at word 5 and the fourth at word 0.
                k = (5 * step + 1) % 16;
                break;
            case 2:
                f = H(b, c, d);
                k = (3 * step + 5) % 16;
                break;
            default:
                f = I(b, c, d);
                k = (7 * step) % 16;
                break;
        }
        // Computed before the four words move along, because it needs the old a and b. The sums
        // are meant to wrap at 32 bits.
        uint32_t next = b + Rotl(a + f + kSine[step] + x[k], kShift[step]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // Adding to the old state, rather than replacing it, chains this block to the ones before.
    State[0] += a;
    State[1] += b;
    State[2] += c;
    State[3] += d;
}

std::string Hex(const TMD5Digest& Digest, const char* Digits) {
    std::string text(32, '0');
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = Digits[Digest.v[i] >> 4];
        text[2 * i + 1] = Digits[Digest.v[i] & 15];
    }
    return text;
}

}  // namespace

void MD5Init(TMD5Context& Context) {
    Context = TMD5Context{};
    Context.state[0] = 0x67452301;
    Context.state[1] = 0xefcdab89;
    Context.state[2] = 0x98badcfe;
    Context.state[3] = 0x10325476;
}

void MD5Update(TMD5Context& Context, const void* Input, uint32_t Length) {
    const uint8_t* in = static_cast<const uint8_t*>(Input);
    // The count is in bits, so this is the number of bytes waiting in the buffer: after 70 bytes
    // it is 560 / 8 = 70, and 70 & 63 = 6.
    uint32_t index = (Context.count[0] >> 3) & 0x3F;
    uint32_t bitsLow = Length << 3;
    Context.count[0] += bitsLow;
    // An unsigned sum smaller than what was added has wrapped, so a carry goes to the high word.
    // The next line adds the top 3 bits of Length that the shift by 3 pushed out.
    if (Context.count[0] < bitsLow) ++Context.count[1];
    Context.count[1] += Length >> 29;
    uint32_t partLen = 64 - index;
    uint32_t i = 0;
    if (Length >= partLen) {
        // With 60 bytes waiting and 10 arriving, 4 complete the block and the remaining 6 move to
        // the front of the buffer below.
        std::memcpy(&Context.buffer[index], in, partLen);
        Transform(Context.state, Context.buffer);
        // Whole blocks straight from the input.
        for (i = partLen; i + 63 < Length; i += 64) Transform(Context.state, &in[i]);
        index = 0;
    }
    // Skipped when nothing is left, so Input is not touched when Length is 0.
    if (Length > i) std::memcpy(&Context.buffer[index], &in[i], Length - i);
}

void MD5Final(TMD5Context& Context, TMD5Digest& Digest) {
    // The length is saved before padding, because MD5Update counts the padding as input too.
    uint8_t bits[8];
    for (int i = 0; i < 4; ++i) {
        bits[i] = uint8_t(Context.count[0] >> (8 * i));
        bits[4 + i] = uint8_t(Context.count[1] >> (8 * i));
    }
    uint32_t index = (Context.count[0] >> 3) & 0x3F;
    // Padding is at least one byte and stops 8 bytes short of a block end. With 3 bytes waiting it
    // is 53 (3 + 53 + 8 = 64); with 60 waiting it is also 60, filling a second block (128).
    uint32_t padLen = index < 56 ? 56 - index : 120 - index;
    static const uint8_t kPadding[64] = {0x80};
    MD5Update(Context, kPadding, padLen);
    MD5Update(Context, bits, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) Digest.v[4 * i + j] = uint8_t(Context.state[i] >> (8 * j));
    // The writes go through volatile because the context is not read again, and a plain clear
    // could be optimized away.
    volatile uint8_t* wipe = reinterpret_cast<volatile uint8_t*>(&Context);
    for (size_t i = 0; i < sizeof(Context); ++i) wipe[i] = 0;
}

TMD5Digest MD5Buffer(const void* Buffer, int32_t Length) {
    TMD5Context context;
    TMD5Digest digest;
    MD5Init(context);
    // The sign is tested before the cast, which would turn -1 into 4294967295.
    if (Length > 0) MD5Update(context, Buffer, static_cast<uint32_t>(Length));
    MD5Final(context, digest);
    return digest;
}

TMD5Digest MD5String(const std::string& S) {
    TMD5Context context;
    TMD5Digest digest;
    MD5Init(context);
    MD5Update(context, S.data(), static_cast<uint32_t>(S.size()));
    MD5Final(context, digest);
    return digest;
}

TMD5Digest MD5Stream(TStream& Stream) {
    constexpr int64_t kBlock = 4096;
    TMD5Context context;
    TMD5Digest digest;
    MD5Init(context);
    int64_t size = Stream.Size();
    int64_t saved = Stream.Position();
    std::vector<uint8_t> block(kBlock);
    try {
        Stream.SetPosition(0);
        int64_t total = 0;
        while (total < size) {
            int64_t got = Stream.Read(block.data(), kBlock);
            // Ends the loop if the stream delivers less than its Size; the digest then covers the
            // bytes that were read.
            if (got <= 0) break;
            MD5Update(context, block.data(), static_cast<uint32_t>(got));
            total += got;
        }
    } catch (...) {
        Stream.SetPosition(saved);
        throw;
    }
    Stream.SetPosition(saved);
    MD5Final(context, digest);
    return digest;
}

TMD5Digest MD5File(const std::string& FileName) {
    TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
    return MD5Stream(file);
}

bool MD5DigestCompare(const TMD5Digest& A, const TMD5Digest& B) { return std::memcmp(A.v, B.v, 16) == 0; }

std::string MD5DigestToStr(const TMD5Digest& Digest) { return Hex(Digest, "0123456789ABCDEF"); }

std::string MD5Print(const TMD5Digest& Digest) { return Hex(Digest, "0123456789abcdef"); }

}  // namespace orbusta
