// Motion detection in the receiver's draw stage: OnGetRegions sees the regions of the frames it
// delivers, with one detector per sending peer, the common or per-peer switch deciding whether
// detection runs, the reference kept up to date, settings reassigned while frames flow, and
// the detectors of ever new peers bounded.
#include "streaming/receiver/MZkMultiThreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkFuncImg.h"
#include "foundation/media/MZkTypesThreads.h"
#include "streaming/receiver/MZkReceiver.h"
#include "support/FakeClock.h"
#include "support/MainLoop.h"

namespace orbusta {
namespace {

using test::PumpUntil;

constexpr int32_t kW = 320, kH = 240;
const TRect kBlock = Rect(80, 60, 160, 120);

TZkMBitmap Plain() {
    TZkMBitmap f(kW, kH);
    f.FillRect(f.ClientRect(), static_cast<TColor>(0x505050));
    return f;
}

TZkMBitmap WithBlock() {
    TZkMBitmap f = Plain();
    f.FillRect(kBlock, static_cast<TColor>(0xE0E0E0));
    return f;
}

TZkHeaderPack From(const TGUID& Peer) {
    TZkHeaderPack hp;
    hp.GUIDFrom = Peer;
    return hp;
}

const TGUID kPeerA = StringToGUIDA("{0A0A0A0A-1111-2222-3333-444444444444}");
const TGUID kPeerB = StringToGUIDA("{0B0B0B0B-1111-2222-3333-444444444444}");

struct TRegionCall {
    TGUID From;
    uint16_t VideoIndex;
    std::vector<TRect> Regions;
    TZkMotionDetector* Detector;
};

// A receiver whose draw stage runs on its own, fed frame by frame (without latency only the
// newest frame of a stream waits, so each frame is delivered before the next is drawn).
struct TDrawRig {
    TZkCamReceiver Receiver;
    std::unique_ptr<TZkMultiDrawImage> Paint;
    std::mutex Lock;
    std::vector<TRegionCall> Calls;
    size_t Delivered = 0;

    TDrawRig() {
        Receiver.OnGetRegions = [this](TObject* Sender, TZkMBitmap* Img, uint16_t VideoIndex, const TGUID& From,
                                       TZkMotionDetector* Det) {
            EXPECT_EQ(Sender, &Receiver);
            EXPECT_EQ(Img->Width(), kW);
            TRegionCall call{From, VideoIndex, {}, Det};
            for (int32_t i = 0; i < Det->RegionCount(); ++i)
                if (Det->IsRectValid(i)) call.Regions.push_back(Det->GetRect(i));
            std::lock_guard guard(Lock);
            Calls.push_back(call);
        };
        Paint = std::make_unique<TZkMultiDrawImage>(&Receiver);
        Paint->SetVideoLatency(0);
        Paint->SetOnGetImage([this](TObject*, TZkMBitmap*, int32_t, const TGUID&, const TGUID&, uint16_t) {
            std::lock_guard guard(Lock);
            ++Delivered;
        });
        Paint->Run();
    }
    ~TDrawRig() { Paint.reset(); }

    TZkMultiMotionDetectorProperties& Props() { return *Receiver.MotionDetectorProperties(); }

    // Draws one frame and waits until it was delivered.
    bool Feed(const TGUID& Peer, const TZkMBitmap& Frame, uint16_t VideoIndex = 0) {
        size_t before = 0;
        {
            std::lock_guard guard(Lock);
            before = Delivered;
        }
        Paint->Draw(From(Peer), Frame, 0, 0, 0, VideoIndex);
        return PumpUntil(
            [&] {
                std::lock_guard guard(Lock);
                return Delivered > before;
            },
            10000);
    }
    std::vector<TRegionCall> CallsOf(const TGUID& Peer) {
        std::lock_guard guard(Lock);
        std::vector<TRegionCall> out;
        for (const TRegionCall& c : Calls)
            if (c.From == Peer) out.push_back(c);
        return out;
    }
};

TEST(ReceiverMotion, EachPeerHasItsOwnDetector) {
    TDrawRig rig;
    rig.Props().SetSearchRegion(true);
    const TZkMBitmap plain = Plain(), block = WithBlock();
    // A: plain, block, block, block; B in between: plain, plain, plain.
    ASSERT_TRUE(rig.Feed(kPeerA, plain, 2));
    ASSERT_TRUE(rig.Feed(kPeerB, plain, 1));
    ASSERT_TRUE(rig.Feed(kPeerA, block, 2));
    ASSERT_TRUE(rig.Feed(kPeerB, plain, 1));
    ASSERT_TRUE(rig.Feed(kPeerA, block, 2));
    ASSERT_TRUE(rig.Feed(kPeerB, plain, 1));
    ASSERT_TRUE(rig.Feed(kPeerA, block, 2));

    const auto a = rig.CallsOf(kPeerA);
    ASSERT_EQ(a.size(), 4u);
    ASSERT_EQ(a[0].Regions.size(), 1u) << "the first frame meets an empty reference";
    EXPECT_EQ(a[1].Regions.size(), 1u);
    EXPECT_EQ(a[2].Regions, std::vector<TRect>{kBlock}) << "reported once more";
    EXPECT_TRUE(a[3].Regions.empty());
    EXPECT_EQ(a[0].VideoIndex, 2);
    const auto b = rig.CallsOf(kPeerB);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_TRUE(b[2].Regions.empty()) << "peer B saw no change: A's block is not B's";
    EXPECT_EQ(b[0].VideoIndex, 1);
    EXPECT_EQ(a[0].Detector, rig.Props().GetMotionDetector(kPeerA));
    EXPECT_EQ(b[0].Detector, rig.Props().GetMotionDetector(kPeerB));
    EXPECT_NE(a[0].Detector, b[0].Detector);
}

TEST(ReceiverMotion, DetectionRunsOnlyWhenSwitchedOnForThePeer) {
    TDrawRig rig;
    const TZkMBitmap plain = Plain();
    // Off by default: frames are delivered, no regions.
    ASSERT_TRUE(rig.Feed(kPeerA, plain));
    EXPECT_TRUE(rig.CallsOf(kPeerA).empty());

    // Per-peer settings: only A's item switches detection on.
    rig.Props().SetUseGlobalParams(false);
    TZkDetectionRegionItem* item = rig.Props().Items()->Add();
    item->SetGUIDFrom(GUIDToStringA(kPeerA));
    item->SetSearchRegion(true);
    item->SetTestMode(zkstmRectangles);
    ASSERT_TRUE(rig.Feed(kPeerA, plain));
    ASSERT_TRUE(rig.Feed(kPeerB, plain));
    EXPECT_EQ(rig.CallsOf(kPeerA).size(), 1u);
    EXPECT_TRUE(rig.CallsOf(kPeerB).empty());
    EXPECT_FALSE(item->NeedResizeArea()) << "handed to the peer's detector";
    EXPECT_FALSE(rig.Props().NeedResizeArea.load()) << "cleared after a delivered frame";

    // In the item's test mode the whole frame becomes the reference.
    const TZkMBitmap block = WithBlock();
    ASSERT_TRUE(rig.Feed(kPeerA, block));
    TZkMotionDetector* det = rig.Props().GetMotionDetector(kPeerA);
    ASSERT_EQ(det->oImg.Width(), kW);
    EXPECT_EQ(det->oImg.ScanLine(0)[0], 0x50);
    EXPECT_EQ(det->oImg.ScanLine(kBlock.Top)[kBlock.Left * 4], 0xE0);
}

TEST(ReceiverMotion, NoHandlerNoDetection) {
    TDrawRig rig;
    rig.Receiver.OnGetRegions = nullptr;
    rig.Props().SetSearchRegion(true);
    TZkMotionDetector* det = rig.Props().GetMotionDetector(kPeerA);
    ASSERT_TRUE(rig.Feed(kPeerA, WithBlock()));
    EXPECT_TRUE(det->oImg.IsEmpty());
}

TEST(ReceiverMotion, SettingsReassignedWhileFramesFlow) {
    // The main thread replaces the settings while the draw thread detects; a detector in use
    // stays alive, and the new settings take effect.
    TDrawRig rig;
    rig.Props().SetSearchRegion(true);
    TZkMultiMotionDetectorProperties other(nullptr);
    other.SetSearchRegion(true);
    other.SetChangedAreaProcessingMode(zkcapmOriginalSize);
    const TZkMBitmap plain = Plain(), block = WithBlock();
    for (int i = 0; i < 40; ++i) {
        rig.Paint->Draw(From(kPeerA), i % 2 ? block : plain, 0, 0, 0, 0);
        rig.Props().Assign(&other);
        other.SetPixelColorThreshold(8 + i % 3);
    }
    ASSERT_TRUE(rig.Feed(kPeerA, plain));
    EXPECT_EQ(rig.Props().GetMotionDetector(kPeerA)->ChangedAreaProcessingMode(), zkcapmOriginalSize);
    EXPECT_FALSE(rig.CallsOf(kPeerA).empty());
}

TEST(ReceiverMotion, NewPeerIdentitiesDoNotMakeTheDetectorsGrow) {
    // 1000 peers, each with its own identity, send one frame each with detection on. Each
    // detector holds a reference frame, so the list is bounded, and the detectors of peers
    // silent for the time-out go; the one the application asked for and the one it shares
    // stay theirs (ASan would see a freed one read here).
    test::FakeClock clock;
    TDrawRig rig;
    rig.Props().SetSearchRegion(true);
    const TZkMBitmap plain = Plain(), block = WithBlock();
    TZkMotionDetector* asked = rig.Props().GetMotionDetector(kPeerA);
    std::shared_ptr<TZkMotionDetector> shared = rig.Props().ShareMotionDetector(GUIDToStringA(kPeerB));
    ASSERT_TRUE(rig.Feed(kPeerA, plain));
    ASSERT_TRUE(rig.Feed(kPeerB, plain));
    constexpr uint32_t kPeers = 1000;
    size_t most = 0;
    for (uint32_t i = 0; i < kPeers; ++i) {
        TGUID peer{};
        peer.D1 = i + 1;
        peer.D2 = 0xD7;
        ASSERT_TRUE(rig.Feed(peer, i % 2 ? block : plain)) << i;
        most = std::max(most, rig.Props().DetectorCount());
        if (i % 100 == 99) clock.Advance(1000);
    }
    EXPECT_LE(most, ZK_MAX_PEER_DETECTORS);
    EXPECT_EQ(rig.CallsOf(kPeerA).size(), 1u);
    ASSERT_EQ(rig.Props().GetMotionDetector(kPeerA), asked);
    EXPECT_EQ(rig.Props().ShareMotionDetector(GUIDToStringA(kPeerB)), shared);
    EXPECT_EQ(asked->oImg.Width(), kW) << "A's reference is still its first frame";
    EXPECT_EQ(shared->oImg.Width(), kW);

    // Every other peer falls silent: a new one finds only the two held detectors beside its own.
    clock.Advance(ZK_PEER_DETECTOR_IDLE_MS + 1);
    TGUID late{};
    late.D1 = kPeers + 1;
    ASSERT_TRUE(rig.Feed(late, plain));
    EXPECT_EQ(rig.Props().DetectorCount(), 3u);
    // A peer that keeps sending keeps its detector.
    clock.Advance(ZK_PEER_DETECTOR_IDLE_MS / 2);
    ASSERT_TRUE(rig.Feed(late, block));
    const auto calls = rig.CallsOf(late);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].Detector, calls[1].Detector);
    // Its time-out counts from its last frame: another new peer does not push it out.
    clock.Advance(ZK_PEER_DETECTOR_IDLE_MS / 2 + 1);
    TGUID later{};
    later.D1 = kPeers + 2;
    ASSERT_TRUE(rig.Feed(later, plain));
    EXPECT_EQ(rig.Props().DetectorCount(), 4u);
}

}  // namespace
}  // namespace orbusta
