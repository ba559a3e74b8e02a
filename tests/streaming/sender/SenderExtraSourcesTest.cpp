// The sender's extra media sources: two cameras, the main one and an item's, reach a receiver
// over loopback TCP as video indexes 0 and 1 with their own pictures; and the collection's
// rules: media indexes, a source named twice registered once, freeing a source, default
// names, the per-item filters.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "camera/MZkCamera.h"
#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "foundation/media/MZkMediaSource.h"
#include "platform/vcl/Colors.h"
#include "streaming/receiver/MZkReceiver.h"
#include "streaming/sender/MZkMediaSources.h"
#include "streaming/sender/MZkSender.h"
#include "support/DrainSink.h"
#include "support/LoopbackSockets.h"
#include "support/MainLoop.h"
#include "support/SenderTestSupport.h"

namespace orbusta {
namespace {

using test::PumpUntil;

using TSource = test::TTestVideoSource;

class TSound : public TZkAudioSource {};

// An application-fed camera whose frames are one colour.
std::unique_ptr<TZkCamera> ColourCamera(TColor Colour) {
    auto camera = std::make_unique<TZkCamera>();
    camera->SetVideoResolution(zk160_120);
    camera->SetFramePerSec(20);
    camera->OnNewImage = [Colour](TObject*, TZkMBitmap* Img) {
        Img->FillRect(Rect(0, 0, Img->Width(), Img->Height()), Colour);
    };
    camera->SetDeviceType(zkdtUserData);
    return camera;
}

TEST(SenderExtraSources, TwoCamerasArriveAsVideoIndexesZeroAndOne) {
    const uint16_t port = test::FreeLoopbackPort(SOCK_STREAM);
    TZkCamReceiver receiver;
    receiver.SetProtocol(zkpTCP);
    receiver.SetPort(port);
    receiver.SetVideoLatency(0);
    std::mutex lock;
    std::map<uint16_t, uint32_t> seen;  // video index -> centre pixel of its last frame
    std::atomic<int> frames{0};
    receiver.SetOnGetImage([&](TObject*, TZkMBitmap* Img, int32_t, const TGUID&, const TGUID&, uint16_t Index) {
        std::lock_guard<std::mutex> l(lock);
        seen[Index] = Img->Data()[size_t(Img->Height() / 2) * size_t(Img->Width()) + size_t(Img->Width() / 2)];
        ++frames;
    });
    receiver.SetActive(true);
    ASSERT_TRUE(PumpUntil([&] {
        const int probe = test::ConnectLoopback(port);
        if (probe >= 0) ::close(probe);
        return probe >= 0;
    })) << "the receiver never listened";

    auto red = ColourCamera(clRed);
    auto blue = ColourCamera(clBlue);
    auto sender = std::make_unique<TZkCamSender>();
    sender->SetReceiverHost("127.0.0.1");
    sender->SetReceiverPort(port);
    sender->SetProtocol(zkpTCP);
    sender->SetEncoding(zketBMP);
    sender->SetVideoSource(red.get());
    sender->ExtraMediaSources().Add()->SetVideoSource(blue.get());
    EXPECT_EQ(sender->FindVideoIndex(red.get()), 0);
    EXPECT_EQ(sender->FindVideoIndex(blue.get()), 1);
    sender->SetActive(true);
    red->PlayVideoStream();
    blue->PlayVideoStream();
    const bool both = PumpUntil(
        [&] {
            std::lock_guard<std::mutex> l(lock);
            return seen.count(0) == 1 && seen.count(1) == 1 && frames.load() >= 10;
        },
        20000);
    red->Abort();
    blue->Abort();
    sender->SetActive(false);
    sender.reset();
    receiver.SetActive(false);
    ASSERT_TRUE(both) << "frames: " << frames.load();
    std::lock_guard<std::mutex> l(lock);
    EXPECT_EQ(seen.size(), 2u);
    // Pixels are blue, green, red, alpha in memory.
    EXPECT_EQ(seen[0] & 0xFFFFFFu, 0xFF0000u) << std::hex << seen[0] << " is not red";
    EXPECT_EQ(seen[1] & 0xFFFFFFu, 0x0000FFu) << std::hex << seen[1] << " is not blue";
}

TEST(SenderExtraSources, MediaIndexesAndRegistrations) {
    TZkCamSender sender;
    TSource a, b, c;
    TZkMediaSourceCollection& items = sender.ExtraMediaSources();
    TZkMediaSourceItem* first = items.Add();
    TZkMediaSourceItem* second = items.Add();
    EXPECT_EQ(first->Name(), "MediaSource1");
    EXPECT_EQ(second->Name(), "MediaSource2");
    EXPECT_EQ(first->GetDisplayName(), "MediaSource1");
    // A camera listed in two items: the first item's index, registered once.
    first->SetVideoSource(&a);
    second->SetVideoSource(&a);
    EXPECT_EQ(sender.FindVideoIndex(&a), 1);
    EXPECT_EQ(a.CamSenders().size(), 1u);
    // Also the main source: index 0, still registered once.
    sender.SetVideoSource(&a);
    EXPECT_EQ(sender.FindVideoIndex(&a), 0);
    EXPECT_EQ(a.CamSenders().size(), 1u);
    second->SetVideoSource(&b);
    EXPECT_EQ(sender.FindVideoIndex(&b), 2);
    EXPECT_EQ(sender.FindVideoIndex(&c), 0) << "unknown";
    EXPECT_EQ(items.FindVideoIndex(&b), 1);
    EXPECT_EQ(items.FindVideoIndex(&c), -1);
    // Leaving one place keeps the registration while another names the source.
    sender.SetVideoSource(nullptr);
    EXPECT_EQ(a.CamSenders().size(), 1u);
    first->SetVideoSource(nullptr);
    EXPECT_TRUE(a.CamSenders().empty());
    // Deleting an item unregisters; a later item may repeat a name.
    items.Delete(0);
    EXPECT_TRUE(b.CamSenders().empty() == false);
    EXPECT_EQ(sender.FindVideoIndex(&b), 1);
    EXPECT_EQ(items.Add()->Name(), "MediaSource2");
    items.Clear();
    EXPECT_TRUE(b.CamSenders().empty());
}

TEST(SenderExtraSources, AFreedSourceLeavesItsItem) {
    TZkCamSender sender;
    TZkMediaSourceItem* item = sender.ExtraMediaSources().Add();
    {
        auto source = std::make_unique<TSource>();
        TSound sound;
        item->SetVideoSource(source.get());
        item->SetAudioSource(&sound);
        EXPECT_EQ(sender.FindAudioIndex(&sound), 1);
        source.reset();
        EXPECT_EQ(item->VideoSource(), nullptr);
        EXPECT_EQ(item->AudioSource(), &sound);
    }
    EXPECT_EQ(item->AudioSource(), nullptr);
}

TEST(SenderExtraSources, AssignCopiesItemsAndRegistersThroughTheSetters) {
    TZkCamSender sender;
    TSource a;
    TZkMediaSourceCollection loose(nullptr);
    TZkMediaSourceItem* li = loose.Add();
    li->SetName("Door");
    li->SetVideoSource(&a);
    li->SetSourceGUID("{11111111-2222-3333-4444-555555555555}");
    li->SetSourceVideoIndex(1);
    EXPECT_TRUE(a.CamSenders().empty()) << "a collection without a sender registers nothing";
    sender.SetExtraMediaSources(&loose);
    sender.SetExtraMediaSources(nullptr);
    ASSERT_EQ(sender.ExtraMediaSources().Count(), 1);
    const TZkMediaSourceItem* copy = sender.ExtraMediaSources().Items(0);
    EXPECT_EQ(copy->Name(), "Door");
    EXPECT_EQ(copy->SourceVideoIndex(), 1);
    EXPECT_EQ(a.CamSenders().size(), 1u);
    EXPECT_EQ(sender.FindVideoIndex(&a), 1);
}

// An item's filters pass only the data of its source GUID and video index.
TEST(SenderExtraSources, ItemFiltersChooseWhatIsSent) {
    test::TDrainSink sink;
    auto sender = test::MakeLoopbackSender(zkpTCP, sink.Port);
    sender->SetEncoding(zketBMP);
    TSource relay;
    TZkMediaSourceItem* item = sender->ExtraMediaSources().Add();
    item->SetVideoSource(&relay);
    item->SetSourceVideoIndex(1);
    const TGUID wanted = CreateGUID();
    item->SetSourceGUID(GUIDToStringA(wanted));
    sender->SetActive(true);
    TZkImageWrapper image;
    image.GetBitmap()->SetSize(16, 16);
    const auto sentRecords = [&] { return test::CountInDump(*sender, "BME"); };
    sender->SenderGetImage(&relay, &image, wanted, 0);        // wrong index
    sender->SenderGetImage(&relay, &image, CreateGUID(), 1);  // wrong GUID
    sender->SenderGetImage(&relay, &image, wanted, 1);        // passes, index 1
    ASSERT_TRUE(PumpUntil([&] { return sentRecords() >= 1; }));
    PumpUntil([] { return false; }, 200);
    EXPECT_EQ(sentRecords(), 1);
    const std::vector<uint8_t> dump = sender->DumpBytes();
    const std::string text(dump.begin(), dump.end());
    // The block header carries media index 1 after the flags and the From GUID.
    const size_t at = text.find("mdBD");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(uint8_t(text[at + 4 + 2 + 16]), 1);
    sender->SetActive(false);
}

}  // namespace
}  // namespace orbusta
