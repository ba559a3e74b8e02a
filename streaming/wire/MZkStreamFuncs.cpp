/*
 * Converts packs, block headers and type blocks to wire bytes and back, deflates and inflates
 * stream contents, and finds markers and compressed pieces in received data. Pack and type block
 * readers put the position back when too few bytes are there, so a caller can retry after more has
 * arrived. When sending, GetLengthHeader gives the room that FillHeader then fills, so both must
 * agree on GUIDs and type blocks. When receiving, ZkFindPiece locates a piece and ZkAppendPiece
 * adds its contents to an output stream. No state is kept between calls apart from the streams
 * themselves.
 */
#include "streaming/wire/MZkStreamFuncs.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "foundation/base/MZkStrFuncs.h"
#include "platform/rtl/SysUtils.h"
#include "streaming/wire/MZkMediaTypeFuncs.h"

namespace orbusta {

namespace {

// Searches and copies between streams never hold more than this at once.
constexpr int64_t kSearchChunk = 1048576;
// Removal from the front moves at most this much at a time.
constexpr int64_t kRemoveStep = 10485760;

int64_t BytesLeft(TStream& Stream) { return Stream.Size() - Stream.Position(); }

// Reads exactly Count bytes at the position into Out; on a short read the position goes
// back and the answer is false.
bool ReadExact(TStream& Stream, void* Out, int64_t Count) {
    const int64_t start = Stream.Position();
    // The usual case of data that has not fully arrived is settled here without reading, so the
    // position does not move at all.
    if (Stream.Size() - start < Count) return false;
    if (Stream.Read(Out, Count) != Count) {
        Stream.SetPosition(start);
        return false;
    }
    return true;
}

// A pack goes to a stream through its fixed-size byte form, written whole.
template <size_t Size, class Pack>
void WritePack(TStream& Stream, const Pack& Value, void (*ToBytes)(const Pack&, uint8_t*)) {
    // Going through bytes keeps struct padding and host byte order off the wire. Size has to equal
    // the number of bytes ToBytes fills.
    uint8_t b[Size];
    ToBytes(Value, b);
    Stream.WriteBuffer(b, sizeof b);
}

// A pack is read from its byte form at the position; with fewer bytes left the read fails and
// Value and the position stay as they were.
template <size_t Size, class Pack>
bool ReadPack(TStream& Stream, Pack& Value, Pack (*FromBytes)(const uint8_t*)) {
    uint8_t b[Size];
    if (!ReadExact(Stream, b, sizeof b)) return false;
    // Assigned only once all the bytes are in, so a failed read cannot leave a half-filled pack.
    Value = FromBytes(b);
    return true;
}

// N of a file type block: twice the name's UTF-16 length, kept in 8 bits; Units gets the
// UTF-16 text.
uint8_t NameLength(const std::string& Name, std::u16string& Units) {
    // "abc.txt" has 7 units and gives 14. A character outside the basic plane takes two units and
    // so adds 4. The result is even, so it never splits a unit.
    Units = ZkUtf8ToString(Name);
    return static_cast<uint8_t>(Units.size() * 2);
}

// The first N bytes of the UTF-16LE form of Units.
void PutName(uint8_t* At, const std::u16string& Units, uint8_t N) {
    // N must come from NameLength on the same Units, or the index could run past the text. The
    // letter A (0x0041) is written as 41 00.
    for (int i = 0; i < N; ++i) {
        const char16_t u = Units[static_cast<size_t>(i / 2)];
        At[i] = static_cast<uint8_t>((i % 2) == 0 ? (u & 0xFF) : (u >> 8));
    }
}

std::string NameFromUtf16LE(const uint8_t* At, int N) {
    std::u16string units;
    units.reserve(static_cast<size_t>(N / 2));
    // The bound i + 1 < N skips a lone last byte when N is odd, instead of reading beyond the
    // name.
    for (int i = 0; i + 1 < N; i += 2) units.push_back(static_cast<char16_t>(At[i] | (At[i + 1] << 8)));
    return StringToUtf8(units);
}

bool HasKind(uint16_t Flags, uint16_t Kind) { return (Flags & Kind) != 0; }

// Inflates Count bytes of zlib data read from Src (at its position) into Out. False when the
// data is damaged, incomplete, or inflates to more than MaxOut bytes.
bool InflateFrom(TStream& Src, int64_t Count, int64_t MaxOut, std::vector<uint8_t>& Out) {
    // Src is left wherever reading stopped, so both callers put its position back themselves. Out
    // is empty after a failure.
    Out.clear();
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    // At least one byte, so the buffer is never empty, and at most 1 MiB: a Count of 3000000 is
    // read as 1048576, 1048576 and 902848.
    std::vector<uint8_t> in(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(Count, 1), kSearchChunk)));
    std::vector<uint8_t> chunk(65536);
    int64_t left = Count;
    int rc = Z_OK;
    bool ok = true;
    // The end is decided by zlib and not by Count: bytes within Count that follow the end of the
    // compressed stream are ignored.
    while (ok && rc != Z_STREAM_END) {
        // Input is refilled only when used up, because next_in points into this same buffer.
        if (zs.avail_in == 0 && left > 0) {
            const int64_t want = std::min<int64_t>(left, static_cast<int64_t>(in.size()));
            const int64_t got = Src.Read(in.data(), want);
            if (got != want) {
                ok = false;
                break;
            }
            left -= got;
            zs.next_in = in.data();
            zs.avail_in = static_cast<uInt>(got);
        }
        zs.next_out = chunk.data();
        zs.avail_out = static_cast<uInt>(chunk.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        // Z_BUF_ERROR: no progress possible, the data ended before the compressed stream did.
        if (rc != Z_OK && rc != Z_STREAM_END) {
            ok = false;
            break;
        }
        const size_t produced = chunk.size() - zs.avail_out;
        // Tested before the append, so Out never grows past MaxOut and a small input that expands
        // hugely costs at most one extra 64 KiB chunk.
        if (static_cast<int64_t>(Out.size() + produced) > MaxOut) {
            ok = false;
            break;
        }
        Out.insert(Out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(produced));
    }
    // The loop is left by break only, so zlib's state is freed after failures as well.
    inflateEnd(&zs);
    if (!ok) Out.clear();
    return ok;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// GUIDs

void ZkGUIDToBytes(const TGUID& Guid, uint8_t* Out16) {
    // The first three fields are little-endian and the last eight bytes go as they are, so a D1 of
    // 0x01020304 starts the output with 04 03 02 01.
    ZkWriteLE<uint32_t>(Out16, Guid.D1);
    ZkWriteLE<uint16_t>(Out16 + 4, Guid.D2);
    ZkWriteLE<uint16_t>(Out16 + 6, Guid.D3);
    std::memcpy(Out16 + 8, Guid.D4, 8);
}

TGUID ZkGUIDFromBytes(const uint8_t* In16) {
    TGUID g{};
    g.D1 = ZkReadLE<uint32_t>(In16);
    g.D2 = ZkReadLE<uint16_t>(In16 + 4);
    g.D3 = ZkReadLE<uint16_t>(In16 + 6);
    std::memcpy(g.D4, In16 + 8, 8);
    return g;
}

bool ZkIsNullGUID(const TGUID& Guid) { return Guid == TGUID{}; }

// ---------------------------------------------------------------------------------------------
// Packs

namespace {
// Both verbs of a kind share a row, which lets ZkPollVerb and ZkParsePollVerb work from the same
// table and stay inverse to each other.
struct TVerb {
    uint16_t DataType;
    const char* Get;
    const char* Clear;
};
// Verbs must be exactly five characters long, the width PollRequestToBytes copies.
constexpr TVerb kVerbs[] = {
    {ZkDataTypeVideo, "VDGET", "CLRVD"},   {ZkDataTypeAudio, "ADGET", "CLRAD"}, {ZkDataTypeUserData, "UDGET", "CLRUD"},
    {ZkDataTypeCommand, "CDGET", "CLRCD"}, {ZkDataTypeFile, "FDGET", "CLRFD"},
};
}  // namespace

// The whole word is compared, so a DataType carrying flags besides its kind gets an empty view.
// Returned views point at string literals and stay valid.
std::string_view ZkPollVerb(uint16_t DataType, bool Clear) {
    for (const TVerb& v : kVerbs)
        if (v.DataType == DataType) return Clear ? v.Clear : v.Get;
    return {};
}

// The match is exact and case-sensitive. For an unknown verb DataType and Clear keep their values.
bool ZkParsePollVerb(std::string_view Verb, uint16_t& DataType, bool& Clear) {
    for (const TVerb& v : kVerbs) {
        if (Verb == v.Get || Verb == v.Clear) {
            DataType = v.DataType;
            Clear = Verb == v.Clear;
            return true;
        }
    }
    return false;
}

void SessionPackToBytes(const TZkSessionPack& Pack, uint8_t* Out16) {
    std::memcpy(Out16, Pack.MARKER.data(), 4);
    ZkWriteLE<uint32_t>(Out16 + 4, Pack.SessionKey);
    ZkWriteLE<int64_t>(Out16 + 8, Pack.DataLen);
}

// The marker is copied as it came; comparing it with the expected one is up to the caller.
TZkSessionPack SessionPackFromBytes(const uint8_t* In16) {
    TZkSessionPack p;
    std::memcpy(p.MARKER.data(), In16, 4);
    p.SessionKey = ZkReadLE<uint32_t>(In16 + 4);
    p.DataLen = ZkReadLE<int64_t>(In16 + 8);
    return p;
}

void WriteSessionPack(TStream& Stream, const TZkSessionPack& Pack) {
    WritePack<ZK_SESSION_PACK_SIZE>(Stream, Pack, SessionPackToBytes);
}

bool ReadSessionPack(TStream& Stream, TZkSessionPack& Pack) {
    return ReadPack<ZK_SESSION_PACK_SIZE>(Stream, Pack, SessionPackFromBytes);
}

// Written field by field because LenPack sits at offset 4, where a compiler would normally put
// padding before an 8-byte member. The total is 4 + 8 + 3 * 16 = 60.
void HeaderPackToBytes(const TZkHeaderPack& Pack, uint8_t* Out60) {
    std::memcpy(Out60, Pack.MARKER.data(), 4);
    ZkWriteLE<int64_t>(Out60 + 4, Pack.LenPack);
    ZkGUIDToBytes(Pack.GUIDTo, Out60 + 12);
    ZkGUIDToBytes(Pack.GUIDFrom, Out60 + 28);
    ZkGUIDToBytes(Pack.GUIDGroup, Out60 + 44);
}

TZkHeaderPack HeaderPackFromBytes(const uint8_t* In60) {
    TZkHeaderPack p;
    std::memcpy(p.MARKER.data(), In60, 4);
    p.LenPack = ZkReadLE<int64_t>(In60 + 4);
    p.GUIDTo = ZkGUIDFromBytes(In60 + 12);
    p.GUIDFrom = ZkGUIDFromBytes(In60 + 28);
    p.GUIDGroup = ZkGUIDFromBytes(In60 + 44);
    return p;
}

void WriteHeaderPack(TStream& Stream, const TZkHeaderPack& Pack) {
    WritePack<ZK_HEADER_PACK_SIZE>(Stream, Pack, HeaderPackToBytes);
}

bool ReadHeaderPack(TStream& Stream, TZkHeaderPack& Pack) {
    return ReadPack<ZK_HEADER_PACK_SIZE>(Stream, Pack, HeaderPackFromBytes);
}

void PollRequestToBytes(const TZkPollRequest& Request, uint8_t* Out25) {
    // The verb has no terminator on the wire; the GUID follows directly at 5 and the key at 21,
    // which makes 25 bytes.
    std::memcpy(Out25, Request.Verb.data(), 5);
    ZkGUIDToBytes(Request.GUID, Out25 + 5);
    ZkWriteLE<uint32_t>(Out25 + 21, Request.SessionKey);
}

TZkPollRequest PollRequestFromBytes(const uint8_t* In25) {
    TZkPollRequest r;
    std::memcpy(r.Verb.data(), In25, 5);
    r.GUID = ZkGUIDFromBytes(In25 + 5);
    r.SessionKey = ZkReadLE<uint32_t>(In25 + 21);
    return r;
}

void WritePollRequest(TStream& Stream, const TZkPollRequest& Request) {
    WritePack<ZK_POLL_REQUEST_SIZE>(Stream, Request, PollRequestToBytes);
}

bool ReadPollRequest(TStream& Stream, TZkPollRequest& Request) {
    return ReadPack<ZK_POLL_REQUEST_SIZE>(Stream, Request, PollRequestFromBytes);
}

void SetBeginMarker(TZkHeaderPack& Pack, TZkProtocol Protocol) {
    // Anything other than zkpUDP gets the TCP marker. SearchMarkerProtocol makes the reverse
    // choice when receiving.
    Pack.MARKER = Protocol == zkpUDP ? HEADER_MARKER_UDP : HEADER_MARKER_TCP;
}

// ---------------------------------------------------------------------------------------------
// Block header and type blocks

int32_t GetLengthVideoHeader(const TZkInfo& /*Info*/) { return 1; }
// Four bytes of sample rate, one of bits per sample and one of channels, as FillAudioToBuffer
// writes them.
int32_t GetLengthAudioHeader(const TZkInfo& /*Info*/) { return 6; }

int32_t GetLengthFileHeader(const TZkInfo& Info) {
    std::u16string units;
    // The 33 is the length byte, the GUID (16) and two 8-byte numbers; "abc.txt" gives 33 + 14 =
    // 47. The folder is cut off here just as in FillFileToBuffer, or the sizes would differ.
    return 33 + NameLength(ExtractFileName(Info.FileInfo.FileName), units);
}

int32_t GetLengthHeader(uint16_t DataType, const TZkInfo& Info, bool UseGUID, const TGUID& GUIDFrom,
                        const TGUID& VideoGUIDTo, const TGUID& VideoGUIDGroup, const TGUID& UserDataGUIDTo,
                        const TGUID& UserDataGUIDGroup, const TGUID& FileGUIDTo, const TGUID& FileGUIDGroup,
                        const TGUID& CmdGUIDTo, const TGUID& CmdGUIDGroup) {
    // GetGUIDs may add flags to the word it is given, so it works on a copy; only its answer, 16
    // per GUID present, matters here.
    uint16_t flags = DataType;
    TGUID to{}, group{};
    // The fixed part has to cover what FillHeader writes besides GUIDs and type block: marker 4,
    // flags 2, two indexes 4 and length 8.
    int32_t len = ZK_BLOCK_HEADER_FIXED + GetGUIDs(flags, UseGUID, GUIDFrom, VideoGUIDTo, VideoGUIDGroup,
                                                   UserDataGUIDTo, UserDataGUIDGroup, FileGUIDTo, FileGUIDGroup,
                                                   CmdGUIDTo, CmdGUIDGroup, to, group);
    // The kinds are tested in the same order as in FillHeader. Commands and user data have no type
    // block and add nothing.
    if (HasKind(DataType, ZkDataTypeVideo)) len += GetLengthVideoHeader(Info);
    else if (HasKind(DataType, ZkDataTypeAudio)) len += GetLengthAudioHeader(Info);
    else if (HasKind(DataType, ZkDataTypeFile)) len += GetLengthFileHeader(Info);
    return len;
}

// The caller provides the room from Offset on, as counted by GetLengthHeader, and passes the
// addressee and group that belong to the block's kind. The result is the buffer position right
// behind the header, where the block's data can start.
int64_t FillHeader(uint8_t* Buffer, uint32_t BufferSize, uint16_t DataType, TZkCompressionType Compression,
                   uint16_t PartIndex, int64_t Length, const TGUID& GUIDFrom, const TGUID& GUIDTo,
                   const TGUID& GUIDGroup, const TZkInfo& Info, int64_t Offset, bool UseGUID, TZkProtocol Protocol) {
    uint8_t* at = Buffer + Offset;
    std::memcpy(at, MARKER.data(), 4);
    uint16_t flags = DataType;
    if (Compression == zktcParts) flags |= ZK_FLAG_PARTS;
    if (Compression == zktcFully) flags |= ZK_FLAG_FULLY;
    // The GUID bits must be settled before the flags word is written, because that word tells the
    // reader which GUIDs follow.
    if (UseGUID) {
        if (!ZkIsNullGUID(GUIDFrom)) flags |= ZK_FLAG_GUID_FROM;
        if (!ZkIsNullGUID(GUIDTo)) flags |= ZK_FLAG_GUID_TO;
        if (!ZkIsNullGUID(GUIDGroup)) flags |= ZK_FLAG_GUID_GROUP;
    }
    ZkWriteLE<uint16_t>(at + 4, flags);
    int64_t pos = Offset + 6;
    // An absent GUID takes no space. With only sender and group present and Offset 0, they go to 6
    // and 22, and the indexes follow at 38.
    const auto putGuid = [&](uint16_t Bit, const TGUID& G) {
        if ((flags & Bit) == 0) return;
        ZkGUIDToBytes(G, Buffer + pos);
        pos += 16;
    };
    putGuid(ZK_FLAG_GUID_FROM, GUIDFrom);
    putGuid(ZK_FLAG_GUID_TO, GUIDTo);
    putGuid(ZK_FLAG_GUID_GROUP, GUIDGroup);
    ZkWriteLE<uint16_t>(Buffer + pos, Info.MediaIndex);
    ZkWriteLE<uint16_t>(Buffer + pos + 2, PartIndex);
    pos += 4;
    // On UDP every datagram says how many bytes of it belong to the header's fixed part and
    // the block: never more than one packet.
    if (Protocol == zkpUDP) Length = std::min<int64_t>(BufferSize, pos + 8 + Length);
    // With no GUIDs and Offset 0, pos is 10 here. On UDP a Length of 1000 becomes 1018, and one of
    // 5000 becomes 1400 if BufferSize is 1400; on TCP Length is written unchanged.
    ZkWriteLE<int64_t>(Buffer + pos, Length);
    pos += 8;
    if (HasKind(flags, ZkDataTypeVideo)) pos = FillVideoToBuffer(Buffer, Info.VideoInfo, pos);
    else if (HasKind(flags, ZkDataTypeAudio)) pos = FillAudioToBuffer(Buffer, Info.AudioInfo, pos);
    else if (HasKind(flags, ZkDataTypeFile)) pos = FillFileToBuffer(Buffer, Info.FileInfo, pos);
    return pos;
}

int64_t FillVideoToBuffer(uint8_t* Buffer, const TZkVideoInfo& Info, int64_t Offset) {
    Buffer[Offset] = static_cast<uint8_t>(Info.Encoding);
    return Offset + 1;
}

// Like the other type block writers, it returns the offset after its last byte, which FillHeader
// passes on as the end of the header.
int64_t FillAudioToBuffer(uint8_t* Buffer, const TZkAudioInfo& Info, int64_t Offset) {
    ZkWriteLE<int32_t>(Buffer + Offset, Info.SamplesPerSec);
    Buffer[Offset + 4] = static_cast<uint8_t>(Info.BitsPerSample);
    Buffer[Offset + 5] = static_cast<uint8_t>(Info.Channels);
    return Offset + 6;
}

int64_t FillFileToBuffer(uint8_t* Buffer, const TZkFileInfo& Info, int64_t Offset) {
    std::u16string units;
    const uint8_t n = NameLength(ExtractFileName(Info.FileName), units);
    uint8_t* at = Buffer + Offset;
    // The name's length comes first because the later fields have no fixed place. For "abc.txt"
    // the name is at 1, the GUID at 15, FileOffs at 31, TotalFileSize at 39, and the block ends at
    // 47.
    at[0] = n;
    PutName(at + 1, units, n);
    at += 1 + n;
    ZkGUIDToBytes(Info.FileGUID, at);
    ZkWriteLE<int64_t>(at + 16, Info.FileOffs);
    ZkWriteLE<int64_t>(at + 24, Info.TotalFileSize);
    return Offset + 33 + n;
}

bool LoadVideoInfo(TZkInfo& Info, TStream& Stream, uint32_t& Count) {
    uint8_t b = 0;
    if (!ReadExact(Stream, &b, 1)) return false;
    Info.VideoInfo.Encoding = static_cast<TZkEncodingType>(b);
    // Count is a running total of header bytes read. The three loaders add to it only on success,
    // so it stays in step with the stream position.
    Count += 1;
    return true;
}

bool LoadAudioInfo(TZkInfo& Info, TStream& Stream, uint32_t& Count) {
    uint8_t b[6];
    if (!ReadExact(Stream, b, sizeof b)) return false;
    Info.AudioInfo.SamplesPerSec = ZkReadLE<int32_t>(b);
    Info.AudioInfo.BitsPerSample = static_cast<TZkBitsPerSample>(b[4]);
    Info.AudioInfo.Channels = b[5];
    Count += 6;
    return true;
}

std::string ZkWireFileBaseName(std::string_view Name) {
    // Both separators count on any platform, so "a/b\c.txt" gives "c.txt". A name that ends in a
    // separator, or is "." or "..", gives an empty string, which the caller has to handle.
    const size_t cut = Name.find_last_of("/\\");
    std::string base(cut == std::string_view::npos ? Name : Name.substr(cut + 1));
    if (base == "." || base == "..") base.clear();
    return base;
}

bool LoadFileInfo(TZkFileInfo& FileInfo, TStream& Stream, uint32_t& Count) {
    // There are two reads, and ReadExact goes back only to the start of its own. When the second
    // fails, the length byte must be given back too, or a retry would begin inside the name.
    const int64_t start = Stream.Position();
    uint8_t n = 0;
    if (!ReadExact(Stream, &n, 1)) return false;
    // The 32 is the GUID plus the two 8-byte numbers. The length byte is not part of this buffer,
    // so the GUID starts at index n.
    std::vector<uint8_t> rest(static_cast<size_t>(n) + 32);
    if (!ReadExact(Stream, rest.data(), static_cast<int64_t>(rest.size()))) {
        Stream.SetPosition(start);
        return false;
    }
    FileInfo.FileName = NameFromUtf16LE(rest.data(), n);
    FileInfo.FileGUID = ZkGUIDFromBytes(rest.data() + n);
    FileInfo.FileOffs = ZkReadLE<int64_t>(rest.data() + n + 16);
    FileInfo.TotalFileSize = ZkReadLE<int64_t>(rest.data() + n + 24);
    Count += 33u + n;
    return true;
}

// Flags outside the kind mask are ignored. FileOffs and TotalFileSize are left out of the file
// comparison, so two blocks of one file at different offsets count as equal. Kinds without a type
// block always match.
bool CompareInfo(uint16_t DataType, const TZkInfo& A, const TZkInfo& B) {
    switch (DataType & ZK_FLAG_KIND_MASK) {
        case ZkDataTypeVideo: return A.VideoInfo.Encoding == B.VideoInfo.Encoding;
        case ZkDataTypeAudio:
            return A.AudioInfo.SamplesPerSec == B.AudioInfo.SamplesPerSec &&
                   A.AudioInfo.BitsPerSample == B.AudioInfo.BitsPerSample &&
                   A.AudioInfo.Channels == B.AudioInfo.Channels;
        case ZkDataTypeFile:
            return A.FileInfo.FileName == B.FileInfo.FileName && A.FileInfo.FileGUID == B.FileInfo.FileGUID;
        default: return true;
    }
}

void WriteFileHeader(TMemoryStream& Stream, const TZkFileInfo& FileInfo) {
    std::u16string units;
    const uint8_t n = NameLength(FileInfo.FileName, units);
    const int64_t dataLen = Stream.Size();
    // The 33 bytes of a file type block plus 8 for the data length. Unlike there, the name is
    // stored as given, with its folder.
    const int64_t headLen = n + 41;
    Stream.SetSize(dataLen + headLen);
    // Taken after the resize, which may move the memory. The old contents then shift up by headLen
    // to free the front; the areas can overlap, hence memmove.
    uint8_t* mem = Stream.Memory();
    std::memmove(mem + headLen, mem, static_cast<size_t>(dataLen));
    mem[0] = n;
    PutName(mem + 1, units, n);
    uint8_t* at = mem + 1 + n;
    ZkGUIDToBytes(FileInfo.FileGUID, at);
    ZkWriteLE<int64_t>(at + 16, FileInfo.FileOffs);
    ZkWriteLE<int64_t>(at + 24, FileInfo.TotalFileSize);
    ZkWriteLE<int64_t>(at + 32, dataLen);
    Stream.SetPosition(0);
}

// ---------------------------------------------------------------------------------------------
// Compression

void ZkDeflateStream(TStream& Src, int64_t Count, TStream& Dst, int Level) {
    // Reads Src from its current position and writes at Dst's. Failures are thrown, unlike the
    // inflating side, which answers false.
    z_stream zs{};
    if (deflateInit(&zs, Level) != Z_OK) throw EZkMediaError("Cannot start zlib compression");
    std::vector<uint8_t> in(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(Count, 1), kSearchChunk)));
    std::vector<uint8_t> out(65536);
    int64_t left = Count;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        int flush = Z_NO_FLUSH;
        if (zs.avail_in == 0) {
            const int64_t want = std::min<int64_t>(left, static_cast<int64_t>(in.size()));
            const int64_t got = want > 0 ? Src.Read(in.data(), want) : 0;
            left -= got;
            zs.next_in = in.data();
            zs.avail_in = static_cast<uInt>(got);
            if (got < want) left = 0;  // the source ended early: compress what came
        }
        // Once the last input is handed over, each further call must also ask for Z_FINISH until
        // zlib reports the end. A Count of 0 gets here on the first pass and gives a valid zlib
        // stream of no data.
        if (left == 0) flush = Z_FINISH;
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        rc = deflate(&zs, flush);
        if (rc == Z_STREAM_ERROR) {
            // Nothing else frees zlib's state, so it has to be released before the throw.
            deflateEnd(&zs);
            throw EZkMediaError("zlib compression failed");
        }
        Dst.WriteBuffer(out.data(), static_cast<int64_t>(out.size() - zs.avail_out));
    }
    deflateEnd(&zs);
}

void PackStream(TMemoryStream& Stream) {
    // A second stream is needed because the output may not overwrite input still to be read. The
    // whole contents are replaced, whatever the position was.
    TMemoryStream packed;
    Stream.SetPosition(0);
    ZkDeflateStream(Stream, Stream.Size(), packed, Z_DEFAULT_COMPRESSION);
    Stream.SetSize(packed.Size());
    std::memcpy(Stream.Memory(), packed.Memory(), static_cast<size_t>(packed.Size()));
    Stream.SetPosition(0);
}

// Replaces the SkipLen bytes and the CompLen compressed bytes at the position with the inflated
// data, keeping what lies before and after. A position at the end counts as success with OutSize
// 0.
bool UnPackStream(TMemoryStream& Stream, int64_t CompLen, int64_t SkipLen, int32_t& OutSize, int64_t MaxOutSize) {
    const int64_t pos = Stream.Position();
    const int64_t size = Stream.Size();
    if (pos >= size) {
        OutSize = 0;
        return true;
    }
    if (CompLen <= 0 || SkipLen < 0 || pos + SkipLen + CompLen > size) return false;
    // OutSize is a 32-bit number, so larger limits are cut to what it can hold.
    const int64_t cap = std::min<int64_t>(MaxOutSize, INT32_MAX);
    std::vector<uint8_t> out;
    Stream.SetPosition(pos + SkipLen);
    const bool ok = InflateFrom(Stream, CompLen, cap, out);
    // Put back before the result is tested, so a failure leaves contents and position as they
    // were. Data that inflates to nothing counts as a failure too.
    Stream.SetPosition(pos);
    if (!ok || out.empty()) return false;

    const int64_t tailStart = pos + SkipLen + CompLen;
    const int64_t tailLen = size - tailStart;
    const int64_t outLen = static_cast<int64_t>(out.size());
    // The tail is copied out first, since the resize may cut it off and the inflated data may
    // cover it. With position 10, SkipLen 4, CompLen 100 and size 150 the tail is 36 bytes; 300
    // inflated bytes give size 346 and position 310.
    std::vector<uint8_t> tail(Stream.Memory() + tailStart, Stream.Memory() + tailStart + tailLen);
    Stream.SetSize(pos + outLen + tailLen);
    std::memcpy(Stream.Memory() + pos, out.data(), out.size());
    if (tailLen > 0) std::memcpy(Stream.Memory() + pos + outLen, tail.data(), tail.size());
    Stream.SetPosition(pos + outLen);
    OutSize = static_cast<int32_t>(outLen);
    return true;
}

bool UnPackStreamEx(TStream& Src, TMemoryStream& Dst, int64_t Count, int64_t MaxOutSize) {
    const int64_t pos = Src.Position();
    if (Count <= 0 || BytesLeft(Src) < Count) return false;
    std::vector<uint8_t> out;
    const bool ok = InflateFrom(Src, Count, MaxOutSize, out);
    // Src goes back to where it was on success as well, so the caller has to step over the Count
    // bytes itself. Dst is touched only after a complete inflate, and empty output is accepted
    // here.
    Src.SetPosition(pos);
    if (!ok) return false;
    Dst.Seek(0, soEnd);
    Dst.WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Marker search

int SearchMarkerPair(TStream& Stream, int64_t Start, std::span<const uint8_t> First, std::span<const uint8_t> Second,
                     int64_t& Position) {
    // Answers 1 or 2 for the marker found first, or 0. After a hit the stream stands right behind
    // the marker, after a fruitless scan at its end; a range too short for a marker leaves the
    // position alone.
    Position = -1;
    const int64_t mlen = static_cast<int64_t>(First.size());
    const int64_t size = Stream.Size();
    if (Start < 0) Start = 0;
    if (mlen == 0 || size - Start < mlen) return 0;
    // Both markers are tested at the same offsets with one length, so a Second of another size,
    // such as an empty one, is left out.
    const bool second = Second.size() == First.size();
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(size - Start, kSearchChunk)));
    int64_t chunkStart = Start;
    while (chunkStart < size) {
        Stream.SetPosition(chunkStart);
        const int64_t got = Stream.Read(buf.data(), static_cast<int64_t>(buf.size()));
        // This also ends the search: for a 4-byte marker the step back leaves 3 bytes after the
        // last chunk, too few for another match.
        if (got < mlen) break;
        for (int64_t off = 0; off <= got - mlen; ++off) {
            const uint8_t* at = buf.data() + off;
            int which = 0;
            if (std::memcmp(at, First.data(), First.size()) == 0) which = 1;
            else if (second && std::memcmp(at, Second.data(), Second.size()) == 0) which = 2;
            if (which != 0) {
                Position = chunkStart + off;
                Stream.SetPosition(Position + mlen);
                return which;
            }
        }
        // Step back so that a marker split between two reads is seen whole in the next one.
        chunkStart += got - (mlen - 1);
    }
    Stream.SetPosition(size);
    return 0;
}

// The stream position moves as in SearchMarkerPair, so callers that need the old one must save it.
int64_t SearchMarkerSingle(int64_t Start, TStream& Stream, std::span<const uint8_t> Marker) {
    int64_t pos = -1;
    return SearchMarkerPair(Stream, Start, Marker, {}, pos) == 1 ? pos : -1;
}

bool SearchMarkerFast(int64_t Start, TStream& Stream, std::span<const uint8_t> Marker) {
    return SearchMarkerSingle(Start, Stream, Marker) >= 0;
}

int64_t SearchMarkerProtocol(int64_t Start, TStream& Stream, TZkProtocol& Protocol) {
    int64_t pos = -1;
    // One pass looks for both markers, so the earlier one in the stream decides. Protocol is not
    // changed when neither is found.
    switch (SearchMarkerPair(Stream, Start, HEADER_MARKER_TCP, HEADER_MARKER_UDP, pos)) {
        case 1: Protocol = zkpTCP; return pos;
        case 2: Protocol = zkpUDP; return pos;
        default: return -1;
    }
}

bool GetMarkerOffs(TMemoryStream& Stream, int64_t& BeginPos, int64_t& EndPos, bool SearchBegin) {
    EndPos = 0;
    if (SearchBegin) {
        BeginPos = SearchMarkerSingle(BeginPos, Stream, MARKER);
        if (BeginPos < 0) return false;
    }
    // The search starts behind the 4 bytes of the block's own marker, or it would find that one
    // again. EndPos is exclusive: markers at 10 and 200 give 10 and 200, and a last block runs to
    // the stream's end.
    EndPos = SearchMarkerSingle(BeginPos + 4, Stream, MARKER);
    if (EndPos < 0) EndPos = Stream.Size();
    return true;
}

bool IsMarkerAt(TStream& Stream, int64_t Pos, std::span<const uint8_t> Marker) {
    // Unlike the searches, this test leaves the stream position where it was.
    const int64_t keep = Stream.Position();
    const int64_t mlen = static_cast<int64_t>(Marker.size());
    if (Pos < 0 || Stream.Size() - Pos < mlen) return false;
    std::vector<uint8_t> b(Marker.size());
    Stream.SetPosition(Pos);
    const bool equal = Stream.Read(b.data(), mlen) == mlen && std::memcmp(b.data(), Marker.data(), Marker.size()) == 0;
    Stream.SetPosition(keep);
    return equal;
}

void ZkMRemoveFromBeginning(TStream& Stream, int64_t Count) {
    if (Count <= 0) return;
    const int64_t size = Stream.Size();
    if (Count >= size) {
        Stream.SetSize(0);
        Stream.SetPosition(0);
        return;
    }
    const int64_t rest = size - Count;
    if (auto* mem = dynamic_cast<TMemoryStream*>(&Stream)) {
        std::memmove(mem->Memory(), mem->Memory() + Count, static_cast<size_t>(rest));
    } else {
        // Copying from front to back lets the ranges overlap: reads run Count bytes ahead of
        // writes and a step is fully buffered before it is written, so unread bytes are never
        // overwritten.
        std::vector<uint8_t> buf(static_cast<size_t>(std::min(rest, kRemoveStep)));
        for (int64_t done = 0; done < rest;) {
            const int64_t step = std::min<int64_t>(rest - done, static_cast<int64_t>(buf.size()));
            Stream.SetPosition(Count + done);
            Stream.ReadBuffer(buf.data(), step);
            Stream.SetPosition(done);
            Stream.WriteBuffer(buf.data(), step);
            done += step;
        }
    }
    Stream.SetSize(rest);
    // The position ends up behind the remaining data, ready for appending, whereas ZkDropFront
    // leaves it at 0.
    Stream.SetPosition(rest);
}

// Works on the memory directly and does not move the position. The result counts from the start of
// the stream, not from From.
int64_t ZkFindInMemory(TMemoryStream& Stream, int64_t From, std::span<const uint8_t> Marker) {
    const int64_t size = Stream.Size();
    if (From < 0) From = 0;
    if (size - From < static_cast<int64_t>(Marker.size())) return -1;
    const void* at = memmem(Stream.Memory() + From, static_cast<size_t>(size - From), Marker.data(), Marker.size());
    return at == nullptr ? -1 : static_cast<const uint8_t*>(at) - Stream.Memory();
}

void ZkDropFront(TMemoryStream& Stream, int64_t Count) {
    const int64_t size = Stream.Size();
    if (Count <= 0) return;
    if (Count >= size) {
        Stream.Clear();
        return;
    }
    // The kept bytes move down before the size shrinks; the other order would cut off their end.
    std::memmove(Stream.Memory(), Stream.Memory() + Count, static_cast<size_t>(size - Count));
    Stream.SetSize(size - Count);
    Stream.SetPosition(0);
}

// A piece is a begin marker (4), a signed 16-bit length, the data and an end marker (4). The
// answer zkpfNone asks for more data and zkpfNoPiece for another search from ResumeAt, which is
// set in that case only.
TZkPieceFind ZkFindPiece(TMemoryStream& Stream, int64_t From, TZkPiece& Piece, int64_t& ResumeAt) {
    const int64_t begin = ZkFindInMemory(Stream, From, MARKER_COMPRESSION_BEGIN);
    if (begin < 0) return zkpfNone;
    const int64_t lengthAt = begin + 4;
    if (lengthAt + 2 > Stream.Size()) return zkpfNone;  // the length field has not arrived yet
    const int16_t l = ZkReadLE<int16_t>(Stream.Memory() + lengthAt);
    // The sign says whether the data is deflated, the magnitude is its size. Widening first lets
    // -32768 become 32768.
    const int64_t count = std::abs(static_cast<int64_t>(l));
    const int64_t end = ZkFindInMemory(Stream, lengthAt + 2, MARKER_COMPRESSION_END);
    if (end < 0) return zkpfNone;  // the rest of this piece is still to come
    // The length must match the distance to the end marker. With a begin marker at 100 and length
    // -20 the data starts at 106 and the end marker must be at 126. Otherwise the search resumes
    // at 104, past this begin marker, so it always advances.
    if (end - lengthAt - 2 != count) {
        ResumeAt = lengthAt;
        return zkpfNoPiece;
    }
    // These are offsets into Stream, so they go stale as soon as bytes are dropped from its front.
    Piece.Data = lengthAt + 2;
    Piece.Length = count;
    Piece.Deflated = l > 0;
    Piece.End = end + 4;
    return zkpfFound;
}

bool ZkAppendPiece(TMemoryStream& Stream, const TZkPiece& Piece, TMemoryStream& Dst, int64_t MaxOutSize) {
    if (Piece.Deflated) {
        Stream.SetPosition(Piece.Data);
        // MaxOutSize limits Dst as a whole and not the single piece: with 900 bytes in Dst and a
        // limit of 1000, this piece may inflate to 100. Dst is unchanged when the answer is false.
        return UnPackStreamEx(Stream, Dst, Piece.Length, MaxOutSize - Dst.Size());
    }
    if (Dst.Size() + Piece.Length > MaxOutSize) return false;
    Dst.Seek(0, soEnd);
    Dst.WriteBuffer(Stream.Memory() + Piece.Data, Piece.Length);
    return true;
}

}  // namespace orbusta
