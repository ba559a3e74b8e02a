// The delivery end of the pipelines: one frame reaches viewers (not those showing full
// screen), senders (the wrapper given, or a copy of their own) and recorders, in that order,
// outside the registry locks so that a consumer may leave from its intake; and the snapshot of
// the newest frame is kept by reference and copied only when asked.
#include "foundation/media/MZkFrameDelivery.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "foundation/media/MZkMediaConsumers.h"
#include "platform/rtl/Classes.h"

namespace orbusta {
namespace {

std::vector<std::string> Journal;

class View final : public TComponent, public IZkCamViewer {
public:
    View(std::string Name, bool FullScreen = false) : Name(std::move(Name)), Full(FullScreen) {}
    void ViewerGetImageBMP(TObject* Sender, TZkMBitmap* Frame, const TGUID&, uint16_t Index, bool IsCamera) override {
        Journal.push_back(Name + ":" + std::to_string(Frame->Width()) + ":" + std::to_string(Index) +
                          (IsCamera ? ":camera" : ":remote"));
        Senders.push_back(Sender);
        if (Leave) Leave();
    }
    void ViewerBeginVideoStream(TObject*) override {}
    void ViewerDoneVideoStream(TObject*, int32_t) override {}
    void ClearLastFrame(bool) override {}
    bool ViewerFullScreen() const override { return Full; }
    std::string Name;
    bool Full;
    std::function<void()> Leave;
    std::vector<TObject*> Senders;
};

class Sender final : public TComponent, public IZkSenderIntake {
public:
    void SenderGetImage(TObject*, TZkImageWrapper* Image, const TGUID&, uint16_t) override {
        Journal.push_back("sender");
        Got.push_back(Image);
        Widths.push_back(Image->GetBitmap()->Width());
    }
    void SenderGetAudio(TObject*, TMemoryStream*, int32_t, const TGUID&, uint16_t, int64_t, uint32_t, int32_t,
                        TZkBitsPerSample, int32_t) override {}
    void SenderBeginVideoStream(TObject*) override {}
    void SenderDoneVideoStream(TObject*, int32_t) override {}
    int64_t GetTickCountSinceStart() override { return 0; }
    std::vector<TZkImageWrapper*> Got;
    std::vector<int32_t> Widths;
};

class Recorder final : public TComponent, public IZkRecorderIntake {
public:
    void RecorderGetImage(TObject*, TZkMBitmap* Frame, const TGUID&, uint16_t) override {
        Journal.push_back("recorder");
        Frames.push_back(Frame);
    }
    void RecorderGetAudio(TObject*, TMemoryStream*, int32_t, const TGUID&, uint16_t, int64_t, uint32_t, int32_t,
                          TZkBitsPerSample, int32_t) override {}
    std::vector<TZkMBitmap*> Frames;
};

TEST(MZkFrameDelivery, EveryKindOfConsumerGetsTheFrameInOrder) {
    Journal.clear();
    TComponent source;
    TZkConsumerRegistry views, senders, recorders;
    View shown("shown"), full("full", true), leaving("leaving");
    Sender sender;
    Recorder recorder;
    views.Add(&leaving);
    views.Add(&full);
    views.Add(&shown);
    senders.Add(&sender);
    recorders.Add(&recorder);
    leaving.Leave = [&] { EXPECT_TRUE(views.Remove(&leaving)); };
    TZkFrameDelivery delivery(&source, views, senders, recorders);
    EXPECT_TRUE(delivery.HasConsumers());

    TZkMBitmap frame;
    frame.SetSize(16, 8);
    delivery.Deliver(frame, nullptr, TGUID{}, 2, true);
    TZkImageWrapper smoothed;
    smoothed.GetBitmap()->SetSize(4, 4);
    delivery.Deliver(frame, &smoothed, TGUID{}, 0, false);

    EXPECT_EQ(Journal, (std::vector<std::string>{"leaving:16:2:camera", "shown:16:2:camera", "sender", "recorder",
                                                 "shown:16:0:remote", "sender", "recorder"}));
    EXPECT_EQ(shown.Senders, (std::vector<TObject*>{&source, &source}));
    ASSERT_EQ(sender.Got.size(), 2u);
    EXPECT_NE(sender.Got[0], &smoothed) << "without a wrapper a sender gets a copy";
    EXPECT_EQ(sender.Widths[0], 16);
    EXPECT_EQ(sender.Got[1], &smoothed);
    EXPECT_EQ(recorder.Frames, (std::vector<TZkMBitmap*>{&frame, &frame}));

    views.Clear();
    senders.Clear();
    recorders.Clear();
    EXPECT_FALSE(delivery.HasConsumers());
}

std::shared_ptr<TZkMBitmap> Filled(TZkFramePool& Pool, int32_t Width, uint8_t Value) {
    std::shared_ptr<TZkMBitmap> frame = Pool.Take();
    frame->SetSize(Width, 2);
    for (int32_t y = 0; y < 2; ++y) std::fill_n(frame->ScanLine(y), size_t(Width) * 4, Value);
    return frame;
}

TEST(MZkFrameSnapshot, TheNewestFrameIsKeptByReferenceAndCopiedWhenAsked) {
    TZkFramePool pool(3);
    TZkFrameSnapshot snapshot(pool);
    TZkMBitmap copy;
    double time = -1;
    EXPECT_FALSE(snapshot.CopyTo(copy, time));
    EXPECT_EQ(time, -1);

    // Queued and kept as it is: the snapshot reads the frame itself.
    std::shared_ptr<TZkMBitmap> first = Filled(pool, 4, 7);
    snapshot.Queued(first, 1.5);
    snapshot.Keep(first, true);
    first->ScanLine(0)[0] = 9;
    ASSERT_TRUE(snapshot.CopyTo(copy, time));
    EXPECT_EQ(time, 1.5);
    EXPECT_EQ(copy.ScanLine(0)[0], 9) << "kept by reference, not copied";

    // A newer frame: the kept one goes back to the pool once nobody else holds it.
    TZkMBitmap* firstFrame = first.get();
    first.reset();
    std::shared_ptr<TZkMBitmap> second = Filled(pool, 6, 3);
    snapshot.Queued(second, 2.5);
    EXPECT_EQ(pool.Count(), 1u);
    EXPECT_EQ(pool.Take().get(), firstFrame);
    // Not yet delivered: the queued frame is the snapshot.
    ASSERT_TRUE(snapshot.CopyTo(copy, time));
    EXPECT_EQ(copy.Width(), 6);
    EXPECT_EQ(time, 2.5);

    // Kept as a copy (a frame event may draw on the frame): later drawing does not show.
    snapshot.Keep(second, false);
    second->ScanLine(0)[0] = 200;
    ASSERT_TRUE(snapshot.CopyTo(copy, time));
    EXPECT_EQ(copy.ScanLine(0)[0], 3);

    // A stale frame (not the newest) is not kept; a frame delivered at once is copied.
    std::shared_ptr<TZkMBitmap> third = Filled(pool, 8, 5);
    snapshot.Keep(third, true);
    ASSERT_TRUE(snapshot.CopyTo(copy, time));
    EXPECT_EQ(copy.Width(), 6);
    snapshot.Delivered(*third, 4.0);
    third->ScanLine(0)[0] = 1;
    ASSERT_TRUE(snapshot.CopyTo(copy, time));
    EXPECT_EQ(copy.Width(), 8);
    EXPECT_EQ(copy.ScanLine(0)[0], 5);
    EXPECT_EQ(time, 4.0);
}

}  // namespace
}  // namespace orbusta
