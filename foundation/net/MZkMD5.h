// MD5 message digests (RFC 1321) over buffers, strings, streams and files, with comparison
// and hexadecimal text. Plain values and pure functions; callable from any thread (a
// context belongs to whoever declared it).
#pragma once

#include <cstdint>
#include <string>

namespace orbusta {

class TStream;

using TArray4UINT4 = uint32_t[4];
using TArray2UINT4 = uint32_t[2];
using TArray16Byte = uint8_t[16];
using TArray64Byte = uint8_t[64];
using PArray4UINT4 = uint32_t*;
using PArray2UINT4 = uint32_t*;
using PArray16Byte = uint8_t*;
using PArray64Byte = uint8_t*;

// A digest: the 16 bytes in RFC 1321 order (the state words written little-endian). A()..D()
// read the same storage as the four state words.
struct TMD5Digest {
    uint8_t v[16] = {};

    uint32_t A() const { return Word(0); }
    uint32_t B() const { return Word(1); }
    uint32_t C() const { return Word(2); }
    uint32_t D() const { return Word(3); }

private:
    uint32_t Word(int I) const {
        return uint32_t(v[4 * I]) | uint32_t(v[4 * I + 1]) << 8 | uint32_t(v[4 * I + 2]) << 16 |
               uint32_t(v[4 * I + 3]) << 24;
    }
};
using PMD5Digest = TMD5Digest*;

// The running state: chaining words, the length in bits (low word first) and the input not
// yet processed.
struct TMD5Context {
    uint32_t state[4] = {};
    uint32_t count[2] = {};
    uint8_t buffer[64] = {};
};
using PMD5Context = TMD5Context*;

void MD5Init(TMD5Context& Context);
void MD5Update(TMD5Context& Context, const void* Input, uint32_t Length);
// Pads, writes the digest and wipes the context.
void MD5Final(TMD5Context& Context, TMD5Digest& Digest);

// Digest of Length bytes at Buffer (a negative length counts as 0).
TMD5Digest MD5Buffer(const void* Buffer, int32_t Length);
// Digest of the text's bytes (our strings are UTF-8 already; no terminator).
TMD5Digest MD5String(const std::string& S);
// Digest of the stream's whole content; the stream's position is restored afterwards, also
// when a read raises.
TMD5Digest MD5Stream(TStream& Stream);
// Digest of a file's content; raises EFOpenError when the file cannot be opened.
TMD5Digest MD5File(const std::string& FileName);
bool MD5DigestCompare(const TMD5Digest& A, const TMD5Digest& B);
// 32 upper-case hexadecimal digits, byte 0 first.
std::string MD5DigestToStr(const TMD5Digest& Digest);
// 32 lower-case hexadecimal digits, byte 0 first.
std::string MD5Print(const TMD5Digest& Digest);

}  // namespace orbusta
