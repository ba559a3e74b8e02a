// The receiver component end to end and its pipeline on small fixtures: an application-fed
// camera streams through a real sender to the receiver over TCP, UDP and the HTTP tunnel on
// 127.0.0.1, frames arrive decoded at the camera's size with its colours, connection events
// arrive on the main thread, and deactivating joins every thread; records split across
// blocks, malformed records, commands, user data, files and audio reach their events as the
// decoders define.
#include "streaming/receiver/MZkReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "camera/MZkCamera.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "platform/vcl/Colors.h"
#include "platform/vcl/PngImage.h"
#include "platform/vcl/Thread.h"
#include "streaming/receiver/MZkSenderCollection.h"
#include "streaming/sender/MZkSender.h"
#include "streaming/wire/MZkCmd.h"
#include "streaming/wire/MZkFrameRecord.h"
#include "support/LoopbackSockets.h"
#include "support/MainLoop.h"

namespace orbusta {
namespace {

using test::PumpUntil;

uint16_t FreePort(int Type) { return test::FreeLoopbackPort(Type); }

TEST(MZkCamReceiver, DefaultsAndBufferCap) {
    TZkCamReceiver r;
    EXPECT_EQ(r.Port(), 7777);
    EXPECT_EQ(r.Protocol(), zkpUDP);
    EXPECT_EQ(r.TCPConnectionType(), zktcpSenderToReceiver);
    EXPECT_EQ(r.ReceiveMediaTypes().Bits(), 0x1Fu);
    EXPECT_EQ(r.BufferSize(), 8192u);
    EXPECT_EQ(r.RetryCount(), 5);
    EXPECT_EQ(r.VideoLatency(), 1000);
    EXPECT_EQ(r.AudioLatency(), 1000);
    EXPECT_EQ(r.BufferDuration(), 1000);
    EXPECT_TRUE(r.FilterSystemCmd());
    EXPECT_TRUE(r.UseTempFiles());
    EXPECT_TRUE(r.SynchonizedReceiveUserData());
    r.SetBufferSize(70000);
    EXPECT_EQ(r.BufferSize(), 65507u);
    r.SetProtocol(zkpTCP);
    r.SetBufferSize(100000);
    r.SetProtocol(zkpUDP);
    EXPECT_EQ(r.BufferSize(), 65507u);
    EXPECT_FALSE(r.AddSender(zkmtVideo, "{00000000-0000-0000-0000-000000000001}"));
    EXPECT_EQ(r.GetSessionKey(), 0u);
}

// ---------------------------------------------------------------------------------------------
// End to end: application-fed camera -> sender -> receiver.

constexpr int32_t kWidth = 320, kHeight = 240;

struct TFedCamera {
    std::unique_ptr<TZkCamera> Camera = std::make_unique<TZkCamera>();
    TFedCamera() {
        Camera->SetVideoResolution(zk320_240);
        Camera->OnNewImage = [](TObject*, TZkMBitmap* Img) {
            const int32_t w = Img->Width(), h = Img->Height();
            Img->FillRect(Rect(0, 0, w / 2, h), clRed);
            Img->FillRect(Rect(w / 2, 0, w, h), clBlue);
        };
        Camera->SetDeviceType(zkdtUserData);
    }
    ~TFedCamera() {
        test::Watchdog dog("destroying the camera");
        Camera.reset();
    }
};

struct TSeen {
    std::mutex Mutex;
    int Frames = 0;
    int Width = 0, Height = 0;
    bool LeftRed = false, RightBlue = false;
    bool OffMainEvent = false;
    std::atomic<int> Connecting{0}, Connected{0};
};

class ReceiverEndToEnd : public testing::TestWithParam<TZkProtocol> {};

TEST_P(ReceiverEndToEnd, CameraFramesArriveDecodedAtTheCamerasSize) {
    test::Watchdog dog("receiver end to end", 40000);
    const TZkProtocol protocol = GetParam();
    const uint16_t port = FreePort(protocol == zkpUDP ? SOCK_DGRAM : SOCK_STREAM);
    TSeen seen;
    auto receiver = std::make_unique<TZkCamReceiver>();
    receiver->SetProtocol(protocol);
    receiver->SetPort(port);
    receiver->SetVideoLatency(0);
    receiver->OnConnecting = [&](TObject*, TZkSessionKey, TZkMediaTypes, TZkSessionKey) {
        if (!IsMainThread()) seen.OffMainEvent = true;
        ++seen.Connecting;
    };
    receiver->OnConnected = [&](TObject*, TZkSessionKey, TZkMediaTypes, TZkSessionKey) {
        if (!IsMainThread()) seen.OffMainEvent = true;
        ++seen.Connected;
    };
    receiver->SetOnGetImage([&](TObject* S, TZkMBitmap* Img, int32_t, const TGUID&, const TGUID&, uint16_t) {
        std::lock_guard lock(seen.Mutex);
        EXPECT_EQ(S, receiver.get());
        ++seen.Frames;
        seen.Width = Img->Width();
        seen.Height = Img->Height();
        if (Img->Width() == kWidth && Img->Height() == kHeight) {
            const uint8_t* row = Img->ScanLine(kHeight / 2);
            const uint8_t* l = row + size_t(kWidth / 4) * 4;  // B, G, R
            const uint8_t* r = row + size_t(3 * kWidth / 4) * 4;
            seen.LeftRed = l[2] > 200 && l[1] < 60 && l[0] < 60;
            seen.RightBlue = r[0] > 200 && r[1] < 60 && r[2] < 60;
        }
    });
    std::atomic<int64_t> readBytes{0};
    receiver->SetDataRead([&](TObject*, TZkSessionKey, TStream* D, TZkSocket, const TGUID&, const TGUID&, const TGUID&,
                              uint16_t) { readBytes += D->Size(); });
    receiver->SetActive(true);
    ASSERT_TRUE(PumpUntil([&] { return seen.Connected.load() == 1; }));
    EXPECT_EQ(receiver->State(), zkmsConnect);
    EXPECT_EQ(receiver->SessionKey(), 1u);

    TFedCamera cam;
    auto sender = std::make_unique<TZkCamSender>();
    sender->SetReceiverHost("127.0.0.1");
    sender->SetReceiverPort(port);
    sender->SetProtocol(protocol);
    sender->SetVideoSource(cam.Camera.get());
    sender->SetActive(true);
    cam.Camera->PlayVideoStream();
    EXPECT_TRUE(PumpUntil(
        [&] {
            std::lock_guard lock(seen.Mutex);
            return seen.Frames >= 5;
        },
        15000));
    cam.Camera->Abort();
    sender->SetActive(false);
    EXPECT_GT(readBytes.load(), 0);  // OnDataRead saw the raw reads
    {
        std::lock_guard lock(seen.Mutex);
        EXPECT_EQ(seen.Width, kWidth);
        EXPECT_EQ(seen.Height, kHeight);
        EXPECT_TRUE(seen.LeftRed);
        EXPECT_TRUE(seen.RightBlue);
    }
    EXPECT_FALSE(seen.OffMainEvent);
    EXPECT_GE(seen.Connecting.load(), 1);
    receiver->SetActive(false);
    EXPECT_EQ(receiver->State(), zkmsDisconnect);
    // Activating again opens a new session on the same port.
    receiver->SetActive(true);
    EXPECT_EQ(receiver->SessionKey(), 2u);
    ASSERT_TRUE(PumpUntil([&] { return seen.Connected.load() == 2; }));
    sender.reset();
    receiver.reset();  // still active: destruction stops and joins every thread
}

// HTTP: the sender opens the tunnel with its request; the receiver passes the request over.
INSTANTIATE_TEST_SUITE_P(Receiver, ReceiverEndToEnd, testing::Values(zkpTCP, zkpUDP, zkpHTTP),
                         [](const testing::TestParamInfo<TZkProtocol>& I) {
                             return std::string(I.param == zkpTCP ? "Tcp" : I.param == zkpUDP ? "Udp" : "Http");
                         });

// ---------------------------------------------------------------------------------------------
// Pipeline fixtures: blocks handed to the get-data stage as a reader would.

TZkHeaderPack PackFrom(uint8_t Id) {
    TZkHeaderPack hp;
    hp.GUIDFrom.D1 = Id;
    return hp;
}

// A record of a W x H frame filled with Color, coded as ImageType; Keep < 1 keeps the whole
// image, else only its first Keep bytes go into the record.
std::vector<uint8_t> FrameRecord(uint8_t ImageType, int32_t W, int32_t H, TColor Color, int64_t Start, int64_t Diff,
                                 int64_t Keep = 0) {
    TZkMBitmap frame(W, H);
    frame.FillRect(Rect(0, 0, W, H), Color);
    TMemoryStream image;
    TZkImageWrapper jpeg;
    TPngImage png;
    EXPECT_TRUE(ZkEncodeFrameImage(image, frame, ImageType, 90, jpeg, png));
    const int64_t n = Keep > 0 ? std::min(Keep, image.Size()) : image.Size();
    TMemoryStream rec;
    ZkWriteFrameRecord(rec, *ZkFrameCodingOfType(ImageType), Start, Diff, image.Memory(), uint32_t(n));
    return std::vector<uint8_t>(rec.Memory(), rec.Memory() + rec.Size());
}

std::vector<uint8_t> BmpRecord(int32_t W, int32_t H, TColor Color, int64_t Start, int64_t Diff) {
    return FrameRecord(ZK_IMAGE_BMP, W, H, Color, Start, Diff);
}

struct TPipelineRig {
    TZkCamReceiver Receiver;
    std::unique_ptr<TZkMultiGetData> Pipeline;
    std::mutex Mutex;
    std::vector<std::pair<int, int>> Sizes;  // frames seen
    std::vector<uint32_t> Centres;           // their centre pixels
    TPipelineRig() {
        Receiver.SetOnGetImage([this](TObject*, TZkMBitmap* Img, int32_t, const TGUID&, const TGUID&, uint16_t) {
            std::lock_guard lock(Mutex);
            Sizes.emplace_back(Img->Width(), Img->Height());
            Centres.push_back(
                Img->IsEmpty() ? 0 : Img->Data()[size_t(Img->Height() / 2) * Img->Width() + Img->Width() / 2]);
        });
        Pipeline = std::make_unique<TZkMultiGetData>(&Receiver);
        Pipeline->Decoder().Paint().SetVideoLatency(0);
        Pipeline->Decoder().Paint().SetOnGetImage(Receiver.OnGetImage());
        Pipeline->Run();
    }
    ~TPipelineRig() {
        Pipeline->StopThread();
        Pipeline.reset();
    }
    void Feed(uint16_t Kind, const std::vector<uint8_t>& Bytes, TZkInfo Info = {}, uint8_t Id = 1) {
        TMemoryStream s;
        s.Write(Bytes.data(), int64_t(Bytes.size()));
        s.SetPosition(0);
        Pipeline->CopyFrom(Kind, PackFrom(Id), s, 0, Info);
    }
    size_t FrameCount() {
        std::lock_guard lock(Mutex);
        return Sizes.size();
    }
};

TZkInfo BmpInfo() {
    TZkInfo info;
    info.VideoInfo.Encoding = zketBMP;
    return info;
}

// A record split at any byte into two blocks is decoded exactly once, after the second block.
TEST(MZkMultiThreads, RecordSplitAtAnyByteIsDecodedOnce) {
    const std::vector<uint8_t> rec = BmpRecord(8, 6, clLime, 100, 0);
    TPipelineRig rig;
    size_t expected = 0;
    for (size_t cut : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(23), size_t(24), rec.size() / 2,
                       rec.size() - 4, rec.size() - 3, rec.size() - 1}) {
        SCOPED_TRACE(cut);
        rig.Feed(1, std::vector<uint8_t>(rec.begin(), rec.begin() + std::ptrdiff_t(cut)), BmpInfo());
        rig.Feed(1, std::vector<uint8_t>(rec.begin() + std::ptrdiff_t(cut), rec.end()), BmpInfo());
        ++expected;
        ASSERT_TRUE(PumpUntil([&] { return rig.FrameCount() >= expected; }));
        EXPECT_EQ(rig.FrameCount(), expected);
    }
    std::lock_guard lock(rig.Mutex);
    for (auto& s : rig.Sizes) EXPECT_EQ(s, std::make_pair(8, 6));
}

// Frames are decoded one after another into pixel memory the pipeline reuses: each arrives at
// its own size and colour whatever came before it, and a JPEG cut short between good ones costs
// itself only.
// A viewer that leaves the receiver from inside its intake, on the draw thread: the call
// returns, the viewer gets no frame afterwards and the frames go on to the frame event.
class TSelfLeavingViewer final : public TComponent, public IZkCamViewer {
public:
    explicit TSelfLeavingViewer(TZkCamReceiver& Receiver) : FReceiver(Receiver) {}
    void ViewerGetImageBMP(TObject*, TZkMBitmap*, const TGUID&, uint16_t, bool) override {
        Calls.fetch_add(1);
        FReceiver.UnRegisterCamView(this);
    }
    void ViewerBeginVideoStream(TObject*) override {}
    void ViewerDoneVideoStream(TObject*, int32_t) override {}
    void ClearLastFrame(bool) override {}
    bool ViewerFullScreen() const override { return false; }
    std::atomic<int> Calls{0};

private:
    TZkCamReceiver& FReceiver;
};

TEST(MZkMultiThreads, AViewerLeavesTheReceiverFromItsIntake) {
    TPipelineRig rig;
    TSelfLeavingViewer viewer(rig.Receiver);
    rig.Receiver.RegisterCamView(&viewer);
    for (int i = 0; i < 3; ++i) {
        rig.Feed(1, BmpRecord(8, 6, clLime, 100 + 40 * i, i == 0 ? 0 : 40), BmpInfo());
        ASSERT_TRUE(PumpUntil([&] { return rig.FrameCount() >= size_t(i + 1); })) << i;
    }
    EXPECT_EQ(viewer.Calls.load(), 1);
    EXPECT_TRUE(rig.Receiver.ViewsSnapshot().empty());
}

TEST(MZkMultiThreads, JpegFramesOfChangingSizesArriveWithTheirOwnPixels) {
    struct Case {
        int32_t W, H;
        TColor Color;
        bool Cut;  // the image ends halfway through
    };
    const Case cases[] = {{64, 48, clRed, false},  {16, 16, clLime, false},    {64, 48, clBlue, true},
                          {64, 48, clBlue, false}, {100, 30, clYellow, false}, {64, 48, clWhite, false},
                          {8, 8, clFuchsia, true}, {64, 48, clBlack, false}};
    TZkInfo info;
    info.VideoInfo.Encoding = zketJPEG;
    TPipelineRig rig;
    size_t expected = 0;
    int64_t start = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H) + (c.Cut ? " cut" : ""));
        const std::vector<uint8_t> whole = FrameRecord(ZK_IMAGE_JPEG, c.W, c.H, c.Color, start++, 0);
        if (c.Cut) {
            rig.Feed(1, FrameRecord(ZK_IMAGE_JPEG, c.W, c.H, c.Color, start++, 0, int64_t(whole.size()) / 2), info);
            continue;  // the next good frame shows that nothing came of it
        }
        rig.Feed(1, whole, info);
        ++expected;
        ASSERT_TRUE(PumpUntil([&] { return rig.FrameCount() >= expected; }));
        std::lock_guard lock(rig.Mutex);
        ASSERT_EQ(rig.Sizes.size(), expected);
        EXPECT_EQ(rig.Sizes.back(), std::make_pair(int(c.W), int(c.H)));
        const uint32_t px = rig.Centres.back();
        const uint32_t rgb = uint32_t(c.Color);  // red low, blue high; pixels hold blue low
        const uint32_t want = ((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16);
        for (int shift : {0, 8, 16}) EXPECT_NEAR(int((px >> shift) & 0xFF), int((want >> shift) & 0xFF), 3) << shift;
        EXPECT_EQ(px >> 24, 0xFFu);
    }
}

// Malformed records cost themselves only: the next good record is still decoded.
TEST(MZkMultiThreads, MalformedRecordsAreSkippedAndTheNextGoodOneDecodes) {
    const std::vector<uint8_t> good = BmpRecord(4, 4, clRed, 10, 0);
    auto lyingLength = good;
    lyingLength[3] ^= 0x40;  // the head's length disagrees with the tail's
    auto badBegin = good;
    badBegin[0] = 'X';
    auto zeroLength = good;
    for (int i = 3; i < 7; ++i) zeroLength[size_t(i)] = 0;
    auto hugeLength = good;
    for (int i = 3; i < 7; ++i) hugeLength[size_t(i)] = 0xFF;
    auto badImage = good;
    for (size_t i = 23; i < 60 && i < badImage.size() - 7; ++i) badImage[i] = 0;  // BMP header wiped
    const std::vector<std::vector<uint8_t>> cases{lyingLength, badBegin, zeroLength, hugeLength, badImage};
    TPipelineRig rig;
    size_t expected = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> block = cases[i];
        block.insert(block.end(), good.begin(), good.end());
        rig.Feed(1, block, BmpInfo());
        ++expected;
        ASSERT_TRUE(PumpUntil([&] { return rig.FrameCount() >= expected; }));
        EXPECT_EQ(rig.FrameCount(), expected);
    }
}

// A command block with three commands gives three messages in order; user data reaches its
// event on the main thread once the session is connected; file chunks bracket with notices.
TEST(MZkMultiThreads, CommandsUserDataAndFilesReachTheirEvents) {
    const uint16_t port = FreePort(SOCK_STREAM);
    TZkCamReceiver r;
    r.SetProtocol(zkpTCP);
    r.SetPort(port);
    std::vector<std::string> cmds;
    std::string user;
    bool offMain = false;
    std::vector<std::string> fileEvents;
    std::string fileBytes;
    std::mutex fileMutex;
    r.OnReceiveCmdData = [&](TObject*, TZkSessionKey, TZkCmd* C, TZkSocket, const TGUID&, const TGUID&, const TGUID&,
                             uint16_t) {
        if (!IsMainThread()) offMain = true;
        cmds.push_back(C->Cmd());
    };
    r.OnReceiveUserData = [&](TObject*, TZkSessionKey, TStream* D, TZkSocket, const TGUID&, const TGUID&, const TGUID&,
                              uint16_t) {
        if (!IsMainThread()) offMain = true;
        std::string s(size_t(D->Size()), '\0');
        D->Read(s.data(), D->Size());
        user += s;
    };
    r.OnReceivingFile = [&](TObject*, TZkSessionKey, const std::string& Name, int64_t Total, TZkSocket, const TGUID&,
                            const TGUID&,
                            const TGUID&) { fileEvents.push_back("begin " + Name + " " + std::to_string(Total)); };
    r.OnReceivedFile = [&](TObject*, TZkSessionKey, const std::string& Name, int64_t, TZkSocket, const TGUID&,
                           const TGUID&, const TGUID&) { fileEvents.push_back("done " + Name); };
    r.OnReceiveFileData = [&](TObject*, TZkSessionKey, const std::string&, int64_t, int64_t, TStream* D, TZkSocket,
                              const TGUID&, const TGUID&, const TGUID&, uint16_t) {
        std::string s(size_t(D->Size()), '\0');
        D->Read(s.data(), D->Size());
        std::lock_guard lock(fileMutex);
        fileBytes += s;
    };
    r.SetActive(true);
    ASSERT_TRUE(PumpUntil([&] { return r.GetSessionKey() != 0; }));

    // Commands: a count of 3, then the commands' byte forms.
    TMemoryStream block;
    uint8_t three = 3;
    block.Write(&three, 1);
    for (const char* name : {"ZKSU_ONE", "ZKS_GROUP_JOIN", "ZKSU_THREE"}) {
        TZkCmd c;
        c.SetCmd(name);
        c.SaveToStream(block);
    }
    TZkInfo info;
    ASSERT_TRUE(r.DeliverBlock(8, PackFrom(2), block, info, nullptr));
    ASSERT_TRUE(PumpUntil([&] { return cmds.size() == 2; }));
    EXPECT_EQ(cmds, (std::vector<std::string>{"ZKSU_ONE", "ZKSU_THREE"}));  // the system command is filtered

    TMemoryStream ud;
    ud.Write("hello", 5);
    ASSERT_TRUE(r.DeliverBlock(4, PackFrom(2), ud, info, nullptr));
    ASSERT_TRUE(PumpUntil([&] { return user == "hello"; }));

    // A 5000-byte file sent from offset 1000 in two chunks.
    TZkFileInfo fi;
    fi.FileName = "clip.bin";
    fi.FileGUID.D1 = 77;
    fi.TotalFileSize = 5000;
    for (int part = 0; part < 2; ++part) {
        fi.FileOffs = 1000 + part * 2000;
        TMemoryStream chunk;
        std::string bytes(2000, char('a' + part));
        chunk.Write(bytes.data(), 2000);
        WriteFileHeader(chunk, fi);
        TZkInfo finfo;
        finfo.FileInfo = fi;
        ASSERT_TRUE(r.DeliverBlock(16, PackFrom(2), chunk, finfo, nullptr));
    }
    ASSERT_TRUE(PumpUntil([&] { return fileEvents.size() == 2; }));
    EXPECT_EQ(fileEvents, (std::vector<std::string>{"begin clip.bin 5000", "done clip.bin"}));
    {
        std::lock_guard lock(fileMutex);
        EXPECT_EQ(fileBytes, std::string(2000, 'a') + std::string(2000, 'b'));
    }
    EXPECT_FALSE(offMain);
    r.SetActive(false);
}

// The accepted-sender list decides which blocks reach the pipeline; a block naming no sender
// is treated as from an unknown one.
TEST(MZkMultiThreads, AcceptedSendersAdmitAndRefuse) {
    const uint16_t port = FreePort(SOCK_STREAM);
    TZkCamReceiver r;
    r.SetProtocol(zkpTCP);
    r.SetPort(port);
    TZkSenderCollectionEx list(nullptr);
    list.Add()->SetGUIDFrom("{00000005-0000-0000-0000-000000000000}");
    r.SetSenders(&list);
    std::string user;
    r.OnReceiveUserData = [&](TObject*, TZkSessionKey, TStream* D, TZkSocket, const TGUID&, const TGUID&, const TGUID&,
                              uint16_t) {
        std::string s(size_t(D->Size()), '\0');
        D->Read(s.data(), D->Size());
        user += s;
    };
    r.SetActive(true);
    ASSERT_TRUE(PumpUntil([&] { return r.GetSessionKey() != 0; }));
    TZkInfo info;
    TGUID known{}, other{};
    known.D1 = 5;
    other.D1 = 6;
    auto feed = [&](const char* Text, const TGUID* From) {
        TMemoryStream s;
        s.Write(Text, int64_t(strlen(Text)));
        ASSERT_TRUE(r.DeliverBlock(4, PackFrom(From ? uint8_t(From->D1) : 0), s, info, From));
    };
    feed("x", &other);
    feed("y", nullptr);
    feed("ok", &known);
    ASSERT_TRUE(PumpUntil([&] { return !user.empty(); }));
    EXPECT_EQ(user, "ok");
    r.SetActive(false);
}

}  // namespace
}  // namespace orbusta
