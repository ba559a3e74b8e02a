// Socket receive buffers: keep-alive removal, the cap, closing, piece inflation (split at any
// byte, damaged, oversized) and the placement of datagram parts by index.
#include "streaming/receiver/MZkSocketList.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "streaming/wire/MZkStreamFuncs.h"

namespace orbusta {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Content(TMemoryStream& s) { return Bytes(s.Memory(), s.Memory() + s.Size()); }

// The seek comes first, so this appends whatever was read before, and it leaves the position at
// the new end. Code that reads from the position needs SetPosition(0) after a Put.
void Put(TMemoryStream& s, const Bytes& b) {
    s.Seek(0, soEnd);
    if (!b.empty()) s.WriteBuffer(b.data(), int64_t(b.size()));
}

Bytes Deflate(const Bytes& raw) {
    TMemoryStream src, dst;
    Put(src, raw);
    src.SetPosition(0);
    ZkDeflateStream(src, src.Size(), dst, 9);
    return Content(dst);
}

// A piece: "mcBD", signed 16-bit length (positive: deflated), the bytes, "mcED".
Bytes Piece(const Bytes& raw, bool compress) {
    Bytes body = compress ? Deflate(raw) : raw;
    Bytes out = Str("mcBD");
    // The sign carries the kind: 100 stored bytes give -100, which is 0xFF9C and goes out as 9C
    // FF. The body must stay within 32767 bytes or the cast changes the length; the 2000000 zeros
    // used below deflate to about 2 KB.
    const int16_t l = static_cast<int16_t>(compress ? int(body.size()) : -int(body.size()));
    out.push_back(uint8_t(l & 0xFF));
    out.push_back(uint8_t((uint16_t(l) >> 8) & 0xFF));
    out.insert(out.end(), body.begin(), body.end());
    Bytes end = Str("mcED");
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

// The i >> 5 term keeps the bytes from repeating every 256, so data at a wrong offset shows. With
// seed 1, b[0] is 1, b[1] is 8 and b[32] is 1 + 224 + 1 = 226.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 5));
    return b;
}

TEST(MZkSocketItem, ClearDropsLeadingKeepAlivesOnly) {
    TZkSocketItem item(5);
    Put(*item.RecvStream, Str("CON_NULLCON_NULLmdBDxyz"));
    item.DataLen = 40;
    item.HeaderSize = 20;
    item.Clear(false);
    EXPECT_EQ(Content(*item.RecvStream), Str("mdBDxyz"));
    EXPECT_EQ(item.DataLen, 0);
    EXPECT_EQ(item.HeaderSize, 0);
    item.Clear(true);
    EXPECT_EQ(item.RecvStream->Size(), 0);
}

TEST(MZkSocketList, AddDataAndTheCap) {
    TZkSocketList list;
    TMemoryStream s;
    Put(s, Str("abc"));
    EXPECT_EQ(list.AddData(1, &s), nullptr);  // position at its end
    EXPECT_EQ(list.Count(), 0);
    // AddData takes the bytes from the position to the end, here "bc"; the second call finds the
    // item of the same socket and appends "abc" to it.
    s.SetPosition(1);
    TZkSocketItem* item = list.AddData(1, &s);
    ASSERT_NE(item, nullptr);
    s.SetPosition(0);
    EXPECT_EQ(list.AddData(1, &s), item);
    EXPECT_EQ(Content(*item->RecvStream), Str("bcabc"));
    const TGUID g{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(list.CreateGUID(1, g), list.CreateGUID(1, g));
    EXPECT_NE(list.GetSocketGUID(1, g), item);
    EXPECT_EQ(list.GetSocket(1), item);
    list.DeleteSocket(1);
    EXPECT_EQ(list.Count(), 0);

    for (int k = 1; k <= TZkSocketList::kMaxItems; ++k) list.AddSocket(k, nullptr);
    EXPECT_EQ(list.Count(), TZkSocketList::kMaxItems);
    // The list is full with sockets 1 to kMaxItems, so this one pushes out the oldest, socket 1,
    // and the count stays at the cap.
    list.AddSocket(100000, nullptr);
    EXPECT_EQ(list.Count(), TZkSocketList::kMaxItems);
    EXPECT_EQ(list.GetSocket(1), nullptr);
    EXPECT_NE(list.GetSocket(2), nullptr);
}

TEST(MZkSocketList, CloseSocketsPassesOverTheFirstItem) {
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    TZkSocketList list;
    list.AddSocket(a[0], nullptr);
    list.AddSocket(b[0], nullptr);
    list.AddSocket(0, nullptr);  // a kind code, not a socket
    list.CloseSockets();
    // F_GETFD gives -1 for a closed descriptor. The first item's socket stays open, the second's
    // is closed, descriptor 0 is left alone and the items themselves remain.
    EXPECT_NE(fcntl(a[0], F_GETFD), -1);
    EXPECT_EQ(fcntl(b[0], F_GETFD), -1);
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    EXPECT_EQ(list.Count(), 3);
    // b[0] is left out: CloseSockets has closed it, and its number could by now belong to another
    // descriptor.
    close(a[0]);
    close(a[1]);
    close(b[1]);
}

// Two compressed pieces and the begin of a third: the two are inflated, LoadData follows tmp
// and the third stays in RecvStream from its begin marker on.
TEST(MZkSocketItem, UnPackPackageKeepsAnIncompletePiece) {
    const Bytes p1 = Pattern(3000, 1), p2 = Pattern(2000, 2), p3 = Pattern(1000, 3);
    TZkSocketItem item(1);
    item.DataLen = 6000;
    Bytes third = Piece(p3, true);
    Put(*item.RecvStream, Piece(p1, true));
    Put(*item.RecvStream, Piece(p2, true));
    Put(*item.RecvStream, Bytes(third.begin(), third.begin() + 9));
    item.RecvStream->SetPosition(0);
    EXPECT_TRUE(item.UnPackPackage(0));
    EXPECT_EQ(item.tmp->Size(), 5000);
    EXPECT_EQ(item.LoadData, 5000);
    EXPECT_EQ(Content(*item.RecvStream), Bytes(third.begin(), third.begin() + 9));
    Bytes joined = p1;
    joined.insert(joined.end(), p2.begin(), p2.end());
    EXPECT_EQ(Content(*item.tmp), joined);
}

// The payload of one block cut at every byte: whatever the cut, the pieces come out once and
// whole after the second half arrives.
TEST(MZkSocketItem, UnPackPackageResumesAtAnySplit) {
    const Bytes a = Pattern(700, 9), b = Pattern(100, 4);
    Bytes wire = Piece(a, true);
    const Bytes raw = Piece(b, false);
    wire.insert(wire.end(), raw.begin(), raw.end());
    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    // Both ends are included: at cut 0 the first call sees an empty stream, at wire.size() the
    // second half is empty. A cut may also fall inside a marker or between the two length bytes.
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
        TZkSocketItem item(1);
        item.DataLen = int64_t(expected.size());
        Put(*item.RecvStream, Bytes(wire.begin(), wire.begin() + cut));
        item.RecvStream->SetPosition(0);
        ASSERT_TRUE(item.UnPackPackage(0)) << cut;
        Put(*item.RecvStream, Bytes(wire.begin() + cut, wire.end()));
        item.RecvStream->SetPosition(0);
        ASSERT_TRUE(item.UnPackPackage(0)) << cut;
        ASSERT_EQ(Content(*item.tmp), expected) << cut;
        ASSERT_EQ(item.LoadData, int64_t(expected.size()));
        ASSERT_EQ(item.RecvStream->Size(), 0) << cut;
    }
}

// Malformed pieces: each is skipped or refused, and a good piece after it still arrives.
TEST(MZkSocketItem, UnPackPackageMalformedPieces) {
    const Bytes good = Pattern(300, 5);
    Bytes damaged = Piece(Pattern(400, 6), true);
    // The body starts at byte 6, after the marker and the length, so these are its fifth and sixth
    // bytes. The framing stays intact and only the inflating fails.
    damaged[10] ^= 0xFF;
    damaged[11] ^= 0xFF;
    // The stored length is -50, 0xFFCE, written as CE FF. With 0x10 in byte 4 it reads 0xFF10,
    // which is -240, while 50 bytes stand before the end marker.
    Bytes lying = Piece(Pattern(50, 7), false);
    lying[4] = 0x10;                                    // claims 16 raw bytes, the end marker stands further away
    const Bytes bomb = Piece(Bytes(2000000, 0), true);  // inflates far beyond the cap
    struct Case {
        const char* name;
        Bytes bad;
        bool ok;
        int64_t cap;
    };
    // ok is the expected return value. A piece that fails to inflate or passes the cap gives
    // false, yet the call still goes on to the good piece; a wrong stored length or an empty piece
    // is passed over with true.
    const std::vector<Case> cases = {
        {"damaged deflate", damaged, false, ZK_MAX_INFLATE_SIZE},
        {"lying length", lying, true, ZK_MAX_INFLATE_SIZE},
        {"deflate bomb", bomb, false, 999999},
        {"stored length 0", Piece({}, false), true, ZK_MAX_INFLATE_SIZE},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TZkSocketItem item(1);
        item.DataLen = int64_t(good.size());
        Put(*item.RecvStream, k.bad);
        Put(*item.RecvStream, Piece(good, true));
        item.RecvStream->SetPosition(0);
        EXPECT_EQ(item.UnPackPackage(0, k.cap), k.ok);
        EXPECT_EQ(Content(*item.tmp), good);
        EXPECT_EQ(item.RecvStream->Size(), 0);
    }
}

TEST(MZkSocketItem, UnPackInflatesAWholePayloadInPlace) {
    const Bytes raw = Pattern(5000, 3);
    const Bytes z = Deflate(raw);
    TZkSocketItem item(1);
    Put(*item.RecvStream, Str("HEAD"));
    Put(*item.RecvStream, z);
    Put(*item.RecvStream, Str("NEXT"));
    // The offset skips "HEAD". The deflated range is replaced by its 5000 inflated bytes and
    // "NEXT" moves behind them, so the stream ends up 5008 bytes long.
    ASSERT_TRUE(item.UnPack(4, int64_t(z.size())));
    EXPECT_EQ(item.LoadData, 5000);
    Bytes expect = Str("HEAD");
    expect.insert(expect.end(), raw.begin(), raw.end());
    for (char c : std::string("NEXT")) expect.push_back(uint8_t(c));
    EXPECT_EQ(Content(*item.RecvStream), expect);
    EXPECT_FALSE(item.UnPack(4, 1 << 20));  // runs past the end
    EXPECT_FALSE(item.UnPack(0, 4));        // not deflated
    EXPECT_EQ(item.LoadData, 5000);
}

// Datagram parts placed by index: slots in order, a far index restarts, a late part shifts.
TEST(MZkSocketList, AddBlockPlacesPartsByIndex) {
    const TGUID g{7, 0, 0, {}};
    constexpr int32_t PS = 4;
    auto part = [](char c) {
        auto s = std::make_unique<TMemoryStream>();
        Put(*s, Bytes(PS, uint8_t(c)));
        s->SetPosition(0);
        return s;
    };
    TZkSocketList list;
    auto p5 = part('5'), p6 = part('6'), p7 = part('7'), p4 = part('4'), p5000 = part('x');
    TZkSocketItem* item = list.AddBlock(1, g, p5.get(), 5, PS);
    ASSERT_NE(item, nullptr);
    // The position is back at 0 after the call, which lets the same parts be used again for the
    // lists below.
    EXPECT_EQ(p5->Position(), 0);
    // A part goes to (index - MinIndex) * PS: index 6 to byte 4, index 7 to byte 8.
    list.AddBlock(1, g, p6.get(), 6, PS);
    list.AddBlock(1, g, p7.get(), 7, PS);
    EXPECT_EQ(Content(*item->RecvStream), Str("555566667777"));
    EXPECT_EQ(item->MinIndex, 5);
    EXPECT_EQ(item->MaxIndex, 7);
    // Counted from 5 this part would stand at byte 19980, so the window restarts: the old bytes go
    // and 5000 becomes MinIndex.
    list.AddBlock(1, g, p5000.get(), 5000, PS);
    EXPECT_EQ(Content(*item->RecvStream), Str("xxxx"));
    EXPECT_EQ(item->MinIndex, 5000);

    TZkSocketList late;
    TZkSocketItem* l = late.AddBlock(1, g, p5.get(), 5, PS);
    late.AddBlock(1, g, p6.get(), 6, PS);
    // Index 4 lies before MinIndex 5, so the bytes already held move up by one slot of 4 and this
    // part takes the front.
    late.AddBlock(1, g, p4.get(), 4, PS);
    EXPECT_EQ(Content(*l->RecvStream), Str("444455556666"));
    EXPECT_EQ(l->MinIndex, 4);
    EXPECT_EQ(l->MaxIndex, 6);

    // Across the wrap: 65534, 0 make a window of two slots.
    TZkSocketList wrap;
    TZkSocketItem* w = wrap.AddBlock(1, g, p5.get(), 65534, PS);
    // Index 0 follows 65534 directly, as 65535 gets no slot; if it had one, the window would be
    // three slots long.
    wrap.AddBlock(1, g, p6.get(), 0, PS);
    EXPECT_EQ(Content(*w->RecvStream), Str("55556666"));

    EXPECT_EQ(list.AddBlock(1, g, nullptr, 1, PS), nullptr);
    EXPECT_EQ(list.AddBlock(1, g, p5.get(), 1, 0), nullptr);
}

}  // namespace
}  // namespace orbusta
