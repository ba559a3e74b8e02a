// The block writer: how a block is cut into pieces and datagrams, framed and compressed,
// checked call by call and read back by an independent Python reader over real loopback TCP
// and UDP sockets; failure on sockets that take too little; the progress and error messages.
#include "streaming/sender/MZkSenderThread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/base/MZkMessages.h"
#include "foundation/base/MZkTypePosting.h"
#include "platform/vcl/Thread.h"
#include "streaming/wire/MZkStreamFuncs.h"
#include "support/CommandOutput.h"
#include "support/LoopbackSockets.h"
#include "support/MainLoop.h"

namespace orbusta {
namespace {

using Bytes = std::vector<uint8_t>;

// The two GUIDs differ in every byte, so a From and To that got swapped on the way would show in
// the decoded text.
const TGUID kFrom = StringToGUID("{01234567-89AB-CDEF-0123-456789ABCDEF}");
const TGUID kTo = StringToGUID("{FEDCBA98-7654-3210-FEDC-BA9876543210}");

// The C++ standard fixes what std::mt19937 yields for a seed, so a payload is the same on every
// run and platform. A larger N with the same seed only adds bytes at the end. Such noise does not
// shrink under deflate, which the cases that expect raw storage depend on.
Bytes RandomBytes(size_t N, uint32_t Seed) {
    std::mt19937 rng(Seed);
    Bytes b(N);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Text-like data that deflates well.
Bytes Compressible(size_t N) {
    // Words are drawn with a fixed seed and appended whole, so the buffer can overshoot N by up to
    // seven bytes; the resize then cuts the last word to give exactly N.
    const char* words[] = {"orbusta ", "sends ", "video ", "frames ", "and ", "audio "};
    std::mt19937 rng(7);
    Bytes b;
    while (b.size() < N) {
        const char* w = words[rng() % 6];
        b.insert(b.end(), w, w + std::strlen(w));
    }
    b.resize(N);
    return b;
}

// Zero-padded to eight upper-case digits, so a caller that wants a single byte can keep just the
// last two of them.
std::string Hex8(uint32_t V) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", V);
    return b;
}

// This has to match, character for character, the line the Python reader prints for the payload it
// recovered. Length and CRC take the place of a byte comparison, as the reader hands back text and
// not the payload.
std::string DataLine(const Bytes& Data) {
    return "data len=" + std::to_string(Data.size()) + " crc=" + Hex8(Crc32(Data.data(), Data.size()));
}

// What the independent Python wire reader reads from Data in Mode.
std::string Decode(const std::string& Mode, const Bytes& Data) {
    return test::RunWireReader(ORBUSTA_SOURCE_DIR "/tests/streaming/tools/zk_wire.py", "zk_block_writer_", Mode, Data);
}

// Datagrams in the reader's file form: each preceded by its length.
Bytes AsDatagramFile(const std::vector<Bytes>& Datagrams) {
    // A file has no datagram boundaries, so each datagram gets a four-byte little-endian length in
    // front. Without it the reader could not tell where one header ends its datagram and the next
    // begins.
    Bytes out;
    for (const Bytes& d : Datagrams) {
        uint8_t n[4];
        ZkWriteLE<uint32_t>(n, static_cast<uint32_t>(d.size()));
        out.insert(out.end(), n, n + 4);
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

// One run of the writer through a recording send call.
struct TRun {
    int64_t Result = 0;
    std::vector<Bytes> Calls;  // what each send call was handed and took
    uint16_t PartIndex = 0;
    int Progress = 0;  // OnSendData calls
    TZkInfo Info;
    // Joined calls are what a TCP peer sees, whatever the call boundaries were. For UDP the
    // boundaries matter, so those tests pass Calls to AsDatagramFile instead.
    Bytes All() const {
        Bytes out;
        for (const Bytes& c : Calls) out.insert(out.end(), c.begin(), c.end());
        return out;
    }
};

// The defaults give raw video over TCP without GUIDs, and so a 19-byte header; much of the
// arithmetic in the tests below starts from that 19. RunWriter takes the setup by value, so a test
// can change one field and run it again.
struct TWriterSetup {
    Bytes Payload;
    int64_t StartAt = 0;  // the stream's position at the call
    uint16_t Kind = ZkDataTypeVideo;
    TZkCompressionType Compression = zktcNone;
    TZkProtocol Protocol = zkpTCP;
    uint32_t Packet = 8192;
    bool UseGUID = false;
    uint16_t PartIndex = 0;
    TZkInfo Info;
    // Bytes one call takes at most; -1 fails the call.
    std::function<int64_t(int64_t Offered)> Accept = [](int64_t Offered) { return Offered; };
    TComponent* Owner = nullptr;
    const TThread* Thread = nullptr;
    TMemoryStream* Dump = nullptr;
    bool PostDebug = false;
    std::function<void(TZkSendParam&)> OnPiece;  // may change the packet size
};

// Runs ZkSendStreamVia on an in-memory stream with two lambdas in place of the outside world: one
// plays the socket and takes as much as Accept allows, the other is the progress event. Everything
// observable ends up in the returned TRun.
TRun RunWriter(TWriterSetup S) {
    TMemoryStream stream;
    if (!S.Payload.empty()) stream.WriteBuffer(S.Payload.data(), static_cast<int64_t>(S.Payload.size()));
    stream.SetPosition(S.StartAt);
    // The writer reads the packet size through job.SendParam, and the progress lambda hands this
    // same object to OnPiece. That is how a test changes the size in the middle of a block.
    TZkSendParam param;
    param.BufferSize = S.Packet;
    TRun run;
    run.PartIndex = S.PartIndex;
    run.Info = S.Info;
    const TZkSendCall send = [&](const uint8_t* Data, int64_t Count) -> int64_t {
        const int64_t took = S.Accept(Count);
        // Only the bytes that were taken are recorded, so Calls holds exactly what went out. A
        // call that fails or takes nothing leaves no entry, and the writer still sees its return
        // value.
        if (took > 0) run.Calls.emplace_back(Data, Data + took);
        return took;
    };
    const TZkSendDataEvent progress = [&](TObject* Sender, TZkSessionKey Key, uint16_t Kind, const TZkInfo&,
                                          TZkSocket Socket, const TGUID& From, const TGUID&, const TGUID&) {
        // The session key 99 and socket 5 are arbitrary markers that show the job's fields arrive
        // in the event unchanged. Nothing is sent to descriptor 5, because the bytes go to the
        // send lambda.
        EXPECT_EQ(Sender, S.Owner);
        EXPECT_EQ(Key, 99u);
        EXPECT_EQ(Kind, S.Kind);
        EXPECT_EQ(Socket, 5);
        EXPECT_EQ(From, kFrom);
        ++run.Progress;
        if (S.OnPiece) S.OnPiece(param);
    };
    // The job refers to param and progress by address, so both must outlive the ZkSendStreamVia
    // call; as locals of this function they do.
    TZkSendJob job;
    job.Owner = S.Owner;
    job.Thread = S.Thread;
    job.SessionKey = 99;
    job.DataType = S.Kind;
    job.Compression = S.Compression;
    job.Protocol = S.Protocol;
    job.SendParam = &param;
    job.UseGUID = S.UseGUID;
    job.GUIDFrom = kFrom;
    job.GUIDTo = kTo;
    job.Socket = 5;
    job.PostDebug = S.PostDebug;
    job.Dump = S.Dump;
    job.OnSendData = &progress;
    run.Result = ZkSendStreamVia(job, stream, run.Info, run.PartIndex, send);
    return run;
}

std::vector<size_t> Sizes(const std::vector<Bytes>& Calls) {
    std::vector<size_t> s;
    for (const Bytes& c : Calls) s.push_back(c.size());
    return s;
}

// ---------------------------------------------------------------------------------------------
// Cutting a block into pieces

TEST(BlockWriterCutting, TcpAndUdpPiecesOfA20000ByteBlock) {
    // With 8192-byte packets and a 19-byte header the first packet has room for 8173 payload
    // bytes. TCP then sends 8192 and 20000 - 8173 - 8192 = 3635 bytes without a further header,
    // 20019 in all. UDP repeats the header in each datagram, leaving 20000 - 2 * 8173 = 3654 bytes
    // for the third, so the total is 20000 + 3 * 19 = 20057.
    const Bytes payload = RandomBytes(20000, 1);
    struct Case {
        TZkProtocol Protocol;
        std::vector<size_t> Calls;
        int64_t Result;
    } cases[] = {
        {zkpTCP, {19 + 8173, 8192, 3635}, 20019},
        {zkpHTTP, {19 + 8173, 8192, 3635}, 20019},
        {zkpUDP, {19 + 8173, 19 + 8173, 19 + 3654}, 20057},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Protocol));
        TWriterSetup s;
        s.Payload = payload;
        s.Protocol = c.Protocol;
        const TRun run = RunWriter(s);
        EXPECT_EQ(run.Result, c.Result);
        EXPECT_EQ(Sizes(run.Calls), c.Calls);
        // The part index advances once per piece on TCP as well, although only the first piece
        // there carries a header.
        EXPECT_EQ(run.PartIndex, 3);
        EXPECT_EQ(run.Progress, 3);
    }
    // Each datagram carries its own header: part 0, 1, 2 and the clipped Length.
    TWriterSetup s;
    s.Payload = payload;
    s.Protocol = zkpUDP;
    const TRun run = RunWriter(s);
    const std::string expected =
        "datagram size=8192\n"
        "block kind=1 flags=0x0001 from=- to=- group=- media=0 part=0 length=8192 video enc=0 header=19\n"
        "raw bytes=8173\n"
        "datagram size=8192\n"
        "block kind=1 flags=0x0001 from=- to=- group=- media=0 part=1 length=8192 video enc=0 header=19\n"
        "raw bytes=8173\n"
        "datagram size=3673\n"
        "block kind=1 flags=0x0001 from=- to=- group=- media=0 part=2 length=3672 video enc=0 header=19\n"
        "raw bytes=3654\n" +
        DataLine(payload) + "\n";
    EXPECT_EQ(Decode("datagrams", AsDatagramFile(run.Calls)), expected);
}

TEST(BlockWriterCutting, PacketSizeIsReadBeforeEveryPiece) {
    TWriterSetup s;
    s.Payload = RandomBytes(10000, 2);
    s.Packet = 4000;
    // The progress event fires after a piece has gone out, so the first piece still has 4000
    // bytes, 3981 of them payload. The 6019 that remain go out as six pieces of 1000 and one of
    // 19.
    s.OnPiece = [](TZkSendParam& P) { P.BufferSize = 1000; };  // a slow-down after the first
    const TRun run = RunWriter(s);
    EXPECT_EQ(Sizes(run.Calls), (std::vector<size_t>{4000, 1000, 1000, 1000, 1000, 1000, 1000, 19}));
    EXPECT_EQ(run.Result, 10019);
}

TEST(BlockWriterCutting, PartIndexWrapsAndStartsFromTheCallersValue) {
    TWriterSetup s;
    s.Payload = RandomBytes(300, 3);
    s.Packet = 119;  // 100 bytes per datagram
    s.Protocol = zkpUDP;
    s.PartIndex = 65534;
    const TRun run = RunWriter(s);
    ASSERT_EQ(run.Calls.size(), 3u);
    const uint16_t parts[] = {65534, 65535, 0};
    // The part index is the 16-bit little-endian field at byte 8 of the header. Three datagrams
    // that start at 65534 carry 65534, 65535 and 0, and the caller's variable is left at 1 for the
    // next block.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ZkReadLE<uint16_t>(run.Calls[i].data() + 8), parts[i]);
    EXPECT_EQ(run.PartIndex, 1);
}

TEST(BlockWriterCutting, FileBlocksCarryTheirOffsets) {
    const Bytes file = RandomBytes(5000, 4);
    TZkInfo info;
    info.FileInfo.FileName = "/tmp/folder/clip.bin";
    info.FileInfo.FileGUID = kTo;
    for (TZkProtocol protocol : {zkpTCP, zkpUDP}) {
        SCOPED_TRACE(static_cast<int>(protocol));
        TWriterSetup s;
        s.Payload = file;
        // The block starts at the stream's position and not at its beginning: the header announces
        // 4000 bytes to follow, while total stays at the whole file's 5000.
        s.StartAt = 1000;  // resuming a file
        s.Kind = ZkDataTypeFile;
        s.Protocol = protocol;
        s.Packet = 2000;
        s.Info = info;
        const TRun run = RunWriter(s);
        ASSERT_GT(run.Result, 0);
        const std::string out = Decode(protocol == zkpUDP ? "datagrams" : "stream",
                                       protocol == zkpUDP ? AsDatagramFile(run.Calls) : run.All());
        const std::string guid = GUIDToString(kTo);
        if (protocol == zkpTCP) {
            EXPECT_NE(out.find("length=4000 file n=16 name=clip.bin guid=" + guid + " offs=1000 total=5000 header=67"),
                      std::string::npos)
                << out;
        } else {
            // Every datagram names the file position of its first byte.
            for (int offs : {1000, 2933, 4866}) {
                // The file header takes 67 bytes, so a 2000-byte datagram holds 1933 bytes of the
                // file. Starting at 1000, the offsets are 1000, 2933 and 4866, and the last
                // datagram carries the final 134 bytes.
                EXPECT_NE(out.find("name=clip.bin guid=" + guid + " offs=" + std::to_string(offs) + " total=5000"),
                          std::string::npos)
                    << offs << "\n"
                    << out;
            }
        }
        // The recovered data must be the file from byte 1000 on, with nothing from before the
        // resume point.
        EXPECT_NE(out.find(DataLine(Bytes(file.begin() + 1000, file.end()))), std::string::npos) << out;
    }
}

// ---------------------------------------------------------------------------------------------
// Compression

TEST(BlockWriterCompression, PiecesMatchKnownBytesAndPythonZlib) {
    // A piece is "mcBD", a signed 16-bit length, the body and "mcED", which is 10 bytes around the
    // body. A positive length means a deflated body of that many bytes; a negative one means the
    // body is stored as it is, so -100 stands for 100 raw bytes.
    struct Case {
        const char* What;
        Bytes Chunk;
        int16_t L;
    } cases[] = {
        {"100 bytes that deflate to 12", Bytes(100, 'A'), 12},
        {"100 bytes stored raw", RandomBytes(100, 5), -100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TWriterSetup s;
        s.Payload = c.Chunk;
        s.Compression = zktcParts;
        const TRun run = RunWriter(s);
        ASSERT_EQ(run.Calls.size(), 1u);
        const Bytes& wire = run.Calls[0];
        ASSERT_EQ(static_cast<int64_t>(wire.size()), 19 + 10 + std::abs(c.L));
        // In the flags at byte 4 the low byte is the data type, here 1 for video, and 0x1000 marks
        // a block compressed in parts.
        EXPECT_EQ(ZkReadLE<uint16_t>(wire.data() + 4), 0x1001);
        EXPECT_EQ(ZkReadLE<int64_t>(wire.data() + 10), 100);  // the uncompressed length
        const Bytes piece(wire.begin() + 19, wire.end());
        EXPECT_EQ(Bytes(piece.begin(), piece.begin() + 4), Bytes({'m', 'c', 'B', 'D'}));
        EXPECT_EQ(ZkReadLE<int16_t>(piece.data() + 4), c.L);
        EXPECT_EQ(Bytes(piece.end() - 4, piece.end()), Bytes({'m', 'c', 'E', 'D'}));
        const Bytes body(piece.begin() + 6, piece.end() - 4);
        if (c.L > 0) {
            std::string hex;
            // Hex8 pads to eight digits, so the substring from index 6 is the two digits of this
            // byte. The result is compared with what Python's zlib makes of the same chunk.
            for (uint8_t b : body) hex += Hex8(b).substr(6);
            EXPECT_EQ(Decode("compress9", c.Chunk), hex + "\n");
        } else {
            EXPECT_EQ(body, c.Chunk);
        }
    }
}

TEST(BlockWriterCompression, KindsAsTheyTravel) {
    const Bytes text = Compressible(70000);
    const Bytes noise = RandomBytes(20000, 6);
    struct Case {
        const char* What;
        Bytes Payload;
        TZkCompressionType Compression;
        TZkProtocol Protocol;
        uint32_t Packet;
        uint16_t Flags;     // of the (first) header
        bool Inflated;      // the payload travels as one zlib stream
        size_t FirstPiece;  // bytes in the first piece, 0: no pieces
        size_t MaxPiece;    // bytes in each following piece
    } cases[] = {
        {"fully, compressible", text, zktcFully, zkpTCP, 8192, 0x0801, true, 0, 0},
        {"fully, incompressible", noise, zktcFully, zkpTCP, 8192, 0x0001, false, 0, 0},
        {"fully on UDP", text, zktcFully, zkpUDP, 8192, 0x0801, false, 8163, 8163},
        // On TCP only the first piece shares its packet with the header.
        {"parts on TCP", text, zktcParts, zkpTCP, 8192, 0x1001, false, 8163, 8182},
        {"parts on UDP", noise, zktcParts, zkpUDP, 8192, 0x1001, false, 8163, 8163},
        {"parts, large packets", text, zktcParts, zkpTCP, 65507, 0x1001, false, 32767, 32767},
        {"fully on UDP, large packets", noise, zktcFully, zkpUDP, 65507, 0x0801, false, 32767, 32767},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TWriterSetup s;
        s.Payload = c.Payload;
        s.Compression = c.Compression;
        s.Protocol = c.Protocol;
        s.Packet = c.Packet;
        const TRun run = RunWriter(s);
        ASSERT_GT(run.Result, 0);
        // Fully compressed blocks are marked 0x0801, but noise sent fully over TCP carries 0x0001:
        // when compressing gains nothing, the payload travels raw and the flag must not claim
        // otherwise.
        EXPECT_EQ(ZkReadLE<uint16_t>(run.Calls[0].data() + 4), c.Flags);
        // Piece framing counts against the packet size too. On UDP 19 header bytes, 10 framing
        // bytes and 8163 payload bytes make exactly 8192, so even a piece stored raw fits.
        for (const Bytes& call : run.Calls) EXPECT_LE(call.size(), c.Packet);
        const bool udp = c.Protocol == zkpUDP;
        const std::string out = Decode(udp ? "datagrams" : "stream", udp ? AsDatagramFile(run.Calls) : run.All());
        EXPECT_NE(out.find(DataLine(c.Payload)), std::string::npos) << out;
        EXPECT_EQ(out.find("inflated from=") != std::string::npos, c.Inflated) << out;
        // Every piece is full except the last; none holds more than 32767 bytes.
        std::vector<size_t> pieces, want;
        // Collects the uncompressed size of every piece the reader reports, in wire order.
        for (size_t at = out.find("piece L="); at != std::string::npos; at = out.find("piece L=", at + 1))
            pieces.push_back(std::stoul(out.substr(out.find("bytes=", at) + 6)));
        // Rebuilds the expected cut from the table. For 70000 bytes in parts on TCP that is one
        // piece of 8163, seven of 8182 and a last one of 4563. Large packets stop at 32767 because
        // the piece length is a signed 16-bit number. A FirstPiece of 0 leaves the list empty,
        // since those blocks have no pieces.
        for (size_t left = c.FirstPiece > 0 ? c.Payload.size() : 0; left > 0;) {
            const size_t piece = std::min(left, want.empty() ? c.FirstPiece : c.MaxPiece);
            want.push_back(piece);
            left -= piece;
        }
        EXPECT_EQ(pieces, want);
        if (c.Compression == zktcFully && !udp && !c.Inflated) {
            EXPECT_EQ(run.Result, static_cast<int64_t>(19 + c.Payload.size()));  // sent raw
        }
    }
}

TEST(BlockWriterCompression, RepliesAnnounceTheBytesThatFollow) {
    // A poll reply built in memory first, so that DataLen and LenPack can be exact even when
    // compression makes the block shorter than its payload.
    const Bytes payload = Compressible(30000);
    for (TZkCompressionType compression : {zktcNone, zktcParts, zktcFully}) {
        SCOPED_TRACE(static_cast<int>(compression));
        TWriterSetup s;
        s.Payload = payload;
        s.Compression = compression;
        s.UseGUID = true;
        // Building the block first makes its real size known before the pack in front of it, which
        // has to announce that size, is written.
        const TRun run = RunWriter(s);
        const Bytes block = run.All();
        ASSERT_EQ(run.Result, static_cast<int64_t>(block.size()));

        for (bool exact : {true, false}) {
            // Not exact: the length of the header plus the payload before compression.
            const int64_t lenPack = exact ? run.Result : 51 + static_cast<int64_t>(payload.size());
            TMemoryStream reply;
            WriteSessionPack(reply, {MARKER_SESSION_BEGIN, 3, ZK_HEADER_PACK_SIZE + lenPack});
            TZkHeaderPack pack{HEADER_MARKER_TCP, lenPack, kTo, kFrom, TGUID{}};
            WriteHeaderPack(reply, pack);
            reply.WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
            WriteSessionPack(reply, {MARKER_SESSION_END, 3, ZK_HEADER_PACK_SIZE + lenPack});
            const std::string out = Decode("stream", Bytes(reply.Memory(), reply.Memory() + reply.Size()));
            // Without compression both lengths are 30051, so the inexact reply reads back as well
            // as the exact one. With compression the inexact length promises more bytes than
            // follow, and the reader must answer with an error.
            const bool shorter = compression != zktcNone;
            if (exact || !shorter) {
                EXPECT_NE(out.find(DataLine(payload)), std::string::npos) << out;
                EXPECT_EQ(out.find("error"), std::string::npos) << out;
            } else {
                EXPECT_EQ(out.rfind("error: ", 0), 0u) << out;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Failures and messages

class TIdleThread : public TThread {
public:
    // Created suspended and never started; the writer only needs a TThread whose Terminated flag a
    // test can set.
    TIdleThread() : TThread(true) {}

protected:
    void Execute() override {}
};

TEST(BlockWriterFailure, PiecesThatDoNotGoOut) {
    // One byte per call fails as well: the writer gives a piece six calls, and after those only 6
    // bytes of it are out. User data without GUIDs has an 18-byte header, one less than video, so
    // a packet size of 18 leaves no room for payload and no call is made at all.
    struct Case {
        const char* What;
        std::function<int64_t(int64_t)> Accept;
        uint32_t Packet;
        size_t CallsMade;
    } cases[] = {
        {"one byte per call", [](int64_t) { return int64_t{1}; }, 8192, 6},
        {"a failing call", [](int64_t) { return int64_t{-1}; }, 8192, 0},
        {"a call that raises", [](int64_t) -> int64_t { throw EWriteError("gone"); }, 8192, 0},
        {"no room for payload", [](int64_t n) { return n; }, 18, 0},  // the header alone fills it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TComponent owner;
        std::vector<intptr_t> errors;
        ASSERT_NE(ZkMessages, nullptr);
        // The handler writes to the local errors vector by reference, so it has to be unregistered
        // at the end of each round, before the vector goes away.
        ZkMessages->RegisterMessageHandler2(&owner, ZK_MSG_CONNECT_ERROR,
                                            [&](TMessage& M) { errors.push_back(M.WParam); });
        TMemoryStream dump;
        TWriterSetup s;
        s.Payload = RandomBytes(1000, 8);
        s.Kind = ZkDataTypeUserData;
        s.Packet = c.Packet;
        s.Accept = c.Accept;
        s.Owner = &owner;
        s.Dump = &dump;
        const TRun run = RunWriter(s);
        EXPECT_EQ(run.Result, -1);
        EXPECT_EQ(run.Calls.size(), c.CallsMade);
        // Each accepted call in this table takes a single byte, so the number of calls is also the
        // number of bytes the dump must hold.
        EXPECT_EQ(dump.Size(), static_cast<int64_t>(c.CallsMade));  // exactly what went out
        EXPECT_EQ(run.Progress, 0);
        // A piece that did not go out completely moves neither the part index nor the progress
        // count.
        EXPECT_EQ(run.PartIndex, 0);
        // The error is posted and not delivered inside the call, so the main loop has to run
        // before the handler sees it. Its WParam carries the data type of the block that failed.
        EXPECT_TRUE(test::PumpUntil([&] { return !errors.empty(); }));
        EXPECT_EQ(errors, std::vector<intptr_t>{ZkDataTypeUserData});
        ZkMessages->UnRegister2(&owner);
    }
}

TEST(BlockWriterFailure, PartialCallsThatCompleteThePieceSucceed) {
    TWriterSetup s;
    // 581 payload bytes and the 19-byte header make 600, which six calls of 100 just cover. One
    // more byte leaves the piece unfinished after the sixth call, and the whole block counts as
    // failed.
    s.Payload = RandomBytes(581, 9);
    s.Accept = [](int64_t n) { return std::min<int64_t>(n, 100); };  // 600 bytes in 6 calls
    const TRun run = RunWriter(s);
    EXPECT_EQ(run.Result, 600);
    EXPECT_EQ(run.Calls.size(), 6u);
    s.Payload = RandomBytes(582, 9);  // 601 bytes would need a 7th call
    EXPECT_EQ(RunWriter(s).Result, -1);
}

TEST(BlockWriterFailure, TerminationStopsBetweenPiecesAndIsNoSuccess) {
    TIdleThread thread;
    // The flag is set before the run starts, so the writer must look at it before the first piece:
    // nothing goes out, and the result is -1 rather than a total of 0 bytes.
    thread.Terminate();
    TWriterSetup s;
    s.Payload = RandomBytes(1000, 10);
    s.Thread = &thread;
    const TRun run = RunWriter(s);
    EXPECT_EQ(run.Result, -1);
    EXPECT_TRUE(run.Calls.empty());
}

TEST(BlockWriterFailure, DebugTotalAndDumpAfterSuccess) {
    TComponent owner;
    std::vector<std::pair<intptr_t, std::string>> debug;
    // TakePayload may give back no text, so the pointer is tested before it is read.
    ZkMessages->RegisterMessageHandler2(&owner, ZK_MSG_DEBUG, [&](TMessage& M) {
        auto text = M.TakePayload<TZkDebugText>();
        debug.emplace_back(M.WParam, text ? text->Text : "");
    });
    TMemoryStream dump;
    // The dump already holds three bytes, which shows that the writer appends to it and does not
    // overwrite.
    dump.WriteBuffer("old", 3);
    TWriterSetup s;
    s.Payload = RandomBytes(20000, 11);
    s.Owner = &owner;
    s.Dump = &dump;
    s.PostDebug = true;
    s.UseGUID = true;
    const TRun run = RunWriter(s);
    ASSERT_EQ(run.Result, 20051);  // with the From and To GUIDs in the header
    Bytes want{'o', 'l', 'd'};
    const Bytes all = run.All();
    want.insert(want.end(), all.begin(), all.end());
    EXPECT_EQ(Bytes(dump.Memory(), dump.Memory() + dump.Size()), want);
    ASSERT_TRUE(test::PumpUntil([&] { return !debug.empty(); }));
    // The debug message carries the byte total, 20000 + 51, in WParam and the receiver's GUID as
    // its text.
    EXPECT_EQ(debug[0].first, 20051);
    EXPECT_EQ(debug[0].second, GUIDToString(kTo));
    ZkMessages->UnRegister2(&owner);
}

// ---------------------------------------------------------------------------------------------
// The gathering send: a TCP block in memory goes out header and payload together, and comes out
// as the piece-by-piece writing gives it

// One run of the writer through a recording gathering call that takes at most PerCall bytes a
// call and Budget bytes in all, failing once the budget is spent.
TRun RunGather(const TWriterSetup& S, int64_t PerCall, int64_t Budget, TMemoryStream* Dump) {
    // The gathering call gets header and body as two separate ranges, with the stream's memory
    // available for the body. The job here has no progress event, so Progress stays 0 and is of no
    // use in a comparison with RunWriter.
    TMemoryStream stream;
    stream.WriteBuffer(S.Payload.data(), static_cast<int64_t>(S.Payload.size()));
    stream.SetPosition(S.StartAt);
    TZkSendParam param;
    param.BufferSize = S.Packet;
    TRun run;
    run.PartIndex = S.PartIndex;
    int64_t left = Budget;
    // If the writer fell back to the ordinary call, the comparison could pass without the
    // gathering path having run, so using it is a test failure in itself.
    const TZkSendCall unused = [](const uint8_t*, int64_t) -> int64_t {
        ADD_FAILURE() << "the piece-by-piece call was used";
        return -1;
    };
    const TZkSendGatherCall gather = [&](const uint8_t* Head, int64_t HeadCount, const uint8_t* Body,
                                         int64_t BodyCount) -> int64_t {
        if (left <= 0) return -1;
        // Head and body are joined first and then cut to the smallest of their size, PerCall and
        // what is left of the budget. A cut can therefore fall inside the header, inside the body
        // or exactly between them.
        Bytes took(Head, Head + HeadCount);
        took.insert(took.end(), Body, Body + BodyCount);
        took.resize(static_cast<size_t>(std::min({static_cast<int64_t>(took.size()), PerCall, left})));
        left -= static_cast<int64_t>(took.size());
        run.Calls.push_back(std::move(took));
        // The vector has been moved into Calls by now, so the size is read from there and not from
        // the moved-from local.
        return static_cast<int64_t>(run.Calls.back().size());
    };
    TZkSendJob job;
    job.DataType = S.Kind;
    job.Protocol = S.Protocol;
    job.SendParam = &param;
    job.GUIDFrom = kFrom;
    job.GUIDTo = kTo;
    job.Dump = Dump;
    job.SendGather = &gather;
    run.Result = ZkSendStreamVia(job, stream, run.Info, run.PartIndex, unused);
    return run;
}

TEST(BlockWriterGather, SameBytesPartIndexTotalAndDumpAsPieceByPiece) {
    struct TCase {
        uint32_t Packet;
        size_t Length;
        int64_t StartAt;
        int64_t PerCall;
        int64_t Budget;  // bytes the peer takes before it fails; large: all
    };
    constexpr int64_t kAll = int64_t{1} << 40;
    // Each row goes through both ways of writing with the same limits. In the row with 65536-byte
    // packets the first piece needs four calls of at most 20000, within the six allowed. With 1000
    // bytes a call, six calls deliver only 6000 of 8192, so the block fails.
    const TCase cases[] = {
        {8192, 20000, 0, kAll, kAll},              // three pieces, the last one short
        {8192, 8192 - 19, 0, kAll, kAll},          // the payload fills the first packet exactly
        {8192, 8192 - 18, 0, kAll, kAll},          // one byte over: a second piece
        {65536, 100000, 0, 20000, kAll},           // partial calls complete each piece
        {8192, 20000, 0, 1000, kAll},              // six partial calls leave the first piece short
        {20, 5000, 0, kAll, kAll},                 // one payload byte in the first packet
        {19, 5000, 0, kAll, kAll},                 // no room for payload: the block fails
        {8192, 30000, 1000, kAll, kAll},           // sent from the stream's position on
        {8192, 40000, 0, kAll, 8192 + 8192 + 10},  // the peer fails inside the third piece
        {8192, 40000, 0, 5000, 8192},              // ... exactly after the first piece
        {8192, 40000, 0, kAll, 100},               // ... inside the first piece
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE("packet " + std::to_string(c.Packet) + ", length " + std::to_string(c.Length) + ", budget " +
                     std::to_string(c.Budget));
        TWriterSetup s;
        s.Payload = RandomBytes(c.Length, 21);
        s.StartAt = c.StartAt;
        s.Packet = c.Packet;
        // Starting two below the 16-bit limit makes the index wrap in the longer cases. A packet
        // size of 20 gives 251 pieces for 5000 bytes, which leaves the index at 249.
        s.PartIndex = 65534;
        int64_t left = c.Budget;
        // Applies the same limits as RunGather, so both ways meet a partial call or a failure
        // after the same number of bytes.
        s.Accept = [&](int64_t Offered) -> int64_t {
            if (left <= 0) return -1;
            const int64_t took = std::min({Offered, left, c.PerCall});
            left -= took;
            return took;
        };
        TMemoryStream pieceDump, gatherDump;
        s.Dump = &pieceDump;
        const TRun pieces = RunWriter(s);
        const TRun gathered = RunGather(s, c.PerCall, c.Budget, &gatherDump);
        // Failing rows are compared too: both must return -1, leave the same part index and have
        // sent and dumped the same bytes up to the point of failure. The joined bytes are compared
        // and not the single calls, whose boundaries are no part of the result.
        EXPECT_EQ(gathered.Result, pieces.Result);
        EXPECT_EQ(gathered.PartIndex, pieces.PartIndex);
        EXPECT_EQ(gathered.All(), pieces.All());
        EXPECT_EQ(Bytes(gatherDump.Memory(), gatherDump.Memory() + gatherDump.Size()),
                  Bytes(pieceDump.Memory(), pieceDump.Memory() + pieceDump.Size()));
    }
}

// ---------------------------------------------------------------------------------------------
// Real sockets on the loopback

struct TSocketCloser {
    // Closes the descriptor at the end of the scope, also when an ASSERT leaves the test early. A
    // copy would close the same descriptor twice, so objects are built in place from the number; a
    // negative one is skipped.
    int Fd;
    ~TSocketCloser() {
        if (Fd >= 0) ::close(Fd);
    }
};

// Reads until Count bytes came, the peer closed, or 5 s passed without data.
Bytes ReadAll(int Fd, size_t Count) {
    // May return fewer bytes than asked for, so the caller has to check the size. The cap on
    // rounds bounds the loop even if data trickles in.
    Bytes out;
    uint8_t buf[65536];
    for (int rounds = 0; out.size() < Count && rounds < 10000; ++rounds) {
        pollfd p{Fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(Fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

TEST(BlockWriterSockets, TcpBlocksAndKeepAliveReadBack) {
    uint16_t port = 0;
    TSocketCloser listener{test::BindLoopback(SOCK_STREAM, port)};
    ASSERT_GE(listener.Fd, 0);
    // Connecting before the accept works on one thread because the kernel completes the handshake
    // for a listening socket.
    TSocketCloser client{test::ConnectLoopback(port)};
    ASSERT_GE(client.Fd, 0);
    TSocketCloser server{::accept(listener.Fd, nullptr, nullptr)};
    ASSERT_GE(server.Fd, 0);

    const Bytes video = RandomBytes(20000, 12);
    const Bytes audio = Compressible(30000);
    TZkSendParam param;
    param.BufferSize = 8192;
    // One part index is carried across both blocks, as on a lasting connection. The video goes out
    // in three pieces, so the audio header must say part=3.
    uint16_t part = 0;
    TZkInfo info;
    info.VideoInfo.Encoding = zketPNG;
    info.AudioInfo = {48000, zkbps16, 1};
    info.MediaIndex = 2;
    int64_t sent = 0;
    for (int i = 0; i < 2; ++i) {
        TMemoryStream s;
        const Bytes& b = i == 0 ? video : audio;
        s.WriteBuffer(b.data(), static_cast<int64_t>(b.size()));
        s.SetPosition(0);
        const int64_t r = ZkSendStream(nullptr, nullptr, 1, s, i == 0 ? ZkDataTypeVideo : ZkDataTypeAudio,
                                       i == 0 ? zktcNone : zktcParts, zkpTCP, param, true, kFrom, TGUID{}, TGUID{},
                                       client.Fd, nullptr, 0, false, nullptr, info, part, nullptr);
        ASSERT_GT(r, 0);
        sent += r;
        // A keep-alive is the bare 8-byte marker between two blocks, without a header. The reader
        // has to recognise it there and still find the start of the next block.
        ASSERT_EQ(::send(client.Fd, MARKER_NULL.data(), 8, MSG_NOSIGNAL), 8);
        sent += 8;
    }
    // Nothing reads the server side before this point, so both blocks together have to fit in the
    // socket buffers; the payload sizes must stay small for that.
    const Bytes wire = ReadAll(server.Fd, static_cast<size_t>(sent));
    ASSERT_EQ(static_cast<int64_t>(wire.size()), sent);
    const std::string out = Decode("stream", wire);
    const std::string from = GUIDToString(kFrom);
    // The 0x0100 flag announces the From GUID, whose 16 bytes lengthen the video header from 19 to
    // 35. The empty To and group GUIDs are left out of the header and read back as "-".
    EXPECT_EQ(out.substr(0, out.find('\n')), "block kind=1 flags=0x0101 from=" + from +
                                                 " to=- group=- media=2 part=0 length=20000 video enc=6 header=35");
    EXPECT_NE(out.find(DataLine(video) + "\nkeepalive\nblock kind=2 flags=0x1102 from=" + from +
                       " to=- group=- media=2 part=3 length=30000 audio rate=48000 bits=1 ch=1 header=40"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(DataLine(audio) + "\nkeepalive\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
}

TEST(BlockWriterSockets, UdpDatagramsReadBack) {
    uint16_t port = 0;
    TSocketCloser receiver{test::BindLoopback(SOCK_DGRAM, port)};
    ASSERT_GE(receiver.Fd, 0);
    TZkSockAddrIn to;
    // Address and port go in network byte order, while BindLoopback reports the port in host
    // order.
    ZkMInitSockAddrIn(AF_INET, htons(port), htonl(INADDR_LOOPBACK), to);
    TSocketCloser sender{::socket(AF_INET, SOCK_DGRAM, 0)};

    const Bytes payload = Compressible(40000);
    TMemoryStream s;
    s.WriteBuffer(payload.data(), static_cast<int64_t>(payload.size()));
    s.SetPosition(0);
    TZkSendParam param;
    param.BufferSize = 8192;
    TZkInfo info;
    uint16_t part = 10;
    const int64_t r = ZkSendStream(nullptr, nullptr, 1, s, ZkDataTypeUserData, zktcFully, zkpUDP, param, true, kFrom,
                                   kTo, TGUID{}, sender.Fd, &to, 0, false, nullptr, info, part, nullptr);
    ASSERT_GT(r, 0);
    std::vector<Bytes> datagrams;
    int64_t got = 0;
    uint8_t buf[65536];
    // One recv returns one datagram, so the entries keep the boundaries the reader needs. The loop
    // ends when the sizes add up to the writer's total, and the poll timeout ends it if a datagram
    // went missing.
    for (int i = 0; i < 100 && got < r; ++i) {
        pollfd p{receiver.Fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(receiver.Fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        datagrams.emplace_back(buf, buf + n);
        got += n;
    }
    ASSERT_EQ(got, r);
    const std::string out = Decode("datagrams", AsDatagramFile(datagrams));
    // 0x0B04 combines fully compressed (0x0800), the two GUID flags (0x0300) and data type 4. User
    // data has no fields of its own in the header, so its size is 18 plus two GUIDs, 50 bytes.
    EXPECT_NE(out.find("flags=0x0B04 from=" + GUIDToString(kFrom) + " to=" + GUIDToString(kTo) +
                       " group=- media=0 part=10 length=8192 none header=50"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(DataLine(payload)), std::string::npos) << out;
    // The index must have moved on by one for each datagram received, counting from the 10 it
    // started with.
    EXPECT_EQ(part, 10 + datagrams.size());
}

}  // namespace
}  // namespace orbusta
