// The receiver's record decoders on fixtures built here: audio track records (back to back,
// lying sizes, cut off, empty, huge), changed-area containers (joining mid-stream, difference
// fragments in and out of order, a background colour, malformed containers and fragments,
// a container split at every byte between passes), and a whole block cut at every byte on
// its way through the receiver's reading path, decoded exactly once.
#include "streaming/receiver/MZkMultiThreads.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "audio/MZkAudioOutput.h"
#include "audio/MZkAudioViewer.h"
#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "foundation/media/MZkTypesThreads.h"
#include "platform/vcl/Colors.h"
#include "platform/vcl/PngImage.h"
#include "streaming/receiver/MZkReceiver.h"
#include "streaming/wire/MZkFrameRecord.h"
#include "support/ChangedAreaContainer.h"
#include "support/FakeClock.h"
#include "support/LoopbackSockets.h"
#include "support/MainLoop.h"

namespace orbusta {
namespace {

using Bytes = std::vector<uint8_t>;
using test::Container;
using test::PumpUntil;
using test::PutLE;
using test::TFragment;

TZkHeaderPack PackFrom(uint8_t Id) {
    TZkHeaderPack hp;
    hp.GUIDFrom.D1 = Id;
    return hp;
}

// ---------------------------------------------------------------------------------------------
// Audio track records

// "AUB", s, start, duration, data, s2, "AUE".
Bytes AudioRecord(const Bytes& Data, int64_t Start, uint32_t Duration, int64_t TailSize = -1) {
    Bytes b{'A', 'U', 'B'};
    PutLE<uint32_t>(b, uint32_t(Data.size()));
    PutLE<int64_t>(b, Start);
    PutLE<uint32_t>(b, Duration);
    b.insert(b.end(), Data.begin(), Data.end());
    PutLE<uint32_t>(b, uint32_t(TailSize < 0 ? int64_t(Data.size()) : TailSize));
    b.insert(b.end(), {'A', 'U', 'E'});
    return b;
}

struct TPlayed {
    Bytes Data;
    int64_t Start;
    uint32_t Duration;
    int32_t Rate;
    int32_t Channels;
};

struct TAudioRig {
    TZkCamReceiver Receiver;
    std::vector<TPlayed> Played;
    std::unique_ptr<TZkMultiGetData> Stage;
    TAudioRig() {
        Receiver.OnDecodeAudio = [this](TObject*, TMemoryStream* S, int32_t& Size, uint16_t, int64_t& Start,
                                        uint32_t& Duration, int32_t& Rate, TZkBitsPerSample&, int32_t& Channels,
                                        bool&) {
            const uint8_t* p = static_cast<const uint8_t*>(S->Memory()) + S->Position();
            Played.push_back({Bytes(p, p + Size), Start, Duration, Rate, Channels});
        };
        Stage = std::make_unique<TZkMultiGetData>(&Receiver);
    }
    void Decode(const Bytes& B) {
        TMemoryStream s;
        if (!B.empty()) s.Write(B.data(), int64_t(B.size()));
        TZkAudioInfo info{44100, zkbps16, 2};
        Stage->DecodeAudio(2, s, PackFrom(1), 0, info);
    }
};

Bytes Pcm(size_t N, uint8_t Seed) {
    Bytes b(N);
    for (size_t i = 0; i < N; ++i) b[i] = uint8_t(Seed + i * 13);
    return b;
}

TEST(MZkReceiverAudioDecode, GoodRecordsPlayInOrderAndBadOnesAreSkipped) {
    const Bytes a = Pcm(17640, 1), b = Pcm(500, 2), c = Pcm(9, 3);
    const Bytes recA = AudioRecord(a, 1000, 100), recB = AudioRecord(b, 1100, 3), recC = AudioRecord(c, 1200, 1);
    ASSERT_EQ(recA.size(), 17666u);

    struct TCase {
        const char* Name;
        Bytes Block;
        std::vector<int64_t> Starts;  // start times played, in order
    };
    auto cat = [](std::initializer_list<Bytes> Parts) {
        Bytes out;
        for (const auto& p : Parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    Bytes lyingTail = AudioRecord(b, 7, 3, 499);
    Bytes lyingHead = AudioRecord(b, 7, 3);
    lyingHead[3] = 0xF3;  // head size 499: the end marker is not where it says
    Bytes huge = AudioRecord(b, 7, 3);
    for (int i = 3; i < 7; ++i) huge[size_t(i)] = 0xFF;
    const Bytes empty = AudioRecord({}, 7, 0);
    const Bytes cutOff(recC.begin(), recC.end() - 1);
    const Bytes markerOnly{'A', 'U', 'B'};
    const std::vector<TCase> cases{
        {"two back to back", cat({recA, recB}), {1000, 1100}},
        {"garbage around", cat({Bytes{'x', 'A', 'U'}, recB, Bytes{'A', 'U', 'B', 1}, recC}), {1100, 1200}},
        {"size fields differ", cat({lyingTail, recC}), {1200}},
        {"head size lies", cat({lyingHead, recB}), {1100}},
        {"huge size", cat({huge, recC}), {1200}},
        {"empty record", cat({empty, recB}), {1100}},
        {"cut off at the end", cat({recB, cutOff}), {1100}},
        {"only a marker", markerOnly, {}},
        {"nothing", {}, {}},
    };
    for (const TCase& t : cases) {
        SCOPED_TRACE(t.Name);
        TAudioRig rig;
        rig.Decode(t.Block);
        std::vector<int64_t> starts;
        for (const auto& p : rig.Played) starts.push_back(p.Start);
        EXPECT_EQ(starts, t.Starts);
        for (const auto& p : rig.Played) {
            const Bytes& want = p.Start == 1000 ? a : p.Start == 1100 ? b : c;
            EXPECT_EQ(p.Data, want);
            EXPECT_EQ(p.Rate, 44100);
            EXPECT_EQ(p.Channels, 2);
        }
        if (!rig.Played.empty() && rig.Played[0].Start == 1000) {
            EXPECT_EQ(rig.Played[0].Duration, 100u);
        }
    }
}

// Played blocks go to the assigned audio output with what OnDecodeAudio changed; the audio
// viewers of that sender and audio index get the block's peak level as it was received.
class TRecordingOutput : public TCustomZkAudioOutput {
public:
    using TCustomZkAudioOutput::TCustomZkAudioOutput;
    bool GetAudioDeviceId(int32_t&) override { return false; }
    void PlayAudio(TMemoryStream* S, int32_t& Size, const TGUID& GUID, uint16_t Index, int64_t& Start,
                   uint32_t& Duration, int32_t& Rate, TZkBitsPerSample& Bits, int32_t& Channels, bool AllowUpdate,
                   bool AllowDrop) override {
        EXPECT_TRUE(AllowUpdate && AllowDrop);
        EXPECT_EQ(GUID, PackFrom(1).GUIDFrom);
        const uint8_t* p = static_cast<const uint8_t*>(S->Memory()) + S->Position();
        Played.push_back({Bytes(p, p + Size), Start, Duration, Rate, Channels});
        TCustomZkAudioOutput::PlayAudio(S, Size, GUID, Index, Start, Duration, Rate, Bits, Channels, AllowUpdate,
                                        AllowDrop);
    }
    std::vector<TPlayed> Played;
};

class TLevelViewer : public TZkAudioViewer {
public:
    using TZkAudioViewer::TZkAudioViewer;
    void GetViewerAudio(TObject* Sender, uint16_t Level) override {
        EXPECT_NE(Sender, nullptr);
        Levels.push_back(Level);
    }
    std::vector<uint16_t> Levels;
};

TEST(MZkReceiverAudioDecode, BlocksReachTheOutputAndTheMatchingLevelViewers) {
    TZkCamReceiver receiver;
    TRecordingOutput output;
    receiver.SetAudioOutput(&output);
    TLevelViewer match, otherIndex, otherSender, fullScreen;
    const std::string from = GUIDToStringA(PackFrom(1).GUIDFrom);
    for (TLevelViewer* v : {&match, &otherIndex, &fullScreen}) v->SetGUIDFrom(from);
    otherSender.SetGUIDFrom(GUIDToStringA(PackFrom(2).GUIDFrom));
    otherIndex.SetIndexFrom(1);
    fullScreen.ModifyFullScreen(true);
    for (TLevelViewer* v : {&match, &otherIndex, &otherSender, &fullScreen}) receiver.RegisterAudioViewer(v);
    bool play = true;
    receiver.OnDecodeAudio = [&](TObject*, TMemoryStream*, int32_t&, uint16_t, int64_t& Start, uint32_t&, int32_t&,
                                 TZkBitsPerSample&, int32_t&, bool& DoDefault) {
        Start += 5;  // only playback sees it
        DoDefault = play;
    };
    auto stage = std::make_unique<TZkMultiGetData>(&receiver);
    auto decode = [&](const Bytes& Pcm16, int64_t Start) {
        const Bytes rec = AudioRecord(Pcm16, Start, 10);
        TMemoryStream s;
        s.Write(rec.data(), int64_t(rec.size()));
        stage->DecodeAudio(2, s, PackFrom(1), 0, TZkAudioInfo{8000, zkbps16, 1});
    };
    decode({0x00, 0x80, 0x10, 0x00}, 100);  // -32768 and 16: the peak is full scale
    decode({0x00, 0x01, 0xFF, 0xFF}, 200);  // 256 and -1: one step above silence
    play = false;
    decode({0x00, 0x00}, 300);  // silence, not played
    EXPECT_EQ(match.Levels, (std::vector<uint16_t>{255, 128, 127}));
    EXPECT_TRUE(otherIndex.Levels.empty());
    EXPECT_TRUE(otherSender.Levels.empty());
    EXPECT_TRUE(fullScreen.Levels.empty());
    ASSERT_EQ(output.Played.size(), 2u);
    EXPECT_EQ(output.Played[0].Start, 105);
    EXPECT_EQ(output.Played[1].Data, (Bytes{0x00, 0x01, 0xFF, 0xFF}));
    EXPECT_EQ(output.Played[1].Rate, 8000);
    stage.reset();
    for (TLevelViewer* v : {&match, &otherIndex, &otherSender, &fullScreen}) receiver.UnRegisterAudioViewer(v);
}

// ---------------------------------------------------------------------------------------------
// Changed-area containers

Bytes CodedImage(int32_t W, int32_t H, TColor Color, uint8_t Format = ZK_IMAGE_BMP) {
    TZkMBitmap pic(W, H);
    pic.FillRect(Rect(0, 0, W, H), Color);
    TMemoryStream out;
    TZkImageWrapper jpeg;
    TPngImage png;
    EXPECT_TRUE(ZkEncodeFrameImage(out, pic, Format, 90, jpeg, png));
    return Bytes(out.Memory(), out.Memory() + out.Size());
}

// A difference image that turns a From-coloured area into a To-coloured one.
Bytes DiffImage(int32_t W, int32_t H, TColor From, TColor To) {
    const TColor f = ColorToRGB(From), t = ColorToRGB(To);
    auto ch = [](TColor C, int Shift) { return int((C >> Shift) & 0xFF); };
    const int r = (ch(t, 0) - ch(f, 0) + 255) >> 1, g = (ch(t, 8) - ch(f, 8) + 255) >> 1,
              b = (ch(t, 16) - ch(f, 16) + 255) >> 1;
    return CodedImage(W, H, TColor(r | (g << 8) | (b << 16)));
}

constexpr uint16_t kW = 16, kH = 12;

TFragment Full(TColor C, uint8_t Format = ZK_IMAGE_BMP) {
    return {0, 0, kW, kH, Format, 0, CodedImage(kW, kH, C, Format)};
}
TFragment Area(uint16_t X, uint16_t Y, TColor C) { return {X, Y, 4, 4, ZK_IMAGE_BMP, 0, CodedImage(4, 4, C)}; }
TFragment DiffArea(uint16_t X, uint16_t Y, uint16_t D, TColor From, TColor To) {
    return {X, Y, 4, 4, ZK_IMAGE_BMP, D, DiffImage(4, 4, From, To)};
}

struct TChangeRig {
    TZkCamReceiver Receiver;
    std::unique_ptr<TZkMultiGetData> Stage;
    TZkDataItem Item{1 | (7 << 8), PackFrom(1)};
    TZkVideoDataItem* Sub = nullptr;
    int Delivered = 0;
    TChangeRig() {
        // A frame consumer, so that containers are decoded and delivered.
        Receiver.SetOnGetImage([](TObject*, TZkMBitmap*, int32_t, const TGUID&, const TGUID&, uint16_t) {});
        Stage = std::make_unique<TZkMultiGetData>(&Receiver);
        Stage->Decoder().OnFPS = [this](TObject*) { ++Delivered; };
        Sub = static_cast<TZkVideoDataItem*>(Item.GetDataByMediaIndex(0, true));
        Sub->VideoInfo.Encoding = zketBMPChange;
    }
    // Appends Bytes and runs one decode pass.
    void Pass(const Bytes& B) {
        Sub->Data.SetPosition(Sub->Data.Size());
        if (!B.empty()) Sub->Data.Write(B.data(), int64_t(B.size()));
        Stage->Decoder().DecodeVideo(Item, *Sub);
    }
    // B, G, R of the reference frame at (X, Y) as a colour.
    TColor At(int32_t X, int32_t Y) {
        TZkMBitmap& img = *Sub->GetLastImg();
        if (X >= img.Width() || Y >= img.Height()) return clNone;
        const uint8_t* p = Sub->GetLastImg()->ScanLine(Y) + size_t(X) * 4;
        return TColor(p[2] | (p[1] << 8) | (p[0] << 16));
    }
};

TEST(MZkReceiverChangedAreas, JoiningMidStreamBuildsUpFromTheFirstFullFrame) {
    TChangeRig rig;
    // Before any full frame an area fragment is left out, yet the container is delivered.
    rig.Pass(Container(kW, kH, 1, 5, {Area(2, 2, clLime)}));
    EXPECT_EQ(rig.Delivered, 1);
    EXPECT_EQ(rig.Sub->GetLastImg()->Width(), kW);
    EXPECT_NE(rig.At(3, 3), clLime);
    // A full frame synchronises; later areas and in-order differences are drawn over it.
    rig.Pass(Container(kW, kH, 2, 6, {Full(clRed, ZK_IMAGE_PNG)}));
    EXPECT_EQ(rig.Delivered, 2);
    EXPECT_EQ(rig.At(0, 0), clRed);
    EXPECT_EQ(rig.At(15, 11), clRed);
    rig.Pass(Container(kW, kH, 3, 6, {Area(8, 4, clLime), DiffArea(0, 0, 1, clRed, clBlue)}));
    EXPECT_EQ(rig.Delivered, 3);
    EXPECT_EQ(rig.At(9, 5), clLime);
    EXPECT_EQ(rig.At(1, 1), clBlue);
    EXPECT_EQ(rig.At(5, 5), clRed);
    // The same difference counter again is in order too.
    rig.Pass(Container(kW, kH, 4, 6, {DiffArea(0, 0, 1, clBlue, clRed)}));
    EXPECT_EQ(rig.Delivered, 4);
    EXPECT_EQ(rig.At(1, 1), clRed);
    // The data was used up: nothing is left for the next pass.
    EXPECT_EQ(rig.Sub->Data.Size(), 0);
}

TEST(MZkReceiverChangedAreas, OutOfOrderDifferenceDropsSyncUntilTheNextFullFrame) {
    TChangeRig rig;
    rig.Pass(Container(kW, kH, 1, 9, {Full(clRed)}));
    rig.Pass(Container(kW, kH, 2, 9, {DiffArea(0, 0, 1, clRed, clBlue)}));
    ASSERT_EQ(rig.Delivered, 2);
    // Marker 3 after 1: not in order, the container is not delivered.
    rig.Pass(Container(kW, kH, 3, 9, {DiffArea(4, 4, 3, clRed, clLime)}));
    EXPECT_EQ(rig.Delivered, 2);
    EXPECT_EQ(rig.At(5, 5), clRed);
    // Unsynchronised: the next container is delivered without its difference fragment.
    rig.Pass(Container(kW, kH, 4, 9, {DiffArea(4, 4, 2, clRed, clLime)}));
    EXPECT_EQ(rig.Delivered, 3);
    EXPECT_EQ(rig.At(5, 5), clRed);
    // A difference of another sequence number is not in order either.
    rig.Pass(Container(kW, kH, 5, 10, {Full(clBlue)}));
    rig.Pass(Container(kW, kH, 6, 11, {DiffArea(0, 0, 1, clBlue, clRed)}));
    EXPECT_EQ(rig.Delivered, 4);
    // The next full frame restores decoding.
    rig.Pass(Container(kW, kH, 7, 12, {Full(clLime), DiffArea(0, 0, 1, clLime, clRed)}));
    EXPECT_EQ(rig.Delivered, 5);
    EXPECT_EQ(rig.At(1, 1), clRed);
    EXPECT_EQ(rig.At(8, 8), clLime);
}

TEST(MZkReceiverChangedAreas, BackgroundColourShowsEachContainerAlone) {
    TChangeRig rig;
    rig.Stage->Decoder().SetColor(clWhite);
    rig.Pass(Container(kW, kH, 1, 1, {Full(clRed)}));
    rig.Pass(Container(kW, kH, 2, 1, {Area(4, 4, clLime)}));
    EXPECT_EQ(rig.Delivered, 2);
    EXPECT_EQ(rig.At(5, 5), clLime);
    EXPECT_EQ(rig.At(0, 0), clWhite);  // the full frame of the container before is gone
}

// Each malformed container or fragment costs itself only: the good container after it, in
// the same block or the next pass, is delivered.
TEST(MZkReceiverChangedAreas, MalformedContainersAreSkipped) {
    const Bytes good = Container(kW, kH, 50, 1, {Full(clBlue)});
    Bytes noEnd = Container(kW, kH, 1, 1, {Full(clRed)});
    noEnd[noEnd.size() - 1] = 'X';
    const Bytes shortLength = Container(kW, kH, 1, 1, {}, 20);
    const Bytes zeroLength = Container(kW, kH, 1, 1, {}, 0);
    TFragment zero = Full(clRed);
    zero.Length = 0;
    TFragment past = Full(clRed);
    past.Length = 0x7FFFFFF0;
    TFragment negative = Full(clRed);
    negative.Length = 0xFFFFFFF0;
    Bytes truncatedImage = CodedImage(kW, kH, clRed);
    truncatedImage.resize(truncatedImage.size() / 2);
    const Bytes badImage = Container(kW, kH, 1, 1, {{0, 0, kW, kH, ZK_IMAGE_PNG, 0, truncatedImage}});
    const Bytes unknownFormat = Container(kW, kH, 1, 1, {{0, 0, kW, kH, 9, 0, CodedImage(kW, kH, clRed)}});
    Bytes oversize = Container(kW, kH, 1, 1, {}, 9 * 1024 * 1024);
    Bytes outside = Container(kW, kH, 1, 1, {Full(clRed), DiffArea(14, 10, 1, clRed, clLime)});
    struct TCase {
        const char* Name;
        Bytes Bad;
    } cases[] = {
        {"no end marker", noEnd},
        {"length too short for a container", shortLength},
        {"length zero", zeroLength},
        {"fragment length zero", Container(kW, kH, 1, 1, {zero})},
        {"fragment length past the container", Container(kW, kH, 1, 1, {past})},
        {"fragment length negative", Container(kW, kH, 1, 1, {negative})},
        {"truncated PNG", badImage},
        {"unknown format", unknownFormat},
        {"oversized and incomplete", oversize},
        {"difference area outside the frame", outside},
        {"garbage", Bytes(100, 'D')},
    };
    for (const TCase& t : cases) {
        SCOPED_TRACE(t.Name);
        TChangeRig rig;
        Bytes block = t.Bad;
        block.insert(block.end(), good.begin(), good.end());
        // A bad fragment length ends the pass; the good container follows in the next one.
        for (int pass = 0; pass < 3 && rig.At(0, 0) != clBlue; ++pass) rig.Pass(pass == 0 ? block : Bytes{});
        EXPECT_EQ(rig.At(0, 0), clBlue);
        EXPECT_EQ(rig.Sub->Data.Size(), 0);
    }
}

// A container whose frame size is beyond what the picture decoders accept (32768 per side,
// 2^27 pixels) is passed over without resizing the reference frame and counted; the stream
// goes on with the next container.
TEST(MZkReceiverChangedAreas, OversizedFrameSizesAreSkippedAndCounted) {
    const Bytes good = Container(kW, kH, 50, 1, {Full(clBlue)});
    struct TCase {
        uint16_t W, H;
    } cases[] = {{65535, 65535}, {32769, 1}, {1, 40000}, {16384, 8193}};
    for (const TCase& t : cases) {
        SCOPED_TRACE(std::to_string(t.W) + " x " + std::to_string(t.H));
        TChangeRig rig;
        Bytes block = Container(t.W, t.H, 1, 1, {});
        ASSERT_EQ(block.size(), 37u);
        const Bytes withFragment = Container(t.W, t.H, 2, 1, {Full(clRed)});
        block.insert(block.end(), withFragment.begin(), withFragment.end());
        block.insert(block.end(), good.begin(), good.end());
        rig.Pass(block);
        EXPECT_EQ(rig.Stage->Decoder().OversizedContainers(), 2u);
        EXPECT_EQ(rig.Delivered, 1);
        EXPECT_EQ(rig.Sub->GetLastImg()->Width(), kW);
        EXPECT_EQ(rig.At(0, 0), clBlue);
        EXPECT_EQ(rig.Sub->Data.Size(), 0);
    }
    // The longest accepted side is still taken.
    TChangeRig rig;
    rig.Pass(Container(32768, 2, 1, 1, {}));
    EXPECT_EQ(rig.Stage->Decoder().OversizedContainers(), 0u);
    EXPECT_EQ(rig.Sub->GetLastImg()->Width(), 32768);
}

// A container may name a large frame within those limits in a few bytes; the reference frame
// gives that memory back once the stream's containers are small again.
TEST(MZkReceiverChangedAreas, ALargeFrameSizeIsNotHeldOnceTheFramesAreSmallAgain) {
    TChangeRig rig;
    rig.Pass(Container(4096, 4096, 1, 1, {}));
    ASSERT_EQ(rig.Sub->GetLastImg()->Width(), 4096);
    rig.Pass(Container(kW, kH, 2, 1, {Full(clBlue)}));
    EXPECT_EQ(rig.At(0, 0), clBlue);
    EXPECT_LE(rig.Sub->GetLastImg()->PixelMemory(), size_t{2} * kW * kH * 4);
}

// A container that arrives in two pieces, cut at any byte from the twelfth on, is delivered
// once, after the second piece. (A remainder under 12 bytes starting a pass is dropped.)
TEST(MZkReceiverChangedAreas, ContainerSplitBetweenPassesIsDeliveredOnce) {
    const Bytes c = Container(kW, kH, 1, 1, {Full(clRed), Area(4, 4, clLime)});
    for (size_t cut = 12; cut < c.size(); ++cut) {
        SCOPED_TRACE(cut);
        TChangeRig rig;
        rig.Pass(Bytes(c.begin(), c.begin() + std::ptrdiff_t(cut)));
        EXPECT_EQ(rig.Delivered, 0);
        rig.Pass(Bytes(c.begin() + std::ptrdiff_t(cut), c.end()));
        ASSERT_EQ(rig.Delivered, 1);
        EXPECT_EQ(rig.At(5, 5), clLime);
        EXPECT_EQ(rig.At(0, 0), clRed);
    }
}

// ---------------------------------------------------------------------------------------------
// Per-sender state

TEST(MZkReceiverSenderState, NewSenderIdentitiesDoNotMakeTheStagesGrow) {
    // 1000 senders, each with its own identity and connection, send one frame each through
    // the running stages: each stage keeps a bounded number of sender items, and once they have
    // been silent for the time-out only the one still sending is kept.
    test::FakeClock clock;
    const Bytes image = CodedImage(8, 6, clLime);
    TMemoryStream rec;
    ZkWriteFrameRecord(rec, *ZkFrameCodingOfType(ZK_IMAGE_BMP), 100, 0, image.data(), uint32_t(image.size()));
    TZkInfo info;
    info.VideoInfo.Encoding = zketBMP;
    TZkCamReceiver receiver;
    receiver.SetVideoLatency(0);
    // A frame consumer, so that frames are decoded.
    receiver.SetOnGetImage([](TObject*, TZkMBitmap*, int32_t, const TGUID&, const TGUID&, uint16_t) {});
    std::atomic<int> delivered{0};
    TZkMultiGetData stage(&receiver);
    stage.Decoder().OnFPS = [&](TObject*) { delivered.fetch_add(1); };
    stage.Run();
    auto send = [&](uint32_t Sender) {
        TZkHeaderPack hp;
        hp.GUIDFrom.D1 = Sender;
        hp.GUIDFrom.D2 = 0x5EED;
        rec.SetPosition(0);
        stage.CopyFrom(int32_t(1 | ((Sender % 4000 + 10) << 8)), hp, rec, 0, info);
    };
    constexpr int kSenders = 1000;
    for (int i = 0; i < kSenders; ++i) {
        send(uint32_t(i + 1));
        // One frame at a time: every sender's frame is decoded and delivered.
        ASSERT_TRUE(PumpUntil([&] { return delivered.load() >= i + 1; }, 20000)) << i;
    }
    EXPECT_EQ(delivered.load(), kSenders) << "each frame decoded once";
    // The newest sender's item may wait for the stage's next pass to push the oldest out.
    EXPECT_TRUE(PumpUntil([&] { return stage.HeldItems() <= 2 * 256; }, 2000)) << stage.HeldItems();
    EXPECT_TRUE(PumpUntil([&] { return stage.Decoder().HeldItems() <= 2 * 256; }, 2000)) << stage.Decoder().HeldItems();
    clock.Advance(15001);
    send(kSenders + 1);
    ASSERT_TRUE(PumpUntil([&] { return delivered.load() >= kSenders + 1; }, 20000));
    // The get-data stage may not have pruned its working list after its last pass yet.
    ASSERT_TRUE(PumpUntil([&] { return stage.HeldItems() <= 2 && stage.Decoder().HeldItems() <= 2; }))
        << stage.HeldItems() << " " << stage.Decoder().HeldItems();
    stage.StopThread();
}

// ---------------------------------------------------------------------------------------------
// The reading path: a block cut at every byte, its header included, is decoded once.

TEST(MZkReceiverReadingPath, BlockCutAtEveryByteIsDecodedOnce) {
    // A whole BMP frame record in one video block, as a sender writes it on TCP.
    const Bytes image = CodedImage(8, 6, clLime);
    TMemoryStream rec;
    ZkWriteFrameRecord(rec, *ZkFrameCodingOfType(ZK_IMAGE_BMP), 100, 0, image.data(), uint32_t(image.size()));
    TZkInfo info;
    info.VideoInfo.Encoding = zketBMP;
    TGUID from{};
    from.D1 = 9;
    Bytes wire(400);
    wire.resize(size_t(
        FillHeader(wire.data(), 65000, 1, zktcNone, 0, rec.Size(), from, TGUID{}, TGUID{}, info, 0, true, zkpTCP)));
    wire.insert(wire.end(), rec.Memory(), rec.Memory() + rec.Size());

    TZkCamReceiver receiver;
    receiver.SetProtocol(zkpTCP);
    receiver.SetPort(test::FreeLoopbackPort(SOCK_STREAM));
    receiver.SetVideoLatency(0);
    std::mutex mutex;
    std::vector<std::pair<int, int>> frames;
    receiver.SetOnGetImage([&](TObject*, TZkMBitmap* Img, int32_t, const TGUID& From, const TGUID&, uint16_t) {
        std::lock_guard lock(mutex);
        frames.emplace_back(Img->Width(), From.D1 == 9 ? Img->Height() : -1);
    });
    receiver.SetActive(true);
    auto count = [&] {
        std::lock_guard lock(mutex);
        return frames.size();
    };
    {
        TZkReceiverThread reader(true);
        reader.CamReceiver = &receiver;
        auto read = [&](size_t From, size_t To) {
            TMemoryStream s;
            if (To > From) s.Write(wire.data() + From, int64_t(To - From));
            s.SetPosition(0);
            TZkHeaderPack hp;
            uint16_t kind = 0;
            int32_t status = 0;
            reader.DoRead(s, 5, hp, zkpTCP, kind, status);
        };
        for (size_t cut = 0; cut <= wire.size(); ++cut) {
            SCOPED_TRACE(cut);
            read(0, cut);
            if (cut < wire.size()) {
                EXPECT_EQ(count(), cut) << "handed on before its last byte";
            }
            read(cut, wire.size());
            ASSERT_TRUE(PumpUntil([&] { return count() >= cut + 1; }));
        }
        // A last whole block flushes anything handed on twice.
        read(0, wire.size());
        ASSERT_TRUE(PumpUntil([&] { return count() >= wire.size() + 2; }));
    }
    receiver.SetActive(false);
    std::lock_guard lock(mutex);
    EXPECT_EQ(frames.size(), wire.size() + 2);
    for (const auto& f : frames) EXPECT_EQ(f, std::make_pair(8, 6));
}

}  // namespace
}  // namespace orbusta

namespace orbusta {
namespace {

// One file chunk envelope as the decode stage buffers it: name length, name, file GUID,
// offset, total size, data length, data.
void PutEnvelope(TMemoryStream& S, int64_t Offset, int64_t Total, const std::string& Data) {
    const uint8_t n = 2;
    S.Write(&n, 1);
    const uint8_t name[2] = {'f', 0};
    S.Write(name, 2);
    uint8_t guid[16] = {1, 2, 3};
    S.Write(guid, 16);
    S.Write(&Offset, 8);
    S.Write(&Total, 8);
    const int64_t d = int64_t(Data.size());
    S.Write(&d, 8);
    S.Write(Data.data(), d);
}

TEST(MZkReceiverFileRecords, AnOffsetThatIsNegativeOrWouldOverflowEndsTheWalk) {
    struct Case {
        const char* Name;
        int64_t Offset;
        bool Delivered;
    };
    const Case cases[] = {
        {"from the start", 0, true},
        {"negative", -5, false},
        {"at the largest offset", INT64_MAX, false},
        {"a byte short of it", INT64_MAX - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TZkCamReceiver receiver;
        std::vector<int64_t> offsets;
        receiver.OnReceiveFileData = [&](TObject*, TZkSessionKey, const std::string&, int64_t Offs, int64_t, TStream*,
                                         TZkSocket, const TGUID&, const TGUID&, const TGUID&,
                                         uint16_t) { offsets.push_back(Offs); };
        TZkMultiDecode decode(&receiver);
        TZkDataItem item(16, TZkHeaderPack{});
        TZkFileDataItem sub(&item, 0);
        PutEnvelope(sub.Data, c.Offset, INT64_MAX, "ab");
        decode.DecodeFile(item, sub);
        EXPECT_EQ(offsets.size(), c.Delivered ? 1u : 0u);
    }
}

}  // namespace
}  // namespace orbusta
