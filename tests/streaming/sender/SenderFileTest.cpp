// Files sent by SendFile to a receiver in another process (the helper program
// zk_file_receiver) over TCP and the HTTP tunnel: a 50 MB random file arrives byte for byte
// (sha256sum) uncompressed, in compressed pieces and with whole-block compression asked for;
// a transfer resumed at byte 1000 brings the tail; the file events come in order and the
// sender's memory stays bounded. Also the refusals and queries, a file cut short while it is
// sent, the file commands read back from the wire, and the receiver's cut of a wire name.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "streaming/receiver/MZkReceiver.h"
#include "streaming/sender/MZkSender.h"
#include "streaming/wire/MZkStreamFuncs.h"
#include "support/ChildProcess.h"
#include "support/CommandOutput.h"
#include "support/DrainSink.h"
#include "support/LoopbackSockets.h"
#include "support/MainLoop.h"
#include "support/SenderTestSupport.h"

namespace orbusta {
namespace {

using test::PumpUntil;

// Not a multiple of the 524288-byte block BigFile writes, so the file ends in a partial block: 95
// full blocks make 49807360 bytes and the last write adds 192640.
constexpr int64_t kFileSize = 50LL * 1000 * 1000;
// How much the sender's resident memory may grow while it sends the file: it reads the file
// piece by piece, and compresses every piece with one zlib state.
constexpr int64_t kRssBoundKiB = 16 * 1024;
// The script that decodes the bytes collected by the drain sink, so the format is checked by
// something other than the C++ code that wrote it.
const std::string kWire = std::string(ORBUSTA_SOURCE_DIR) + "/tests/streaming/tools/zk_wire.py";

// The process id keeps test programs running side by side from overwriting each other's files.
std::string TempPath(const std::string& Name) {
    return testing::TempDir() + "zk_file_" + std::to_string(::getpid()) + "_" + Name;
}

// The 50 MB random file, written once per test program.
const std::string& BigFile() {
    // The initialiser of a function-local static runs once, on the first call, so the later cases
    // reuse the file. A case must therefore not change or delete it.
    static const std::string path = [] {
        const std::string p = TempPath("big.bin");
        std::ofstream f(p, std::ios::binary);
        // The fixed seed gives the same bytes in each run. Random data hardly compresses, so the
        // compressed cases still move about the full 50 MB.
        std::mt19937_64 rng(20261228);
        std::vector<uint64_t> block(1 << 16);
        for (int64_t written = 0; written < kFileSize;) {
            for (auto& v : block) v = rng();
            const int64_t n = std::min<int64_t>(kFileSize - written, int64_t(block.size() * 8));
            f.write(reinterpret_cast<const char*>(block.data()), n);
            written += n;
        }
        // The stream is closed when the lambda returns, before path is set, so callers find the
        // whole file on disk.
        return p;
    }();
    return path;
}

// Hashes the file from byte From to its end. tail counts bytes from 1, hence the + 1: From 0 gives
// +1, the whole file, and From 1000 gives +1001, which skips exactly 1000 bytes. sha256sum prints
// 64 hex digits and then a name, which the substr cuts off.
std::string Sha256OfTail(const std::string& Path, int64_t From) {
    const std::string out = test::CommandOutput("tail -c +" + std::to_string(From + 1) + " " + Path + " | sha256sum");
    return out.substr(0, 64);
}

// Reads this process's resident size from the VmRSS line, whose value is in kB. The substr drops
// the six characters of the label; stoll skips the blanks before the number and stops at the unit.
// Without such a line the result is 0.
int64_t ResidentKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return 0;
}

// Tries to connect until something accepts on the port, for up to 20 s. The probe is closed at
// once, so the receiver sees at least one connection without data before the sender's own.
bool WaitListening(uint16_t Port) {
    return PumpUntil(
        [&] {
            const int probe = test::ConnectLoopback(Port);
            if (probe >= 0) ::close(probe);
            return probe >= 0;
        },
        20000);
}

// One transfer. Name serves both as the test's name and in the output file's name, so it must be
// unique and made of letters and digits.
struct TFileCase {
    const char* Name;
    TZkProtocol Protocol;
    // The protocol as the helper program is told it; it has to agree with Protocol, or the two
    // ends would not speak the same one.
    const char* Argument;
    TZkCompressionType Compression;
    int64_t Offset;
};

class SenderFileTransfer : public testing::TestWithParam<TFileCase> {};

TEST_P(SenderFileTransfer, ArrivesByteForByteInAnotherProcess) {
    const TFileCase& c = GetParam();
    const std::string& src = BigFile();
    const std::string out = TempPath(std::string(c.Name) + ".out");
    const uint16_t port = test::FreeLoopbackPort(SOCK_STREAM);
    // The helper has to be listening before the sender starts, so the port is picked here and
    // passed to it.
    test::TChildProcess child("zk_file_receiver", {c.Argument, std::to_string(port), out});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(WaitListening(port)) << "the receiver process never listened on " << port;

    auto sender = std::make_unique<TZkCamSender>();
    sender->SetReceiverHost("127.0.0.1");
    sender->SetReceiverPort(port);
    sender->SetProtocol(c.Protocol);
    sender->CompressionOptions().SetFileData(c.Compression);
    // The callbacks add to events and the test reads it at the end, both under this lock; pieces
    // is atomic for the same reason.
    std::mutex lock;
    std::vector<std::string> events;
    std::atomic<int64_t> pieces{0};
    sender->OnSendingFile = [&](TObject*, TZkSessionKey, const std::string& Name, int64_t Total, TZkSocket,
                                const TGUID&, const TGUID&, const TGUID&) {
        std::lock_guard<std::mutex> l(lock);
        // Told once the file's block has gone out from its start.
        events.push_back("sending " + Name + " " + std::to_string(Total));
    };
    sender->OnSendFileData = [&](TObject*, TZkSessionKey, uint16_t, const TZkInfo&, TZkSocket, const TGUID&,
                                 const TGUID&, const TGUID&) { ++pieces; };
    sender->OnSentFile = [&](TObject*, TZkSessionKey, const std::string& Name, int64_t Total, TZkSocket, const TGUID&,
                             const TGUID&, const TGUID&) {
        std::lock_guard<std::mutex> l(lock);
        events.push_back("sent " + Name + " " + std::to_string(Total));
    };
    sender->SetActive(true);
    // Taken after activation, so that what the sender allocates on becoming active is not counted
    // as growth.
    const int64_t baseKiB = ResidentKiB();
    int64_t peakKiB = baseKiB;
    ASSERT_TRUE(sender->SendFile(src, c.Offset, "", "", 0));
    EXPECT_TRUE(sender->IsSendingFile(0));
    EXPECT_FALSE(sender->SendFile(src, 0, "", "", 0)) << "one file at a time per index";
    ASSERT_TRUE(PumpUntil(
        [&] {
            // Memory is sampled each time the condition is checked, so the peak is the highest
            // sample seen during the transfer.
            peakKiB = std::max(peakKiB, ResidentKiB());
            return !sender->IsSendingFile(0);
        },
        90000))
        << "the file was still being sent";
    // The end of sending only means that the sender is done. The output file and the printed lines
    // are complete once the helper has exited, so both are read after this.
    ASSERT_TRUE(child.Reap(60000)) << "the receiver never reported the whole file";
    EXPECT_TRUE(child.ExitedCleanly());
    sender->SetActive(false);
    sender.reset();

    const std::string base = ExtractFileName(src);
    const std::vector<std::string> lines = child.Lines();
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    // The receiving and received events reach the main thread through messages, the data on
    // the decode thread: the data line may come before the receiving line.
    const std::vector<std::string> want{"receiving " + base + " " + std::to_string(kFileSize),
                                        "received " + base + " " + std::to_string(kFileSize),
                                        "data bytes=" + std::to_string(kFileSize - c.Offset) + " ordered=1"};
    // The "data first=" line has no fixed place among the others, so it is left out of the ordered
    // comparison and looked for on its own below.
    std::vector<std::string> events_;
    for (const auto& l : lines)
        if (l.rfind("data first=", 0) != 0) events_.push_back(l);
    EXPECT_EQ(events_, want) << all;
    // The newline closes the number, so an expected 1000 does not match 10000.
    EXPECT_NE(all.find("data first=" + std::to_string(c.Offset) + "\n"), std::string::npos) << all;
    // Both files are read from the same offset: a resumed transfer must put its bytes at their
    // original position in the output, not at its start.
    EXPECT_EQ(Sha256OfTail(out, c.Offset), Sha256OfTail(src, c.Offset));
    {
        std::lock_guard<std::mutex> l(lock);
        std::vector<std::string> expected;
        // Only a transfer from the file's start announces it.
        if (c.Offset == 0) expected.push_back("sending " + src + " " + std::to_string(kFileSize));
        // The sender's events carry the path as given to SendFile, the receiver's only the base
        // name. Both totals are the whole file's size even when resuming: 50000000, while the data
        // amounts to 49999000 bytes.
        expected.push_back("sent " + src + " " + std::to_string(kFileSize));
        EXPECT_EQ(events, expected);
    }
    // More than 100 calls for 50 MB means an average below 500000 bytes a piece, so the file
    // cannot have gone out in a few large blocks.
    EXPECT_GT(pieces.load(), 100);
    // The file is read piece by piece: the sender never holds a large part of it.
    const int64_t grewKiB = peakKiB - baseKiB;
    std::printf("[ figure ] %s: sender resident memory grew by %lld KiB while sending %lld bytes\n", c.Name,
                static_cast<long long>(grewKiB), static_cast<long long>(kFileSize - c.Offset));
    // The file is about 48828 KiB and the bound 16384 KiB, so a sender that kept the whole file in
    // memory would fail here.
    EXPECT_LT(grewKiB, kRssBoundKiB);
    std::remove(out.c_str());
}

// Both transports with each of the three compression settings, and one resumed transfer, which is
// the case that skips the "sending" event.
INSTANTIATE_TEST_SUITE_P(Cases, SenderFileTransfer,
                         testing::Values(TFileCase{"TcpPlain", zkpTCP, "tcp", zktcNone, 0},
                                         TFileCase{"TcpPieces", zkpTCP, "tcp", zktcParts, 0},
                                         TFileCase{"TcpFully", zkpTCP, "tcp", zktcFully, 0},
                                         TFileCase{"HttpPlain", zkpHTTP, "http", zktcNone, 0},
                                         TFileCase{"HttpPieces", zkpHTTP, "http", zktcParts, 0},
                                         TFileCase{"HttpFully", zkpHTTP, "http", zktcFully, 0},
                                         TFileCase{"TcpResumeAt1000", zkpTCP, "tcp", zktcNone, 1000}),
                         [](const testing::TestParamInfo<TFileCase>& I) { return std::string(I.param.Name); });

// ---------------------------------------------------------------------------------------------

TEST(SenderFile, RefusalsAndQueries) {
    test::TDrainSink sink;
    auto s = test::MakeLoopbackSender(zkpTCP, sink.Port);
    const std::string small = TempPath("small.txt");
    // The temporary stream closes at the end of the statement, so the five bytes are on disk
    // before SendFile looks at the file.
    std::ofstream(small) << "hello";
    EXPECT_FALSE(s->SendFile(small, 0, "", "", 0)) << "inactive";
    s->SetActive(true);
    EXPECT_FALSE(s->SendFile(small + ".missing", 0, "", "", 0));
    EXPECT_FALSE(s->SendFile(small, -1, "", "", 0)) << "a negative offset";
    // The file has 5 bytes, so 6 is the first offset beyond its end.
    EXPECT_FALSE(s->SendFile(small, 6, "", "", 0)) << "an offset past the end";
    // The limit applies to the base name: the directory in front makes the full path longer than
    // 127 in the accepted case too.
    const std::string name128 = testing::TempDir() + std::string(128, 'n');
    std::ofstream(name128) << "x";
    EXPECT_FALSE(s->SendFile(name128, 0, "", "", 0)) << "a 128-unit name";
    const std::string name127 = testing::TempDir() + std::string(127, 'm');
    std::ofstream(name127) << "x";
    EXPECT_FALSE(s->IsSendingFile(1));
    EXPECT_TRUE(s->SendFile(name127, 0, "", "", 1)) << "a 127-unit name";
    // Returns when index 1 has finished, so the next check needs no waiting loop.
    s->WaitSendFileData(1);
    EXPECT_FALSE(s->IsSendingFile(1));
    // The sink may lag behind the sender, so this waits until it has at least as many bytes as the
    // dump. The second condition keeps an empty dump from passing at once.
    EXPECT_TRUE(PumpUntil([&] { return sink.Total() >= int64_t(s->DumpBytes().size()) && sink.Total() > 0; }));
    const std::string wire = test::RunWireReader(kWire, "file", "stream", sink.AllBytes());
    // The length on the wire is in bytes, two for each unit: 127 units give 254.
    EXPECT_NE(wire.find("file n=254 name=" + std::string(127, 'm')), std::string::npos) << wire;
    EXPECT_NE(wire.find("media=1 "), std::string::npos) << wire;
    s->SetSendMediaTypes(TZkMediaTypes{zkmtVideo});
    // The same file and offset 0 would be valid with the sender active, so only the media types
    // can cause this refusal.
    EXPECT_FALSE(s->SendFile(small, 0, "", "", 0)) << "files not in SendMediaTypes";
    s->SetActive(false);
    for (const auto& p : {small, name128, name127}) std::remove(p.c_str());
}

TEST(SenderFile, AFileCutShortWhileSentEndsItsConnectionCleanly) {
    const std::string path = TempPath("shrinking.bin");
    {
        std::ofstream f(path, std::ios::binary);
        std::vector<char> block(1 << 20, 'z');
        for (int i = 0; i < 40; ++i) f.write(block.data(), std::streamsize(block.size()));
    }
    test::TDrainSink sink;
    auto s = test::MakeLoopbackSender(zkpTCP, sink.Port);
    s->SetUseDumpMemory(false);
    std::atomic<int> sent{0};
    s->OnSentFile = [&](TObject*, TZkSessionKey, const std::string&, int64_t, TZkSocket, const TGUID&, const TGUID&,
                        const TGUID&) { ++sent; };
    s->SetActive(true);
    // Slowed down (8192-byte pieces, 1 s apart), so that the file is cut while it is read.
    s->SpeedDown(ZkDataTypeFile, 0);
    ASSERT_TRUE(s->SendFile(path, 0, "", "", 0));
    // One 8192-byte piece does not reach 10000, so by now the second is under way. With that the
    // sender has read up to about 16384, and its next read starts beyond the new end of 10000.
    ASSERT_TRUE(PumpUntil([&] { return sink.Total() > 10000; }, 20000));
    ASSERT_EQ(::truncate(path.c_str(), 10000), 0);
    EXPECT_TRUE(PumpUntil([&] { return !s->IsSendingFile(0); }, 30000)) << "the transfer never ended";
    EXPECT_EQ(sent.load(), 0) << "a file cut short is not reported sent";
    // The channel takes the next file at once.
    const std::string next = TempPath("next.bin");
    std::ofstream(next) << std::string(50000, 'n');
    // At the slow rate the next 50000 bytes would need seven pieces, a second apart.
    s->RestoreSpeed();
    // SendFile is tried again until it accepts. The loop stops at the first success, so the file
    // is queued once and sent ends at exactly 1.
    EXPECT_TRUE(PumpUntil([&] { return s->SendFile(next, 0, "", "", 0); }, 10000));
    EXPECT_TRUE(PumpUntil([&] { return sent.load() == 1; }, 20000)) << "the next file was never sent";
    s->SetActive(false);
    std::remove(path.c_str());
    std::remove(next.c_str());
}

// A file deleted while it is sent is still read through the handle the sender opened: the
// transfer completes and is reported once.
TEST(SenderFile, AFileDeletedWhileSentStillGoesOutWhole) {
    const std::string path = TempPath("deleted.bin");
    std::ofstream(path, std::ios::binary) << std::string(300000, 'd');
    test::TDrainSink sink;
    auto s = test::MakeLoopbackSender(zkpTCP, sink.Port);
    s->SetUseDumpMemory(false);
    std::atomic<int> sent{0};
    std::atomic<int64_t> size{0};
    s->OnSentFile = [&](TObject*, TZkSessionKey, const std::string&, int64_t Total, TZkSocket, const TGUID&,
                        const TGUID&, const TGUID&) {
        // Stored before the count goes up, so a test that sees sent at 1 also sees the size.
        size = Total;
        ++sent;
    };
    s->SetActive(true);
    ASSERT_TRUE(s->SendFile(path, 0, "", "", 0));
    // This works only if SendFile has opened the file by the time it returns; opening it later
    // would find nothing. On Linux an unlinked file's data lasts until its last handle closes.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    EXPECT_TRUE(PumpUntil([&] { return sent.load() == 1; }, 20000));
    EXPECT_EQ(size.load(), 300000);
    // More than 300000, because the framing adds to the file's own bytes.
    EXPECT_TRUE(PumpUntil([&] { return sink.Total() > 300000; }, 10000));
    s->SetActive(false);
}

TEST(SenderFile, FileCommandsCarryNameOffsetAndSixtyFourBitSize) {
    test::TDrainSink sink;
    auto s = test::MakeLoopbackSender(zkpTCP, sink.Port);
    const std::string path = TempPath("told.bin");
    std::ofstream(path) << std::string(3000, 'q');
    s->SetActive(true);
    // The folder is cut from the name, leaving the 9 bytes of movie.mkv. The size exceeds
    // 4294967295, so it would not survive a 32-bit field.
    s->GettingFile("/some/folder/" + std::string("movie.mkv"), 1000, 5000000000LL, "", 2);
    // FileReceived is given no size: it is looked up on disk, 3000 for this file and -1 for the
    // missing one.
    s->FileReceived(path, "", 0);
    s->FileReceived(path + ".missing", "", 0);
    ASSERT_TRUE(PumpUntil([&] { return s->PendingCmdCount(0) == 0 && s->PendingCmdCount(2) == 0; }));
    // Empty command queues do not mean that the bytes have reached the sink, so the wire is
    // decoded again until the last command's name turns up.
    ASSERT_TRUE(PumpUntil([&] {
        return test::RunWireReader(kWire, "fcmd", "content", sink.AllBytes()).find(".missing") != std::string::npos;
    }));
    const std::string wire = test::RunWireReader(kWire, "fcmd", "content", sink.AllBytes());
    EXPECT_NE(wire.find("media=2 "), std::string::npos) << wire;
    EXPECT_NE(wire.find("cmd name=ZKS_GETTING_FILE params=3\nparam name=FILE_NAME type=1 size=9 value=movie.mkv\n"
                        "param name=FILE_OFFS type=2 size=8 value=1000\n"
                        "param name=FILE_SIZE type=2 size=8 value=5000000000"),
              std::string::npos)
        << wire;
    const std::string base = ExtractFileName(path);
    EXPECT_NE(wire.find("param name=FILE_NAME type=1 size=" + std::to_string(base.size()) + " value=" + base +
                        "\nparam name=FILE_SIZE type=2 size=8 value=3000"),
              std::string::npos)
        << wire;
    EXPECT_NE(wire.find(".missing\nparam name=FILE_SIZE type=2 size=8 value=-1"), std::string::npos) << wire;
    s->SetActive(false);
    std::remove(path.c_str());
}

TEST(SenderFile, TheDestinationReceiverHearsTheFileCommands) {
    const uint16_t port = test::FreeLoopbackPort(SOCK_STREAM);
    TZkCamReceiver receiver;
    receiver.SetProtocol(zkpTCP);
    receiver.SetPort(port);
    const std::string me = "{0A0B0C0D-0E0F-1011-1213-141516171819}";
    receiver.SetGUIDMy(me);
    // Not locked, so it relies on the receiver raising these events on the test's own thread while
    // PumpUntil runs.
    std::vector<std::string> heard;
    receiver.OnGettingFile = [&](TObject*, const std::string& From, const std::string& Name, int64_t Size,
                                 int64_t Offs) {
        heard.push_back("getting " + From + " " + Name + " " + std::to_string(Size) + " " + std::to_string(Offs));
    };
    receiver.OnFileReceived = [&](TObject*, const std::string& From, const std::string& Name, int64_t Size) {
        heard.push_back("received " + From + " " + Name + " " + std::to_string(Size));
    };
    receiver.SetActive(true);
    ASSERT_TRUE(WaitListening(port));
    auto s = test::MakeLoopbackSender(zkpTCP, port);
    s->SetActive(true);
    // Addressed to another receiver: not for this one.
    s->GettingFile("x.bin", 0, 1, "{11111111-2222-3333-4444-555555555555}", 0);
    // SendFile's order holds here, offset before size, while the event passes the size first;
    // hence "5000000000 1000" in the expected text.
    s->GettingFile("../up/clip.mp4", 1000, 5000000000LL, me, 0);
    s->FileReceived("/nowhere/gone.bin", me, 0);
    ASSERT_TRUE(PumpUntil([&] { return heard.size() >= 2; })) << heard.size();
    // The condition never holds, so this pumps for the full 200 ms and gives a wrongly delivered
    // third command time to show up.
    PumpUntil([] { return false; }, 200);
    const std::string from = s->GUIDFrom();
    const std::vector<std::string> want{"getting " + from + " clip.mp4 5000000000 1000",
                                        "received " + from + " gone.bin -1"};
    EXPECT_EQ(heard, want);
    s->SetActive(false);
    receiver.SetActive(false);
}

TEST(SenderFile, TheReceiverKeepsOnlyTheBaseNameOfAWireName) {
    const struct {
        const char* Wire;
        const char* Base;
    } cases[] = {{"../../etc/passwd", "passwd"},
                 {"a\\b\\c.txt", "c.txt"},
                 {"..", ""},
                 {".", ""},
                 {"plain.bin", "plain.bin"},
                 {"dir/", ""}};
    // A backslash separates folders as well as a slash does, and names that stand for a folder
    // ("..", "." or a trailing slash) come out empty.
    for (const auto& c : cases) EXPECT_EQ(ZkWireFileBaseName(c.Wire), c.Base) << c.Wire;
}

}  // namespace
}  // namespace orbusta
