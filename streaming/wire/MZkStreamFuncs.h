// The byte layout of the streaming protocol: markers, the header, session and poll packs, the
// data block header with its per-kind type blocks, marker search and the zlib helpers.
// Plain functions over caller-owned buffers and streams; any thread, one stream per thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/base/MZkType.h"
#include "foundation/net/MZkHeaderPack.h"
#include "foundation/net/MZkTypeNet.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/Streams.h"

namespace orbusta {

// ---------------------------------------------------------------------------------------------
// Markers: ASCII bytes without terminator.

inline constexpr TZkMarker HEADER_MARKER_TCP{'h', 'm', 'H', 'T'};  // header pack, TCP and HTTP
inline constexpr TZkMarker HEADER_MARKER_UDP{'h', 'm', 'H', 'U'};  // header pack, UDP
inline constexpr TZkMarker MARKER{'m', 'd', 'B', 'D'};             // a data block header starts
inline constexpr TZkMarker MARKER_COMPRESSION_BEGIN{'m', 'c', 'B', 'D'};
inline constexpr TZkMarker MARKER_COMPRESSION_END{'m', 'c', 'E', 'D'};
inline constexpr TZkMarker MARKER_SESSION_NODATA{'h', 'm', 'S', 'N'};  // reply: nothing pending
inline constexpr TZkMarker MARKER_SESSION_BEGIN{'h', 'm', 'S', 'B'};   // reply: data follows
inline constexpr TZkMarker MARKER_SESSION_END{'h', 'm', 'S', 'E'};     // reply: end of data
// Marks the items of a send thread's queue in memory; never sent.
inline constexpr TZkMarker MARKER_SESSION_DATA{'h', 'm', 'S', 'D'};
// The keep-alive: sent alone between blocks on an idle TCP or HTTP connection.
inline constexpr std::array<uint8_t, 8> MARKER_NULL{'C', 'O', 'N', '_', 'N', 'U', 'L', 'L'};

// ---------------------------------------------------------------------------------------------
// Block header flags: the low five bits are the data-kind word.

inline constexpr uint16_t ZK_FLAG_KIND_MASK = 0x001F;
inline constexpr uint16_t ZK_FLAG_GUID_FROM = 0x0100;
inline constexpr uint16_t ZK_FLAG_GUID_TO = 0x0200;
inline constexpr uint16_t ZK_FLAG_GUID_GROUP = 0x0400;
inline constexpr uint16_t ZK_FLAG_FULLY = 0x0800;  // block compressed as a whole
inline constexpr uint16_t ZK_FLAG_PARTS = 0x1000;  // payload sent as compressed pieces

// The fixed part of a block header: marker, flags, media index, part index and length.
inline constexpr int32_t ZK_BLOCK_HEADER_FIXED = 18;
// A compressed piece: "mcBD", a signed 16-bit length, the bytes, "mcED".
inline constexpr int32_t ZK_PIECE_FRAMING = 10;
// The most bytes a piece can carry: its length field is signed 16-bit.
inline constexpr int32_t ZK_PIECE_MAX_DATA = 32767;

// Inflation never yields more than this unless the caller allows more: the largest block any
// data kind but files may announce. A peer's compressed bytes cannot make a reader hold more.
inline constexpr int64_t ZK_MAX_INFLATE_SIZE = 9999999;

// ---------------------------------------------------------------------------------------------
// Little-endian wire fields and GUIDs (16 bytes in memory order: D1, D2, D3 little-endian,
// then D4 as it is).

template <class T>
inline void ZkWriteLE(uint8_t* At, T Value) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    U v = static_cast<U>(Value);
    for (size_t i = 0; i < sizeof(T); ++i) At[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <class T>
inline T ZkReadLE(const uint8_t* At) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    U v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<U>(v | (static_cast<U>(At[i]) << (8 * i)));
    return static_cast<T>(v);
}

void ZkGUIDToBytes(const TGUID& Guid, uint8_t* Out16);
TGUID ZkGUIDFromBytes(const uint8_t* In16);
bool ZkIsNullGUID(const TGUID& Guid);

// ---------------------------------------------------------------------------------------------
// Packs

// The session reply pack (16 bytes): "hmSN", "hmSB" or "hmSE", the replying side's session
// key and the announced length of the data between "hmSB" and "hmSE" (0 with "hmSN").
struct TZkSessionPack {
    TZkMarker MARKER{};
    TZkSessionKey SessionKey = 0;
    int64_t DataLen = 0;
};
inline constexpr int32_t ZK_SESSION_PACK_SIZE = 16;

// The poll request (25 bytes) of a receiver's polling connection: five ASCII letters, the
// polling receiver's GUID and its session key.
struct TZkPollRequest {
    std::array<char, 5> Verb{};
    TGUID GUID{};
    TZkSessionKey SessionKey = 0;
};
inline constexpr int32_t ZK_POLL_REQUEST_SIZE = 25;

// The verb of a poll for one data-kind word: "VDGET" .. "FDGET", or with Clear the first
// request of a new connection, "CLRVD" .. "CLRFD". Empty for any other word.
std::string_view ZkPollVerb(uint16_t DataType, bool Clear);
// The data-kind word and the clear flag of a verb; false for an unknown verb.
bool ZkParsePollVerb(std::string_view Verb, uint16_t& DataType, bool& Clear);

// Byte forms of the packs. The readers take the pack at the stream's position and move past
// it; with fewer bytes left they fail and leave the position where it was.
void SessionPackToBytes(const TZkSessionPack& Pack, uint8_t* Out16);
TZkSessionPack SessionPackFromBytes(const uint8_t* In16);
void WriteSessionPack(TStream& Stream, const TZkSessionPack& Pack);
bool ReadSessionPack(TStream& Stream, TZkSessionPack& Pack);

void HeaderPackToBytes(const TZkHeaderPack& Pack, uint8_t* Out60);
TZkHeaderPack HeaderPackFromBytes(const uint8_t* In60);
void WriteHeaderPack(TStream& Stream, const TZkHeaderPack& Pack);
bool ReadHeaderPack(TStream& Stream, TZkHeaderPack& Pack);

void PollRequestToBytes(const TZkPollRequest& Request, uint8_t* Out25);
TZkPollRequest PollRequestFromBytes(const uint8_t* In25);
void WritePollRequest(TStream& Stream, const TZkPollRequest& Request);
bool ReadPollRequest(TStream& Stream, TZkPollRequest& Request);

// Pack's marker := "hmHU" for UDP, "hmHT" otherwise.
void SetBeginMarker(TZkHeaderPack& Pack, TZkProtocol Protocol);

// ---------------------------------------------------------------------------------------------
// Data block header and type blocks

// Lengths of the type blocks: video 1, audio 6, file 33 + N (N = twice the UTF-16 length of
// the name without its folder, kept in 8 bits).
int32_t GetLengthVideoHeader(const TZkInfo& Info);
int32_t GetLengthAudioHeader(const TZkInfo& Info);
int32_t GetLengthFileHeader(const TZkInfo& Info);

// Header length of a block: 18, plus 16 per GUID that GetGUIDs counts for the kind, plus the
// type block of the first of video, audio, file present in DataType.
int32_t GetLengthHeader(uint16_t DataType, const TZkInfo& Info, bool UseGUID, const TGUID& GUIDFrom,
                        const TGUID& VideoGUIDTo, const TGUID& VideoGUIDGroup, const TGUID& UserDataGUIDTo,
                        const TGUID& UserDataGUIDGroup, const TGUID& FileGUIDTo, const TGUID& FileGUIDGroup,
                        const TGUID& CmdGUIDTo, const TGUID& CmdGUIDGroup);

// Writes a data block header at Buffer + Offset and returns the offset just after it. Buffer
// must hold at least that many bytes (the header is at most 18 + 48 + 33 + 255 bytes). On UDP
// the Length field is clipped to BufferSize (the packet size); on TCP and HTTP it is written
// as given. A GUID travels only with UseGUID and when it is not all-zero.
int64_t FillHeader(uint8_t* Buffer, uint32_t BufferSize, uint16_t DataType, TZkCompressionType Compression,
                   uint16_t PartIndex, int64_t Length, const TGUID& GUIDFrom, const TGUID& GUIDTo,
                   const TGUID& GUIDGroup, const TZkInfo& Info, int64_t Offset, bool UseGUID, TZkProtocol Protocol);

// One type block at Buffer + Offset; each returns the offset after it.
int64_t FillVideoToBuffer(uint8_t* Buffer, const TZkVideoInfo& Info, int64_t Offset);
int64_t FillAudioToBuffer(uint8_t* Buffer, const TZkAudioInfo& Info, int64_t Offset);
int64_t FillFileToBuffer(uint8_t* Buffer, const TZkFileInfo& Info, int64_t Offset);

// The part of a file name from a peer after its last '/' or '\\'; "." and ".." give "". A
// receiver passes on only this, so a name never names a folder.
std::string ZkWireFileBaseName(std::string_view Name);

// Type block readers at the stream's position. Count grows by the bytes read. With fewer
// bytes than the block needs they read nothing, leave the position and answer false.
bool LoadVideoInfo(TZkInfo& Info, TStream& Stream, uint32_t& Count);
bool LoadAudioInfo(TZkInfo& Info, TStream& Stream, uint32_t& Count);
bool LoadFileInfo(TZkFileInfo& FileInfo, TStream& Stream, uint32_t& Count);

// True when two blocks of the kind carry the same format: video, the encoding; audio, rate,
// bits and channels; file, the exact name and the file GUID; any other kind, true.
bool CompareInfo(uint16_t DataType, const TZkInfo& A, const TZkInfo& B);

// Turns the stream's content into a file chunk envelope (N, the full name in UTF-16LE, the
// file GUID, offset, total size, the data's length, the data); position 0 afterwards.
void WriteFileHeader(TMemoryStream& Stream, const TZkFileInfo& FileInfo);

// ---------------------------------------------------------------------------------------------
// Compression (zlib format, header included)

// Replaces the content by its compression at zlib's default level; position 0 afterwards.
void PackStream(TMemoryStream& Stream);

// Inflates the CompLen bytes that start SkipLen bytes after the position and replaces the
// range from the position to their end by the inflated bytes; the position ends just after
// them and OutSize is their count. At the end of the stream: true, OutSize 0. Damaged or
// missing input, an empty result or a result above MaxOutSize: false, nothing changed.
bool UnPackStream(TMemoryStream& Stream, int64_t CompLen, int64_t SkipLen, int32_t& OutSize,
                  int64_t MaxOutSize = ZK_MAX_INFLATE_SIZE);

// Inflates Count bytes at Src's position and appends the result at Dst's end (Dst's position
// then stands at its end). Src's position is left unchanged. False, nothing appended, when
// fewer than Count bytes remain, when inflation fails or would exceed MaxOutSize.
bool UnPackStreamEx(TStream& Src, TMemoryStream& Dst, int64_t Count, int64_t MaxOutSize = ZK_MAX_INFLATE_SIZE);

// Deflates Count bytes from Src's position (zlib format, the given level) and appends the
// result to Dst; reads in 1 MiB steps. Raises EZkMediaError when zlib fails.
void ZkDeflateStream(TStream& Src, int64_t Count, TStream& Dst, int Level);

// ---------------------------------------------------------------------------------------------
// Marker search. Raw byte comparison, at most 1 MiB read at a time; a marker split between
// two reads is found. A match leaves the stream's position just after the marker; no match
// leaves it at the end, except when fewer bytes than the marker remain after Start, which
// leaves the position alone.

// 0: none, 1: First found, 2: Second found (Second empty: only First is looked for).
int SearchMarkerPair(TStream& Stream, int64_t Start, std::span<const uint8_t> First, std::span<const uint8_t> Second,
                     int64_t& Position);
// Offset of the first Marker at or after Start, or -1.
int64_t SearchMarkerSingle(int64_t Start, TStream& Stream, std::span<const uint8_t> Marker);
bool SearchMarkerFast(int64_t Start, TStream& Stream, std::span<const uint8_t> Marker);
// Offset of the first "hmHT" or "hmHU" at or after Start, or -1; Protocol := zkpTCP or
// zkpUDP by the marker found, unchanged when none.
int64_t SearchMarkerProtocol(int64_t Start, TStream& Stream, TZkProtocol& Protocol);

// EndPos := 0; with SearchBegin, BeginPos := the first "mdBD" at or after BeginPos (false
// when none); EndPos := the next "mdBD" at or after BeginPos + 4, or the stream's size.
bool GetMarkerOffs(TMemoryStream& Stream, int64_t& BeginPos, int64_t& EndPos, bool SearchBegin);
// True when the bytes at Pos equal Marker; the position is left unchanged.
bool IsMarkerAt(TStream& Stream, int64_t Pos, std::span<const uint8_t> Marker);

// Drops the first Count bytes (none for Count <= 0, all when Count >= the size), moving the
// rest to the front in steps of at most 10 MiB; the position ends at the new end.
void ZkMRemoveFromBeginning(TStream& Stream, int64_t Count);

// The same two steps for the receive buffers that the readers parse in place, straight on
// their memory. ZkFindInMemory: offset of the first Marker at or after From (a negative From
// counts as 0), or -1; the position is neither used nor moved. ZkDropFront: drops the first
// Count bytes (none for Count <= 0; all, with the memory freed, when Count >= the size); the
// position ends at 0, where the next parse starts.
int64_t ZkFindInMemory(TMemoryStream& Stream, int64_t From, std::span<const uint8_t> Marker);
void ZkDropFront(TMemoryStream& Stream, int64_t Count);

// A compressed piece in a receive buffer: "mcBD", a signed 16-bit length L, |L| bytes
// (deflated for L > 0, stored as they are for L < 0), "mcED".
struct TZkPiece {
    int64_t Data = 0;       // offset of the bytes
    int64_t Length = 0;     // |L|
    bool Deflated = false;  // L > 0
    int64_t End = 0;        // offset just past "mcED"
};
enum TZkPieceFind : uint8_t {
    zkpfNone,     // no whole piece yet: no begin marker, or its length or end marker is to come
    zkpfNoPiece,  // the end marker is not where the length says: search on from ResumeAt
    zkpfFound,    // Piece holds the next whole piece
};
// The next piece at or after From. ResumeAt is set with zkpfNoPiece: just behind the begin
// marker that was not a piece after all.
TZkPieceFind ZkFindPiece(TMemoryStream& Stream, int64_t From, TZkPiece& Piece, int64_t& ResumeAt);
// Appends a found piece's bytes at Dst's end, inflated when deflated. False, nothing
// appended, when inflation fails or Dst would grow past MaxOutSize.
bool ZkAppendPiece(TMemoryStream& Stream, const TZkPiece& Piece, TMemoryStream& Dst, int64_t MaxOutSize);

// ---------------------------------------------------------------------------------------------
// Envelopes in which received commands, user data and files are handed between threads.

struct TZkCMDRecord {
    TZkSocket ASocket = INVALID_SOCKET;
    TZkHeaderPack HeaderPack;
    uint16_t MediaIndex = 0;
};

struct TZkUserRecord {
    TZkSessionKey SessionKey = 0;
    std::unique_ptr<TMemoryStream> Data;  // owned by the envelope
    TZkSocket ASocket = INVALID_SOCKET;
    TZkHeaderPack HeaderPack;
    uint16_t MediaIndex = 0;
};

struct TZkFileRecord {
    TZkSessionKey SessionKey = 0;
    TZkSocket ASocket = INVALID_SOCKET;
    std::string FileName;
    int64_t TotalFileSize = 0;
    TZkHeaderPack HeaderPack;
};

}  // namespace orbusta
