// Stream framing: packs, block headers and type blocks byte for byte, read back by an
// independent Python reader; readers that refuse short input without moving; marker search
// across read boundaries; inflation that is bounded and leaves bad input untouched.
#include "streaming/wire/MZkStreamFuncs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/base/MZkStrFuncs.h"
#include "platform/rtl/SysExceptions.h"
#include "support/CommandOutput.h"

namespace orbusta {
namespace {

using Bytes = std::vector<uint8_t>;

// The digits differ from byte to byte, so a swapped field shows up in the dumps. On the wire the
// first three fields are little-endian, 01234567 becoming 67 45 23 01, while the last eight bytes
// keep their order.
const TGUID kGuidA = StringToGUID("{01234567-89AB-CDEF-0123-456789ABCDEF}");
const TGUID kGuidB = StringToGUID("{FEDCBA98-7654-3210-FEDC-BA9876543210}");
// kGuidA in wire order.
const Bytes kGuidABytes{0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

Bytes Concat(std::initializer_list<Bytes> Parts) {
    Bytes out;
    for (const Bytes& p : Parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Ascii(const char* S) { return Bytes(S, S + std::strlen(S)); }

// Copies the whole stream whatever its position, and leaves the position where it was, so a test
// can still check Position() afterwards.
Bytes Contents(TMemoryStream& S) { return Bytes(S.Memory(), S.Memory() + S.Size()); }

// An empty vector may hand out a null data pointer, so nothing is written for it. Writing leaves
// the position at the end, hence the rewind that lets readers start at the first byte.
TMemoryStream StreamOf(const Bytes& B) {
    TMemoryStream s;
    if (!B.empty()) s.WriteBuffer(B.data(), static_cast<int64_t>(B.size()));
    s.SetPosition(0);
    return s;
}

// Runs the wire reader on Data; returns its output, or "error: ..." lines on failure.
std::string Decode(const std::string& Mode, const Bytes& Data) {
    // Mode picks what the script does with Data: "stream" lists the framing it finds as text
    // lines, "compress9" prints the deflated bytes in hex.
    return test::RunWireReader(ORBUSTA_SOURCE_DIR "/tests/streaming/tools/zk_wire.py", "zk_stream_funcs_", Mode, Data);
}

// ---------------------------------------------------------------------------------------------
// Packs and headers byte for byte against known samples

TEST(StreamFramingBytes, KnownSamples) {
    TZkInfo jpeg;
    jpeg.VideoInfo.Encoding = zketJPEG;
    uint8_t header[400] = {};

    uint8_t poll[ZK_POLL_REQUEST_SIZE];
    TZkPollRequest request;
    // A verb is exactly five bytes with no terminator, so memcpy is used rather than a string copy
    // that would write a sixth.
    std::memcpy(request.Verb.data(), "VDGET", 5);
    request.GUID = kGuidA;
    request.SessionKey = 7;
    PollRequestToBytes(request, poll);

    uint8_t session[ZK_SESSION_PACK_SIZE];
    SessionPackToBytes({MARKER_SESSION_NODATA, 7, 0}, session);

    uint8_t pack[ZK_HEADER_PACK_SIZE];
    TZkHeaderPack hp;
    SetBeginMarker(hp, zkpTCP);
    // 1035 is 0x040B, which has two different non-zero bytes, so the expected 0B 04 proves the low
    // byte goes first.
    hp.LenPack = 1035;
    hp.GUIDTo = kGuidA;
    HeaderPackToBytes(hp, pack);

    // Of the three GUIDs just the first is non-zero, and a zero GUID takes no room: 18 fixed bytes
    // + 16 + 1 for the video type block = 35. The second flag byte becomes 1 to say that the GUID
    // is there.
    const int64_t withGuid = FillHeader(header, 8192, ZkDataTypeVideo, zktcNone, 5, 1000, kGuidA, TGUID{}, TGUID{},
                                        jpeg, 0, true, zkpTCP);
    // The bytes are copied out here because the next FillHeader call writes over the same buffer.
    const Bytes videoHeader(header, header + withGuid);
    // With UseGUID false the three non-zero GUIDs are dropped and their flag bits stay clear,
    // leaving 18 + 1 = 19 bytes.
    const int64_t noGuid = FillHeader(header, 8192, ZkDataTypeVideo, zktcNone, 5, 1000, kGuidA, kGuidB, kGuidB, jpeg, 0,
                                      false, zkpTCP);
    const Bytes videoHeaderNoGuid(header, header + noGuid);

    // 44100 is 0xAC44, sent as 44 AC 00 00. The sample size travels as the enum value 1, not as
    // the number 16.
    TZkAudioInfo audio{44100, zkbps16, 2};
    uint8_t audioBlock[6];
    EXPECT_EQ(FillAudioToBuffer(audioBlock, audio, 0), 6);

    struct Case {
        const char* What;
        Bytes Got;
        Bytes Want;
    } cases[] = {
        {"poll request", Bytes(poll, poll + 25), Concat({Ascii("VDGET"), kGuidABytes, {7, 0, 0, 0}})},
        {"empty session reply", Bytes(session, session + 16), Concat({Ascii("hmSN"), {7, 0, 0, 0}, Bytes(8, 0)})},
        {"header pack", Bytes(pack, pack + 60),
         Concat({Ascii("hmHT"), {0x0B, 0x04, 0, 0, 0, 0, 0, 0}, kGuidABytes, Bytes(32, 0)})},
        {"video header, own GUID", videoHeader,
         Concat({Ascii("mdBD"), {0x01, 0x01}, kGuidABytes, {0, 0, 5, 0}, {0xE8, 0x03, 0, 0, 0, 0, 0, 0}, {0}})},
        {"video header, GUIDs off", videoHeaderNoGuid,
         Concat({Ascii("mdBD"), {0x01, 0x00}, {0, 0, 5, 0}, {0xE8, 0x03, 0, 0, 0, 0, 0, 0}, {0}})},
        {"audio type block", Bytes(audioBlock, audioBlock + 6), {0x44, 0xAC, 0, 0, 0x01, 0x02}},
        {"keep-alive", Bytes(MARKER_NULL.begin(), MARKER_NULL.end()), Ascii("CON_NULL")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(c.Got, c.Want);
    }
    EXPECT_EQ(withGuid, 35);
    EXPECT_EQ(noGuid, 19);
    // The audio block has a fixed size, 4 bytes of rate plus one each for sample size and
    // channels, so even a default TZkInfo gives 6.
    EXPECT_EQ(GetLengthAudioHeader(TZkInfo{}), 6);
}

TEST(StreamFramingBytes, PythonReaderReadsASessionReplyBack) {
    // A reply as the sender-side server sends it: begin pack, header pack, block, end pack;
    // then a keep-alive and a poll request.
    TZkInfo audio;
    audio.MediaIndex = 3;
    audio.AudioInfo = {44100, zkbps16, 2};
    const Bytes payload = Ascii("twelve bytes");
    uint8_t header[400];
    // The zero third GUID is left out, so the header is 18 + 32 + 6 = 56 bytes and the reader
    // prints "group=-" for the block.
    const int64_t hl = FillHeader(header, 8192, ZkDataTypeAudio, zktcNone, 9, static_cast<int64_t>(payload.size()),
                                  kGuidA, kGuidB, TGUID{}, audio, 0, true, zkpTCP);
    TMemoryStream wire;
    // DataLen counts what lies between the two session packs: 60 for the header pack, 56 for the
    // block header and 12 for the payload, 128 in total. Both session packs carry this same
    // number.
    const int64_t dataLen = ZK_HEADER_PACK_SIZE + hl + static_cast<int64_t>(payload.size());
    WriteSessionPack(wire, {MARKER_SESSION_BEGIN, 42, dataLen});
    TZkHeaderPack hp;
    SetBeginMarker(hp, zkpTCP);
    // LenPack leaves out the header pack itself: 56 + 12 = 68. Unlike the block header, the pack
    // keeps a slot for a zero GUID, so the reader prints the group as zeros.
    hp.LenPack = hl + static_cast<int64_t>(payload.size());
    hp.GUIDTo = kGuidB;
    hp.GUIDFrom = kGuidA;
    WriteHeaderPack(wire, hp);
    wire.WriteBuffer(header, hl);
    wire.WriteBuffer(payload.data(), static_cast<int64_t>(payload.size()));
    WriteSessionPack(wire, {MARKER_SESSION_END, 42, dataLen});
    wire.WriteBuffer(MARKER_NULL.data(), 8);
    TZkPollRequest poll;
    std::memcpy(poll.Verb.data(), ZkPollVerb(ZkDataTypeFile, true).data(), 5);
    poll.GUID = kGuidB;
    // The highest 32-bit key must come back as 4294967295; a reader that took it as signed would
    // print -1.
    poll.SessionKey = 0xFFFFFFFFu;
    WritePollRequest(wire, poll);

    char crc[16];
    std::snprintf(crc, sizeof crc, "%08X", Crc32(payload.data(), payload.size()));
    const std::string a = GUIDToString(kGuidA), b = GUIDToString(kGuidB);
    const std::string expected = "session marker=hmSB key=42 datalen=" + std::to_string(dataLen) + "\n" +
                                 "headerpack marker=hmHT lenpack=" + std::to_string(hp.LenPack) + " to=" + b +
                                 " from=" + a + " group={00000000-0000-0000-0000-000000000000}\n" +
                                 "block kind=2 flags=0x0302 from=" + a + " to=" + b +
                                 " group=- media=3 part=9 length=12 audio rate=44100 bits=1 ch=2 header=56\n" +
                                 "data len=12 crc=" + crc + "\n" +
                                 "session marker=hmSE key=42 datalen=" + std::to_string(dataLen) + "\n" +
                                 "keepalive\n" + "poll verb=CLRFD guid=" + b + " key=4294967295\n";
    // The comparison covers the full listing, so a wrong length anywhere also spoils the lines
    // after it.
    EXPECT_EQ(Decode("stream", Contents(wire)), expected);
}

// The block is 33 fixed bytes (1 length byte, 16 for the GUID, 8 for the offset, 8 for the total
// size) plus N bytes of name. N is twice the number of UTF-16 units, modulo 256: 200 units make
// 400 bytes, 400 - 256 = 144, so 72 units travel.
TEST(StreamFramingBytes, FileTypeBlockNamesAndLengths) {
    struct Case {
        std::u16string Name;
        int N;                // the length byte
        size_t UnitsCarried;  // UTF-16 units of the name that travel
    };
    const Case cases[] = {
        {u"a.txt", 10, 5},
        {std::u16string(127, u'x'), 254, 127},
        {std::u16string(128, u'x'), 0, 0},     // 256 kept in 8 bits
        {std::u16string(200, u'y'), 144, 72},  // 400 kept in 8 bits
        {u"\u00e9t\u00e9", 6, 3},              // non-ASCII travels as UTF-16LE
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.N);
        TZkInfo info;
        // The folder part must be gone before the length is worked out: "a.txt" counts as 10 bytes
        // despite the longer path in FileName.
        info.FileInfo.FileName = "/some/folder/" + StringToUtf8(c.Name);
        info.FileInfo.FileGUID = kGuidB;
        // The offset and the total size both exceed 32 bits, so a field cut to four bytes would
        // not survive the round trip.
        info.FileInfo.FileOffs = 1234567890123;
        info.FileInfo.TotalFileSize = 9876543210;
        EXPECT_EQ(GetLengthFileHeader(info), 33 + c.N);

        // The longest case needs 33 + 254 = 287 bytes, which fits the 400 here.
        uint8_t buf[400];
        ASSERT_EQ(FillFileToBuffer(buf, info.FileInfo, 0), 33 + c.N);
        EXPECT_EQ(buf[0], c.N);

        TMemoryStream s = StreamOf(Bytes(buf, buf + 33 + c.N));
        TZkFileInfo back;
        // A non-zero start shows that LoadFileInfo adds the bytes it read to the counter instead
        // of setting it: for "a.txt" 3 becomes 3 + 43 = 46.
        uint32_t count = 3;
        ASSERT_TRUE(LoadFileInfo(back, s, count));
        EXPECT_EQ(count, 3u + 33u + static_cast<uint32_t>(c.N));
        EXPECT_EQ(back.FileName, StringToUtf8(c.Name.substr(0, c.UnitsCarried)));  // folder dropped
        EXPECT_EQ(back.FileGUID, kGuidB);
        EXPECT_EQ(back.FileOffs, 1234567890123);
        EXPECT_EQ(back.TotalFileSize, 9876543210);
        // The reader must consume the block to its last byte, since the data of a file block
        // follows directly on the wire.
        EXPECT_EQ(s.Position(), s.Size());
    }
}

// A header is 18 fixed bytes, 16 for each non-zero GUID that applies to the kind, and the type
// block of that kind: 1 for video, 6 for audio, 33 plus the name for files, none for user data and
// commands.
TEST(StreamFramingBytes, HeaderLengthFollowsKindAndGuids) {
    TZkInfo info;
    info.FileInfo.FileName = "abcde";
    const TGUID z{};
    struct Case {
        uint16_t Kind;
        bool UseGUID;
        // The rows fill targets of other kinds on purpose, to show they are ignored. The first
        // video row has a zero VideoTo and kGuidB elsewhere, so just From counts: 18 + 16 + 1 =
        // 35.
        TGUID From, VideoTo, UserTo, FileTo, CmdTo;
        int32_t Want;
    } cases[] = {
        {ZkDataTypeVideo, true, kGuidA, z, kGuidB, kGuidB, kGuidB, 18 + 16 + 1},
        {ZkDataTypeVideo, false, kGuidA, kGuidB, z, z, z, 18 + 1},
        {ZkDataTypeAudio, true, kGuidA, kGuidB, z, z, z, 18 + 32 + 6},  // audio uses the video pair
        {ZkDataTypeFile, true, z, kGuidB, z, kGuidA, z, 18 + 16 + 43},
        {ZkDataTypeUserData, true, kGuidA, kGuidB, kGuidA, z, z, 18 + 32},
        {ZkDataTypeCommand, true, z, kGuidB, kGuidB, kGuidB, z, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Kind);
        // The zero after each target is the second GUID of that kind's pair; it adds no bytes in
        // these cases.
        EXPECT_EQ(GetLengthHeader(c.Kind, info, c.UseGUID, c.From, c.VideoTo, z, c.UserTo, z, c.FileTo, z, c.CmdTo, z),
                  c.Want);
    }
}

// For UDP the length field holds header plus remaining data, but no more than the packet size.
// With a packet of 100, 82 bytes left give 18 + 82 = 100, which just fits, and 81 give 99. The 18
// does not include the one-byte video type block.
TEST(StreamFramingBytes, UdpLengthIsClippedToThePacket) {
    TZkInfo info;
    uint8_t buf[64];
    struct Case {
        uint32_t Packet;
        int64_t Left;
        int64_t Want;
    } cases[] = {{8192, 20000, 8192}, {8192, 3654, 18 + 3654}, {100, 82, 100}, {100, 81, 99}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Left);
        FillHeader(buf, c.Packet, ZkDataTypeVideo, zktcFully, 0, c.Left, TGUID{}, TGUID{}, TGUID{}, info, 0, false,
                   zkpUDP);
        // Without GUIDs the length sits at offset 10, after 4 bytes of marker, 2 of flags and 4
        // for the media and part numbers. Had a GUID been written, this offset would be wrong.
        EXPECT_EQ(ZkReadLE<int64_t>(buf + 10), c.Want);
        EXPECT_EQ(ZkReadLE<uint16_t>(buf + 4), 0x0801);  // the configured kind stays in the flags
    }
    // TCP writes the length unchanged, at any offset.
    const int64_t end = FillHeader(buf, 10, ZkDataTypeUserData, zktcParts, 1, 20000, TGUID{}, TGUID{}, TGUID{}, info, 7,
                                   true, zkpTCP);
    EXPECT_EQ(end, 7 + 18);
    // The low byte 4 is the user data kind and 0x10 in the high byte comes from zktcParts. No GUID
    // bits are set although UseGUID is true, because the GUIDs are zero.
    EXPECT_EQ(ZkReadLE<uint16_t>(buf + 7 + 4), 0x1004);
    EXPECT_EQ(ZkReadLE<int64_t>(buf + 7 + 10), 20000);
}

// ---------------------------------------------------------------------------------------------
// Readers given too few bytes

TEST(StreamFramingReaders, ShortInputFailsWithoutMoving) {
    uint8_t file[64];
    TZkFileInfo fi;
    fi.FileName = "a.txt";
    FillFileToBuffer(file, fi, 0);  // 43 bytes
    struct Case {
        const char* What;
        Bytes Input;  // the first byte is a prefix the reader does not look at
        // One signature for all the readers lets a single loop check them. The three pack readers
        // have no counter, so their lambdas ignore it and the counter check holds for them by
        // itself.
        std::function<bool(TStream&, uint32_t&)> Read;
    } cases[] = {
        {"video",
         {0xAA},
         [](TStream& s, uint32_t& n) {
             TZkInfo i;
             return LoadVideoInfo(i, s, n);
         }},
        {"audio",
         {0xAA, 1, 2, 3, 4, 5},
         [](TStream& s, uint32_t& n) {
             TZkInfo i;
             return LoadAudioInfo(i, s, n);
         }},
        {"file, 42 of 43", Concat({{0xAA}, Bytes(file, file + 42)}),
         [](TStream& s, uint32_t& n) {
             TZkFileInfo i;
             return LoadFileInfo(i, s, n);
         }},
        {"file, length byte only",
         {0xAA, 10},
         [](TStream& s, uint32_t& n) {
             TZkFileInfo i;
             return LoadFileInfo(i, s, n);
         }},
        {"session pack", Concat({{0xAA}, Ascii("hmSN"), Bytes(11, 0)}),
         [](TStream& s, uint32_t&) {
             TZkSessionPack p;
             return ReadSessionPack(s, p);
         }},
        {"header pack", Concat({{0xAA}, Ascii("hmHT"), Bytes(55, 0)}),
         [](TStream& s, uint32_t&) {
             TZkHeaderPack p;
             return ReadHeaderPack(s, p);
         }},
        {"poll request", Concat({{0xAA}, Ascii("VDGET"), Bytes(19, 0)}),
         [](TStream& s, uint32_t&) {
             TZkPollRequest p;
             return ReadPollRequest(s, p);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TMemoryStream s = StreamOf(c.Input);
        // Starting at 1 rather than 0 catches a reader that rewinds to the front of the stream
        // instead of to where it began.
        s.SetPosition(1);
        uint32_t count = 5;
        EXPECT_FALSE(c.Read(s, count));
        EXPECT_EQ(s.Position(), 1);
        EXPECT_EQ(count, 5u);
    }
}

TEST(StreamFramingReaders, TypeBlocksAndPacksReadBack) {
    // The 9 is the video block, one byte of encoding; the six bytes after it are the audio block.
    // Both loads share the counter, so it ends at 1 + 6 = 7.
    TMemoryStream s = StreamOf({9, 0x44, 0xAC, 0, 0, 1, 2});
    TZkInfo info;
    uint32_t count = 0;
    ASSERT_TRUE(LoadVideoInfo(info, s, count));
    ASSERT_TRUE(LoadAudioInfo(info, s, count));
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(info.VideoInfo.Encoding, zketMixFormatChange);
    EXPECT_EQ(info.AudioInfo.SamplesPerSec, 44100);
    EXPECT_EQ(info.AudioInfo.BitsPerSample, zkbps16);
    EXPECT_EQ(info.AudioInfo.Channels, 2);

    TMemoryStream packs;
    // The negative length here and the 1 << 40 below need all 64 bits and the sign to come back
    // equal. A round trip cannot show the byte order, since writer and reader could agree on a
    // wrong one; KnownSamples pins that down.
    TZkHeaderPack hp{HEADER_MARKER_UDP, -5, kGuidA, kGuidB, kGuidA};
    WriteHeaderPack(packs, hp);
    WriteSessionPack(packs, {MARKER_SESSION_END, 0x01020304, int64_t{1} << 40});
    packs.SetPosition(0);
    TZkHeaderPack hp2;
    TZkSessionPack sp;
    ASSERT_TRUE(ReadHeaderPack(packs, hp2));
    ASSERT_TRUE(ReadSessionPack(packs, sp));
    EXPECT_EQ(hp2, hp);
    EXPECT_EQ(sp.MARKER, MARKER_SESSION_END);
    EXPECT_EQ(sp.SessionKey, 0x01020304u);
    EXPECT_EQ(sp.DataLen, int64_t{1} << 40);
}

// The five kinds are single bits, and each has one verb for getting and one for clearing. Building
// a verb and parsing it must give back the same pair.
TEST(StreamFramingReaders, PollVerbs) {
    const uint16_t kinds[] = {1, 2, 4, 8, 16};
    for (uint16_t k : kinds) {
        for (bool clear : {false, true}) {
            uint16_t kind = 0;
            // Starts as the opposite of what is expected, so the check below fails if the parser
            // does not write the flag.
            bool isClear = !clear;
            ASSERT_TRUE(ZkParsePollVerb(ZkPollVerb(k, clear), kind, isClear));
            EXPECT_EQ(kind, k);
            EXPECT_EQ(isClear, clear);
        }
    }
    EXPECT_EQ(ZkPollVerb(ZkDataTypeAudio, false), "ADGET");
    EXPECT_EQ(ZkPollVerb(ZkDataTypeCommand, true), "CLRCD");
    // 3 is the video and audio bits together, which is not one kind, so there is no verb for it
    // and the result is empty.
    EXPECT_TRUE(ZkPollVerb(3, false).empty());
    uint16_t kind = 0;
    bool clear = false;
    // One wrong letter at the end is enough for a refusal; the parser does not settle for a
    // matching start.
    EXPECT_FALSE(ZkParsePollVerb("VDGEX", kind, clear));
}

// ---------------------------------------------------------------------------------------------
// Other framing routines

TEST(StreamFramingRoutines, CompareInfoByKind) {
    TZkInfo a, b;
    a.VideoInfo.Encoding = zketPNG;
    a.AudioInfo = {8000, zkbps8, 1};
    a.FileInfo.FileName = "x";
    b = a;
    EXPECT_TRUE(CompareInfo(ZkDataTypeVideo, a, b));
    b.AudioInfo.Channels = 2;  // audio differs, video does not
    EXPECT_TRUE(CompareInfo(ZkDataTypeVideo, a, b));
    EXPECT_FALSE(CompareInfo(ZkDataTypeAudio, a, b));
    b = a;
    // File names are compared with regard to case.
    b.FileInfo.FileName = "X";
    EXPECT_FALSE(CompareInfo(ZkDataTypeFile, a, b));
    b.FileInfo.FileName = "x";
    b.FileInfo.FileOffs = 100;  // offsets change between the blocks of one file
    EXPECT_TRUE(CompareInfo(ZkDataTypeFile, a, b));
    // The offset still differs from the step before, which was shown not to matter, so the GUID
    // alone makes the comparison fail.
    b.FileInfo.FileGUID = kGuidA;
    EXPECT_FALSE(CompareInfo(ZkDataTypeFile, a, b));
    // By now b differs from a in its video and file parts. User data and commands have no type
    // block, so these differences leave them equal.
    b.VideoInfo.Encoding = zketJPEG;
    EXPECT_TRUE(CompareInfo(ZkDataTypeUserData, a, b));
    EXPECT_TRUE(CompareInfo(ZkDataTypeCommand, a, b));
}

// WriteFileHeader puts the envelope in front of what the stream holds and rewinds to 0. The order
// is name length, UTF-16LE name, GUID, offset, total size and the size of the chunk itself. Six
// units make the length byte 12, and the folder stays in the name, whereas FillFileToBuffer drops
// it.
TEST(StreamFramingRoutines, FileChunkEnvelope) {
    TMemoryStream s = StreamOf(Ascii("DATA!"));
    // A position in the middle must not influence where the header goes or how much data is
    // counted: the chunk size is still 5.
    s.SetPosition(3);
    TZkFileInfo fi;
    fi.FileName = "dir/ab";  // the full name as held
    fi.FileGUID = kGuidA;
    fi.FileOffs = 16;
    // The chunk is the tail of the file: offset 16 plus 5 bytes gives 21.
    fi.TotalFileSize = 21;
    WriteFileHeader(s, fi);
    EXPECT_EQ(s.Position(), 0);
    const Bytes want = Concat({{12},
                               {'d', 0, 'i', 0, 'r', 0, '/', 0, 'a', 0, 'b', 0},
                               kGuidABytes,
                               {16, 0, 0, 0, 0, 0, 0, 0},
                               {21, 0, 0, 0, 0, 0, 0, 0},
                               {5, 0, 0, 0, 0, 0, 0, 0},
                               Ascii("DATA!")});
    EXPECT_EQ(Contents(s), want);
}

// A count of zero or less changes nothing, and a count at or beyond the size empties the stream
// without an error. After a real removal the position is at the new end, wherever it was before.
TEST(StreamFramingRoutines, RemoveFromBeginning) {
    struct Case {
        int64_t Count;
        const char* Left;
    } cases[] = {{0, "abcdef"}, {-3, "abcdef"}, {2, "cdef"}, {5, "f"}, {6, ""}, {100, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Count);
        TMemoryStream s = StreamOf(Ascii("abcdef"));
        s.SetPosition(1);
        ZkMRemoveFromBeginning(s, c.Count);
        EXPECT_EQ(Contents(s), Ascii(c.Left));
        if (c.Count > 0) {
            EXPECT_EQ(s.Position(), s.Size());
        }
    }
    // Any stream, not only memory: a file stream takes the same path in steps.
    const std::string path = testing::TempDir() + "zk_remove_front.bin";
    {
        // The inner block closes the file before std::remove deletes it.
        TFileStream f(path, fmCreate);
        const std::string text = "0123456789";
        f.WriteBuffer(text.data(), 10);
        // The file must also shrink, to 10 - 4 = 6 bytes; moving the data forward without cutting
        // the end would leave "6789" there twice.
        ZkMRemoveFromBeginning(f, 4);
        EXPECT_EQ(f.Size(), 6);
        EXPECT_EQ(f.Position(), 6);
        char back[6];
        f.SetPosition(0);
        f.ReadBuffer(back, 6);
        // The array has no terminator, so the length is given explicitly.
        EXPECT_EQ(std::string(back, 6), "456789");
    }
    std::remove(path.c_str());
}

// ---------------------------------------------------------------------------------------------
// Marker search

TEST(StreamFramingSearch, FindsMarkersAcrossReadBoundaries) {
    const int64_t MiB = 1048576;
    struct Case {
        int64_t At;    // where "mdBD" starts
        int64_t Size;  // stream size
    } cases[] = {
        {MiB - 2, MiB + 100},  // split 2 + 2 across the first read
        {MiB - 1, MiB + 100},  // split 1 + 3
        {MiB - 3, MiB + 100},  // split 3 + 1
        {MiB - 4, MiB + 100},  // last bytes of the first read
        {2 * MiB - 5, 3 * MiB}, {0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.At);
        // The filler is the first byte of the marker, so a possible match begins at each position.
        // A search that gives up a partial match must try again from the next byte, or it would
        // step over the real start.
        Bytes data(static_cast<size_t>(c.Size), 'm');  // near-misses everywhere: "mmmm"
        std::memcpy(data.data() + c.At, "mdBD", 4);
        TMemoryStream s = StreamOf(data);
        EXPECT_EQ(SearchMarkerSingle(0, s, MARKER), c.At);
        // The position ends just behind the marker, ready for reading the flags that follow it in
        // a block header.
        EXPECT_EQ(s.Position(), c.At + 4);
        // The last search left the position behind the marker, so this one succeeds just because
        // it starts from the offset it is given.
        EXPECT_TRUE(SearchMarkerFast(0, s, MARKER));
        // One byte later the marker has lost its first letter, and the filler after it holds no
        // other.
        EXPECT_EQ(SearchMarkerSingle(c.At + 1, s, MARKER), -1);
    }
}

TEST(StreamFramingSearch, EdgesOfTheSearch) {
    // Offsets: "hmHU" at 2, "hmHT" at 8, and at 12 the first three bytes of "mdBD" with the stream
    // ending before the fourth.
    TMemoryStream s = StreamOf(Ascii("xxhmHUyyhmHTmdB"));
    // Fewer bytes than the marker after Start: not found, position untouched.
    s.SetPosition(2);
    EXPECT_EQ(SearchMarkerSingle(12, s, MARKER), -1);
    EXPECT_EQ(s.Position(), 2);
    // Nothing found in a longer range: position at the end.
    EXPECT_EQ(SearchMarkerSingle(0, s, MARKER), -1);
    EXPECT_EQ(s.Position(), s.Size());
    // The protocol search takes the first of the two markers.
    TZkProtocol protocol = zkpHTTP;
    EXPECT_EQ(SearchMarkerProtocol(0, s, protocol), 2);
    EXPECT_EQ(protocol, zkpUDP);
    // Starting at 3 cuts the "h" off the UDP marker, so the next hit is the TCP marker at 8.
    EXPECT_EQ(SearchMarkerProtocol(3, s, protocol), 8);
    EXPECT_EQ(protocol, zkpTCP);
    protocol = zkpHTTP;
    EXPECT_EQ(SearchMarkerProtocol(9, s, protocol), -1);
    EXPECT_EQ(protocol, zkpHTTP);
    // An eight-byte marker.
    TMemoryStream k = StreamOf(Ascii("CON_NULCON_NULL"));
    EXPECT_EQ(SearchMarkerSingle(0, k, MARKER_NULL), 7);

    EXPECT_TRUE(IsMarkerAt(s, 8, HEADER_MARKER_TCP));
    EXPECT_FALSE(IsMarkerAt(s, 7, HEADER_MARKER_TCP));
    EXPECT_FALSE(IsMarkerAt(s, 12, MARKER));  // only 3 bytes left
    s.SetPosition(5);
    // The bytes at 2 do match, so this checks that the position is put back after a hit as well.
    IsMarkerAt(s, 2, HEADER_MARKER_UDP);
    EXPECT_EQ(s.Position(), 5);
}

TEST(StreamFramingSearch, MarkerOffsets) {
    TMemoryStream s = StreamOf(Ascii("..mdBD1234mdBD56"));
    // begin is both input and result: the search starts from it and it moves to the first marker
    // found, here from 0 to 2. end becomes the start of the next marker, 2 + 4 + 4 = 10.
    int64_t begin = 0, end = -1;
    ASSERT_TRUE(GetMarkerOffs(s, begin, end, true));
    EXPECT_EQ(begin, 2);
    EXPECT_EQ(end, 10);
    begin = 10;
    ASSERT_TRUE(GetMarkerOffs(s, begin, end, false));
    EXPECT_EQ(end, s.Size());  // no further block: up to the end
    // Starting behind the first letter of the last marker leaves none to find, so the call fails
    // and clears end.
    begin = 11;
    EXPECT_FALSE(GetMarkerOffs(s, begin, end, true));
    EXPECT_EQ(end, 0);
}

// ---------------------------------------------------------------------------------------------
// Compression

// zlib data for Plain at level 9, from the test's own deflate (through PackStream's sibling).
Bytes Deflated(const Bytes& Plain) {
    TMemoryStream src = StreamOf(Plain), dst;
    // The deflate starts at the current position, which StreamOf has set to 0. An empty Plain
    // still gives a complete zlib stream, one that inflates to nothing, and a later test depends
    // on that.
    ZkDeflateStream(src, static_cast<int64_t>(Plain.size()), dst, 9);
    return Contents(dst);
}

Bytes Repeated(const char* Text, int Times) {
    Bytes out;
    for (int i = 0; i < Times; ++i) out.insert(out.end(), Text, Text + std::strlen(Text));
    return out;
}

// The compressed bytes themselves are compared, so a different level or wrapper can fail here even
// if the data would inflate to the same text.
TEST(StreamFramingCompression, DeflateMatchesPythonZlib) {
    const Bytes plain = Repeated("orbusta streaming ", 500);
    std::string hex;
    for (uint8_t b : Deflated(plain)) {
        char h[3];
        std::snprintf(h, sizeof h, "%02X", b);
        hex += h;
    }
    EXPECT_EQ(Decode("compress9", plain), hex + "\n");
}

// UnPackStream works in place from the current position: it passes over Skip bytes, inflates the
// given number of bytes and puts the result where both were. "HEAD" + "SK" + z becomes "HEAD" +
// plain, so the skipped bytes disappear too, and what follows the range is kept.
TEST(StreamFramingCompression, UnPackStreamReplacesTheRange) {
    const Bytes plain = Repeated("abc", 1000);
    const Bytes z = Deflated(plain);
    struct Case {
        const char* What;
        Bytes Before, Skip, After;
    } cases[] = {
        {"at the end", Ascii("HEAD"), Ascii("SK"), {}},
        {"in the middle", Ascii("HEAD"), {}, Ascii("TAIL")},
        {"alone", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TMemoryStream s = StreamOf(Concat({c.Before, c.Skip, z, c.After}));
        s.SetPosition(static_cast<int64_t>(c.Before.size()));
        int32_t out = -1;
        ASSERT_TRUE(UnPackStream(s, static_cast<int64_t>(z.size()), static_cast<int64_t>(c.Skip.size()), out));
        EXPECT_EQ(out, 3000);
        EXPECT_EQ(Contents(s), Concat({c.Before, plain, c.After}));
        // The position ends behind the inflated data and before the tail, for instance 4 + 3000 =
        // 3004.
        EXPECT_EQ(s.Position(), static_cast<int64_t>(c.Before.size()) + 3000);
    }
}

TEST(StreamFramingCompression, BadOrOversizedInputChangesNothing) {
    const Bytes plain = Repeated("zz", 5000);  // 10000 bytes
    Bytes damaged = Deflated(plain);
    damaged[damaged.size() / 2] ^= 0x55;
    const Bytes good = Deflated(plain);
    // A zlib stream ends in a four-byte checksum. Cutting three bytes leaves the compressed data
    // whole but the checksum incomplete, and that must count as failure.
    const Bytes cut(good.begin(), good.end() - 3);
    struct Case {
        const char* What;
        Bytes Data;
        int64_t CompLen;
        int64_t Cap;
    } cases[] = {
        {"damaged", damaged, static_cast<int64_t>(damaged.size()), ZK_MAX_INFLATE_SIZE},
        {"cut short", cut, static_cast<int64_t>(cut.size()), ZK_MAX_INFLATE_SIZE},
        {"beyond the stream", good, static_cast<int64_t>(good.size()) + 3, ZK_MAX_INFLATE_SIZE},
        {"over the cap", good, static_cast<int64_t>(good.size()), 9999},
        {"not zlib", Ascii("plain text, not zlib"), 20, ZK_MAX_INFLATE_SIZE},
        {"inflates to nothing", Deflated({}), static_cast<int64_t>(Deflated({}).size()), ZK_MAX_INFLATE_SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // The marks on both sides show whether a failed call touched bytes outside the range it
        // was given.
        const Bytes all = Concat({Ascii("<<"), c.Data, Ascii(">>")});
        TMemoryStream s = StreamOf(all);
        s.SetPosition(2);
        int32_t out = 77;
        EXPECT_FALSE(UnPackStream(s, c.CompLen, 0, out, c.Cap));
        EXPECT_EQ(Contents(s), all);
        EXPECT_EQ(s.Position(), 2);

        TMemoryStream dst = StreamOf(Ascii("kept"));
        s.SetPosition(2);
        // What is a plain char pointer, so comparing it directly would compare addresses. The case
        // is left out because an empty result is checked here for UnPackStream alone.
        if (std::string(c.What) != "inflates to nothing") {
            EXPECT_FALSE(UnPackStreamEx(s, dst, c.CompLen, c.Cap));
            EXPECT_EQ(Contents(dst), Ascii("kept"));
            EXPECT_EQ(s.Position(), 2);
        }
    }
    // A position at the end has nothing to inflate.
    TMemoryStream s = StreamOf(good);
    s.SetPosition(s.Size());
    int32_t out = 5;
    // This is the counterpart of the empty zlib stream above: with no input left the call succeeds
    // with size 0, even though 10 bytes were asked for.
    EXPECT_TRUE(UnPackStream(s, 10, 0, out));
    EXPECT_EQ(out, 0);
}

TEST(StreamFramingCompression, UnPackStreamExAppendsAndLeavesTheSource) {
    const Bytes z = Deflated(Ascii("second"));
    TMemoryStream src = StreamOf(Concat({Ascii("xx"), z, Ascii("yy")}));
    src.SetPosition(2);
    // The position of dst is 0, yet the result must go behind "first,". The source keeps its bytes
    // and its position, unlike with UnPackStream.
    TMemoryStream dst = StreamOf(Ascii("first,"));
    ASSERT_TRUE(UnPackStreamEx(src, dst, static_cast<int64_t>(z.size())));
    EXPECT_EQ(Contents(dst), Ascii("first,second"));
    EXPECT_EQ(dst.Position(), dst.Size());
    EXPECT_EQ(src.Position(), 2);
    // A piece's worth is the natural cap for piece inflation.
    const Bytes big = Deflated(Bytes(40000, 0));
    TMemoryStream bigSrc = StreamOf(big);
    EXPECT_FALSE(UnPackStreamEx(bigSrc, dst, static_cast<int64_t>(big.size()), ZK_PIECE_MAX_DATA));
}

TEST(StreamFramingCompression, PackStreamRoundTrip) {
    const Bytes plain = Repeated("pack me ", 300);
    TMemoryStream s = StreamOf(plain);
    // PackStream takes the whole content whatever the position is and replaces it with the
    // compressed form, rewound to 0. If it began at 10, the round trip below would lose the first
    // ten bytes.
    s.SetPosition(10);
    PackStream(s);
    EXPECT_EQ(s.Position(), 0);
    EXPECT_LT(s.Size(), static_cast<int64_t>(plain.size()));
    int32_t out = 0;
    ASSERT_TRUE(UnPackStream(s, s.Size(), 0, out));
    EXPECT_EQ(Contents(s), plain);
}

}  // namespace
}  // namespace orbusta
