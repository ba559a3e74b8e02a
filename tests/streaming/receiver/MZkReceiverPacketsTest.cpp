// The receiver's packet reading against a recording target: blocks cut at every byte, a table
// of malformed inputs each followed by a good block, addressing, acceptance and datagrams.
#include "streaming/receiver/MZkReceiverPackets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/MZkThreadBase.h"
#include "platform/rtl/Streams.h"
#include "streaming/receiver/MZkSocketList.h"
#include "streaming/wire/MZkStreamFuncs.h"

namespace orbusta {
namespace {

using Bytes = std::vector<uint8_t>;

// The three identities are distinct and none is null, because a null GUID in a block means that no
// address was given. kMe is the one the recording target reports as its own.
const TGUID kMe{0x11111111, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
const TGUID kOther{0x22222222, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};
const TGUID kSender{0x33333333, 3, 3, {3, 3, 3, 3, 3, 3, 3, 3}};

// One accepted delivery, held as an owned copy so that a test can check it after the reader's call
// has returned and its stream has moved on.
struct Delivered {
    uint16_t key;
    TGUID from;
    // Tells only whether the separate GUIDFrom pointer was non-null; the sender's value in the
    // field above is taken from the header pack instead.
    bool named;
    Bytes data;
    uint16_t media;
};

class RecordingTarget : public IZkPacketTarget {
public:
    TGUID PacketGUIDMy() const override { return kMe; }
    bool PacketReceiverToSender() const override { return false; }
    TZkMediaTypes PacketReceiveMediaTypes() const override { return Kinds; }
    // Returns false and records nothing while Pipeline is off, which is how a test plays a
    // receiver that cannot take blocks. Otherwise the whole stream is copied from its memory,
    // whatever its current position.
    bool PacketDeliver(uint16_t Key, const TZkHeaderPack& HeaderPack, TMemoryStream& Data, const TZkInfo& Info,
                       const TGUID* GUIDFrom) override {
        if (!Pipeline) return false;
        Got.push_back({Key, HeaderPack.GUIDFrom, GUIDFrom != nullptr, Bytes(Data.Memory(), Data.Memory() + Data.Size()),
                       Info.MediaIndex});
        return true;
    }
    void PacketWaitFileBuffer(uint16_t, const TZkHeaderPack&, const TZkInfo&) override { ++FileWaits; }

    TZkMediaTypes Kinds{zkmtVideo, zkmtAudio, zkmtUserData, zkmtFileData, zkmtCmdData};
    bool Pipeline = true;
    int FileWaits = 0;
    std::vector<Delivered> Got;
};

// Repeatable test bytes. The i * 7 term alone would repeat every 256 bytes; i >> 6 adds a slow
// drift, so a block shifted or repeated by 256 bytes does not compare equal. With seed 1, byte 0
// is 31 and byte 64 is (31 + 448 + 1) mod 256 = 224.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed * 31 + i * 7 + (i >> 6));
    return b;
}

Bytes Deflate(const Bytes& raw) {
    TMemoryStream src, dst;
    src.WriteBuffer(raw.data(), int64_t(raw.size()));
    // Writing leaves the position at the end, so the stream is rewound before it is read as input.
    src.SetPosition(0);
    ZkDeflateStream(src, src.Size(), dst, 9);
    return Bytes(dst.Memory(), dst.Memory() + dst.Size());
}

// Wraps one chunk as begin marker, 16-bit length with the low byte first, body and end marker. The
// body must stay within 32767 bytes for the length to fit.
Bytes Piece(const Bytes& raw, bool compress) {
    Bytes body = compress ? Deflate(raw) : raw;
    Bytes out{'m', 'c', 'B', 'D'};
    // The sign carries the coding: positive for a deflated body, negative for a raw one. A raw
    // chunk of 1000 bytes gives -1000, or 0xFC18, written as 18 FC.
    const int16_t l = int16_t(compress ? int(body.size()) : -int(body.size()));
    out.push_back(uint8_t(l));
    out.push_back(uint8_t(uint16_t(l) >> 8));
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), {'m', 'c', 'E', 'D'});
    return out;
}

struct BlockSpec {
    uint16_t kind = 1;
    Bytes payload;
    TZkCompressionType compression = zktcNone;
    TGUID from{};
    TGUID to{};
    int64_t length = -1;  // -1: the true length
    uint16_t media = 0;
};

// A block as the sender writes it on TCP: header, then raw, wholly deflated or piece payload.
Bytes Block(const BlockSpec& s) {
    Bytes body;
    // What the header announces depends on the compression: the deflated size for a wholly
    // deflated block, but the original payload size for pieces, without their markers or any
    // saving from deflating.
    int64_t length = int64_t(s.payload.size());
    if (s.compression == zktcFully) {
        body = Deflate(s.payload);
        length = int64_t(body.size());
    } else if (s.compression == zktcParts) {
        // Pieces hold up to 1000 payload bytes and alternate between deflated and raw, so one
        // block exercises both. A payload of 2500 becomes 1000 deflated, 1000 raw and 500
        // deflated.
        for (size_t off = 0; off < s.payload.size(); off += 1000) {
            Bytes chunk(s.payload.begin() + off, s.payload.begin() + std::min(s.payload.size(), off + 1000));
            Bytes p = Piece(chunk, (off / 1000) % 2 == 0);
            body.insert(body.end(), p.begin(), p.end());
        }
    } else {
        body = s.payload;
    }
    if (s.length >= -1 && s.length != -1) length = s.length;
    TZkInfo info;
    info.MediaIndex = s.media;
    info.AudioInfo = {8000, zkbps16, 1};
    info.FileInfo.FileName = "a.bin";
    info.FileInfo.TotalFileSize = int64_t(s.payload.size());
    std::vector<uint8_t> head(400);
    // The header carries GUIDs only if at least one end is named. A block with neither reaches the
    // target with a null GUIDFrom, which the split test checks through the named flag.
    const bool useGUID = !ZkIsNullGUID(s.from) || !ZkIsNullGUID(s.to);
    const int64_t n = FillHeader(head.data(), 65000, s.kind, s.compression, 0, length, s.from, s.to, TGUID{}, info, 0,
                                 useGUID, zkpTCP);
    head.resize(size_t(n));
    head.insert(head.end(), body.begin(), body.end());
    return head;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Declaration order matters: the reader is built from the list, lock and target, so these must
// come before it. The header pack lives as long as the fixture, letting a later read continue a
// block begun by an earlier one.
struct Fixture {
    TZkSocketList list;
    TZkCriticalSection lock;
    RecordingTarget target;
    TZkPacketReader reader{list, lock, target};
    TZkHeaderPack pack;

    // Stands for one read from a socket. The unfinished tail is kept under the socket number, so
    // calls that continue a block must use the same one.
    void Feed(const Bytes& b, TZkSocket socket = 42) {
        TMemoryStream s;
        // A cut at 0 or at the end gives an empty read, and an empty vector may have no data
        // pointer to write from.
        if (!b.empty()) s.WriteBuffer(b.data(), int64_t(b.size()));
        s.SetPosition(0);
        uint16_t kind = 0, media = 0;
        reader.ReadStreamPackets(s, socket, pack, kind, media);
    }
    void Datagram(const Bytes& b) {
        TMemoryStream s;
        s.WriteBuffer(b.data(), int64_t(b.size()));
        uint16_t kind = 0, media = 0;
        reader.ReadDatagramPackets(s, pack, kind, media);
    }
};

// Every byte position, inside the header included, may end a read: each block is handed on
// exactly once and whole, in order.
TEST(MZkReceiverPackets, BlocksSplitAtAnyByteArriveOnce) {
    const Bytes video = Pattern(3000, 1), audio = Pattern(800, 2), user = Pattern(2500, 3), cmd = Pattern(300, 4);
    // The wire mixes raw, deflated and piece blocks, with and without addresses. The eight
    // CON_NULL bytes between the first two blocks must be passed over without making an item,
    // hence four deliveries.
    const Bytes wire = Cat({Block({1, video, zktcNone, kSender}), Bytes{'C', 'O', 'N', '_', 'N', 'U', 'L', 'L'},
                            Block({2, audio, zktcFully, kSender, kMe}), Block({4, user, zktcParts}),
                            Block({8, cmd, zktcNone})});
    // The first 200 positions are tried singly and later ones every 37 bytes. Each cut gets a new
    // fixture, so no remainder carries over from the cut before.
    for (size_t cut = 0; cut <= wire.size(); cut += (cut < 200 ? 1 : 37)) {
        Fixture f;
        f.Feed(Bytes(wire.begin(), wire.begin() + cut));
        f.Feed(Bytes(wire.begin() + cut, wire.end()));
        ASSERT_EQ(f.target.Got.size(), 4u) << "cut at " << cut;
        EXPECT_EQ(f.target.Got[0].data, video) << cut;
        EXPECT_EQ(f.target.Got[0].from, kSender);
        EXPECT_TRUE(f.target.Got[0].named);
        EXPECT_EQ(f.target.Got[1].data, audio) << cut;
        EXPECT_EQ(f.target.Got[2].data, user) << cut;
        EXPECT_FALSE(f.target.Got[2].named);
        EXPECT_EQ(f.target.Got[3].key, 8);
        EXPECT_EQ(f.target.Got[3].data, cmd) << cut;
    }
}

// Three reads for one block: handed on once, after the third.
TEST(MZkReceiverPackets, ThreeReadsOneBlock) {
    Fixture f;
    const Bytes data = Pattern(9000, 5);
    const Bytes b = Block({1, data});
    // Ten bytes end inside the header; the second read ends with the 9000-byte payload still
    // incomplete, so nothing may be delivered yet.
    f.Feed(Bytes(b.begin(), b.begin() + 10));
    f.Feed(Bytes(b.begin() + 10, b.begin() + 5000));
    EXPECT_TRUE(f.target.Got.empty());
    f.Feed(Bytes(b.begin() + 5000, b.end()));
    ASSERT_EQ(f.target.Got.size(), 1u);
    EXPECT_EQ(f.target.Got[0].data, data);
}

// Each malformed input is followed, in the same read and in a later one, by a good block:
// nothing of the bad one is handed on and the good ones are.
TEST(MZkReceiverPackets, MalformedInputsDoNotStopReception) {
    const Bytes good = Pattern(500, 7);
    Bytes badKind = Block({1, Pattern(20, 1)});
    // Byte 4 is the low byte of the kind word. The valid kinds used here are the single bits 1, 2,
    // 4, 8 and 16, so 3 matches none of them.
    badKind[4] = 0x03;  // kind word 3
    Bytes damaged = Block({4, Pattern(3000, 2), zktcParts});
    // XOR with a nonzero mask changes the byte whatever it held, so the damage does not depend on
    // the deflater's output.
    damaged[40] ^= 0x5A;
    damaged[41] ^= 0xA5;
    Bytes fullyDamaged = Block({2, Pattern(3000, 3), zktcFully});
    fullyDamaged[30] ^= 0xFF;
    struct Case {
        const char* name;
        Bytes bad;
    };
    // The oversized lengths announce far more than follows: a reader that waited for 10000000
    // bytes after a 64-byte payload would swallow the good blocks too. The bombs are the reverse,
    // small on the wire and huge once inflated; the one in pieces inflates to 2000000 bytes
    // against 999999 announced.
    const std::vector<Case> cases = {
        {"kind word 3", badKind},
        {"negative length", Block({1, {}, zktcNone, {}, {}, -5})},
        {"negative file length", Block({16, {}, zktcNone, {}, {}, -1})},
        {"video of 10,000,000", Block({1, Pattern(64, 1), zktcNone, {}, {}, 10000000})},
        {"audio of 1,000,000", Block({2, Pattern(64, 1), zktcNone, {}, {}, 1000000})},
        {"huge 64-bit length", Block({4, {}, zktcNone, {}, {}, INT64_MAX})},
        {"damaged compressed piece", damaged},
        {"damaged whole deflate", fullyDamaged},
        {"deflate bomb (whole)", Block({1, Bytes(12000000, 0), zktcFully})},
        {"deflate bomb (pieces)", Cat({Block({2, {}, zktcParts, {}, {}, 999999}), Piece(Bytes(2000000, 0), true)})},
        {"marker without header", Bytes{'m', 'd', 'B', 'D', 1}},
        {"noise", Pattern(5000, 9)},
        {"zero length", Block({1, {}})},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Fixture f;
        // The good block shares the read with the bad input, so the reader has to find the next
        // marker by itself rather than start clean on new data.
        f.Feed(Cat({k.bad, Block({1, good})}));
        f.Feed(Block({4, good}));
        ASSERT_EQ(f.target.Got.size(), 2u);
        EXPECT_EQ(f.target.Got[0].key, 1);
        EXPECT_EQ(f.target.Got[0].data, good);
        EXPECT_EQ(f.target.Got[1].key, 4);
        EXPECT_EQ(f.target.Got[1].data, good);
        // Up to three bytes may stay behind, one fewer than a four-byte marker: the longest tail
        // that could still be the start of one.
        EXPECT_LE(f.list.GetSocket(42)->RecvStream->Size(), 3);
    }
}

TEST(MZkReceiverPackets, AddressingKindsAndThePipeline) {
    const Bytes d = Pattern(100, 1);
    Fixture f;
    // User data is left out of the accepted kinds, so of the six blocks below only the second,
    // third and last pass, giving keys 1, 1 and 2.
    f.target.Kinds = TZkMediaTypes{zkmtVideo, zkmtAudio};
    f.Feed(Cat({Block({1, d, zktcNone, kSender, kOther}),  // for another receiver
                Block({1, d, zktcNone, kSender, kMe}), Block({1, d, zktcNone, kSender}),
                Block({4, d}),  // a kind not taken
                Block({2, d, zktcNone, {}, kOther}), Block({2, d})}));
    ASSERT_EQ(f.target.Got.size(), 3u);
    EXPECT_EQ(f.target.Got[0].key, 1);
    EXPECT_EQ(f.target.Got[1].key, 1);
    EXPECT_EQ(f.target.Got[2].key, 2);
    // Refused blocks must still be consumed: the count stays at 3 and the receive stream ends
    // empty, so nothing piles up or is offered again.
    f.target.Pipeline = false;
    f.Feed(Cat({Block({1, d}), Block({1, d})}));
    EXPECT_EQ(f.target.Got.size(), 3u);
    EXPECT_EQ(f.list.GetSocket(42)->RecvStream->Size(), 0);
}

// A file block is not bounded by the other kinds' size: it streams through in pieces, each
// wrapped in the file envelope, and the reader asks for the file-buffer pause.
TEST(MZkReceiverPackets, LargeFileBlockStreamsThrough) {
    Fixture f;
    const Bytes data = Pattern(1500000, 3);
    const Bytes b = Block({16, data});
    for (size_t off = 0; off < b.size(); off += 400000)
        f.Feed(Bytes(b.begin() + off, b.begin() + std::min(b.size(), off + 400000)));
    size_t total = 0;
    for (const auto& d : f.target.Got) {
        ASSERT_EQ(d.key, 16);
        // Checked before the envelope is indexed: 41 is its fixed part, made of the name's length
        // byte, 32 bytes and the 8-byte chunk length.
        ASSERT_GE(d.data.size(), 41u + 10u);
        // The chunk length sits after the name and 32 further bytes. For "a.bin" the first byte is
        // 5, so it is read at offset 1 + 5 + 32 = 38. The sum of these lengths must match the
        // file; the contents are not compared.
        const int64_t len = ZkReadLE<int64_t>(&d.data[1 + d.data[0] + 32]);
        total += size_t(len);
    }
    EXPECT_EQ(total, data.size());
    EXPECT_GT(f.target.FileWaits, 0);
}

TEST(MZkReceiverPackets, DatagramWithADamagedSecondPiece) {
    Fixture f;
    const Bytes first = Pattern(600, 1);
    Bytes second = Piece(Pattern(700, 2), true);
    // Marker and length take the first six bytes, so these two lie in the deflated body and the
    // piece's framing stays intact. The header announces 1300 bytes, 600 + 700, yet the sound
    // first piece is still delivered alone.
    second[12] ^= 0xFF;
    second[13] ^= 0xFF;
    TZkInfo info;
    std::vector<uint8_t> head(200);
    head.resize(
        size_t(FillHeader(head.data(), 8192, 4, zktcParts, 0, 1300, kSender, TGUID{}, TGUID{}, info, 0, true, zkpUDP)));
    f.Datagram(Cat({head, Piece(first, true), second}));
    ASSERT_EQ(f.target.Got.size(), 1u);
    EXPECT_EQ(f.target.Got[0].data, first);
    EXPECT_EQ(f.target.Got[0].from, kSender);

    // Raw datagrams: the whole rest of the datagram is taken; another receiver's is skipped;
    // an unknown kind word makes no item.
    head.assign(200, 0);
    const Bytes raw = Pattern(20000, 4);
    head.resize(size_t(FillHeader(head.data(), 65000, 1, zktcNone, 0, int64_t(raw.size()), kSender, kOther, TGUID{},
                                  info, 0, true, zkpUDP)));
    f.Datagram(Cat({head, raw}));
    EXPECT_EQ(f.target.Got.size(), 1u);
    // The last resize trimmed the buffer to its header, so it is grown back to 200 zeroed bytes
    // before another header is written into it.
    head.assign(200, 0);
    head.resize(size_t(FillHeader(head.data(), 65000, 1, zktcNone, 0, int64_t(raw.size()), kSender, TGUID{}, TGUID{},
                                  info, 0, true, zkpUDP)));
    f.Datagram(Cat({head, raw}));
    ASSERT_EQ(f.target.Got.size(), 2u);
    EXPECT_EQ(f.target.Got[1].data, raw);
    Bytes odd = Cat({head, raw});
    // 0x1F sets all five kind bits at once, which is no single kind.
    odd[4] = 0x1F;
    // A datagram comes without a socket number, so rejecting one must leave the socket list as it
    // was.
    const int before = f.list.Count();
    f.Datagram(odd);
    EXPECT_EQ(f.target.Got.size(), 2u);
    EXPECT_EQ(f.list.Count(), before);
}

}  // namespace
}  // namespace orbusta
