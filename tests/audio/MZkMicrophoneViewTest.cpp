// The level meter: the levels of sox-made tones played by the microphone's WAV source against
// the peak sox measures, the bar each style paints for them (counted in pixels), the blanking
// of a receiver that went quiet, the suppliers excluding each other, owner-draw, the frame a
// multi-viewer takes, and a view freed while a source hands it levels from another thread.
#include "audio/MZkMicrophoneView.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/MZkAudioOutput.h"
#include "audio/MZkMicrophone.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/media/MZkMediaSource.h"
#include "platform/rtl/Clock.h"
#include "platform/vcl/PngImage.h"
#include "streaming/receiver/MZkReceiver.h"
#include "support/CommandOutput.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"

namespace orbusta {
namespace {

using test::CommandOutput;
using test::PumpUntil;

// A source whose levels the test hands in.
class TLevelSource : public TZkAudioSource {
public:
    using TZkAudioSource::TZkAudioSource;
};

class TNullOutput : public TCustomZkAudioOutput {
public:
    using TCustomZkAudioOutput::TCustomZkAudioOutput;
    bool GetAudioDeviceId(int32_t& Id) override {
        Id = 0;
        return true;
    }
};

// The number after "Key:" in sox's stat report; NaN when the report has no such line.
double StatValue(const std::string& Report, const std::string& Key) {
    const size_t at = Report.find(Key + ":");
    if (at == std::string::npos) return std::nan("");
    return std::strtod(Report.c_str() + at + Key.size() + 1, nullptr);
}

// The peak sox reports for a file, on the 16-bit scale: the larger of the maximum and the
// negated minimum amplitude, times 32768.
int32_t SoxPeak(const std::string& Path) {
    const std::string report = CommandOutput("sox '" + Path + "' -n stat 2>&1");
    const double maxAmp = StatValue(report, "Maximum amplitude");
    const double minAmp = StatValue(report, "Minimum amplitude");
    EXPECT_FALSE(std::isnan(maxAmp) || std::isnan(minAmp)) << "sox stat gave no amplitudes:\n" << report;
    return static_cast<int32_t>(std::max(std::lround(maxAmp * 32768), std::lround(-minAmp * 32768)));
}

class MicrophoneView : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(CommandOutput("command -v sox"), "") << "sox is not installed (scripts/setup.sh installs it)";
        host = std::make_unique<TWinControl>();
        host->SetBounds(0, 0, 300, 300);
        host->HandleNeeded();
        view = new TZkMicrophoneView(host.get());
        view->SetParent(host.get());
    }
    void TearDown() override { host.reset(); }

    // Paints the view now and answers its pixel at (X, Y).
    void Paint() {
        view->Invalidate();
        view->Update();
    }
    TColor Pixel(int32_t X, int32_t Y) const { return view->Surface().GetPixelColor(X, Y); }
    bool IsBackground(int32_t X, int32_t Y) const { return Pixel(X, Y) == ColorToRGB(clWindow); }

    // The painted bar's length in pixels, read back from the surface: the distance from the
    // meter's start (bottom or left edge) to the far end of the last cross-section (row or
    // column) that holds any bar pixel, gaps of the histogram included.
    int32_t PaintedLength() const {
        const bool vertical = view->Orientation() == zkmpoVertical;
        const int32_t size = vertical ? view->Height() : view->Width();
        const int32_t across = vertical ? view->Width() : view->Height();
        int32_t last = 0;
        for (int32_t p = 0; p < size; ++p)
            for (int32_t q = 0; q < across; ++q)
                if (vertical ? !IsBackground(q, view->Height() - 1 - p) : !IsBackground(p, q)) last = p + 1;
        return last;
    }

    test::TTempFolder folder{"orbusta-meter-"};
    std::unique_ptr<TWinControl> host;
    TZkMicrophoneView* view = nullptr;  // owned by host
};

// The extent each style paints for a bar of L pixels on a meter of Size pixels: the simple bar
// and the gradient wedge exactly L; histogram blocks are 5 of every 7 pixels, ceil(L / 7) of
// them, vertical ones starting 2 pixels above the bottom edge and horizontal ones at the left.
int32_t ExpectedPainted(TZkMicrophoneStyle Style, TZkMicrophoneOrientation Orientation, int32_t L, int32_t Size) {
    if (Style != zkmpsHistogram || L == 0) return L;
    const int32_t blocks = (L + 6) / 7;
    return std::min(Orientation == zkmpoVertical ? 7 * blocks : 7 * blocks - 2, Size);
}

TEST_F(MicrophoneView, TonesGiveTheirPeakLevelAndTheBarThatLengthInEveryStyle) {
    struct Tone {
        const char* Name;
        const char* Effect;
    };
    const Tone tones[] = {
        {"0 dBFS", "synth 2 sine 440 gain -n 0"},     {"-6 dBFS", "synth 2 sine 440 gain -n -6"},
        {"-12 dBFS", "synth 2 sine 440 gain -n -12"}, {"-20 dBFS", "synth 2 sine 440 gain -n -20"},
        {"-40 dBFS", "synth 2 sine 440 gain -n -40"}, {"silence", "trim 0 2"},
    };
    const TZkMicrophoneStyle styles[] = {zkmpsSimple, zkmpsHistogram, zkmpsGradient};
    for (const Tone& tone : tones) {
        SCOPED_TRACE(tone.Name);
        const std::string path = folder.Path() + "/tone.wav";
        CommandOutput(std::string("sox -V1 -n -r 8000 -b 16 -c 1 '") + path + "' " + tone.Effect);
        const int32_t expectedLevel = 128 + (SoxPeak(path) >> 8);
        RecordProperty(std::string("level ") + tone.Name, expectedLevel);

        TZkMicrophone mic;
        mic.SetSourceType(zksstWav);
        mic.SetWavFileName(path);
        view->SetLevel(0);
        view->SetAudioSource(&mic);
        mic.SetActive(true);
        ASSERT_TRUE(PumpUntil([&] { return view->Level() != 0; })) << "no level from the WAV source";
        EXPECT_EQ(view->Level(), expectedLevel);
        mic.SetActive(false);
        view->SetAudioSource(nullptr);
        view->SetLevel(expectedLevel);

        for (TZkMicrophoneOrientation orientation : {zkmpoVertical, zkmpoHorizontal}) {
            view->SetOrientation(orientation);
            view->SetBounds(0, 0, orientation == zkmpoVertical ? 10 : 200, orientation == zkmpoVertical ? 200 : 10);
            const int32_t size = 200;
            const int32_t L = (expectedLevel - 128) * size >> 7;
            EXPECT_EQ(view->LevelPix(), L);
            for (TZkMicrophoneStyle style : styles) {
                SCOPED_TRACE(testing::Message() << "style " << int(style) << " orientation " << int(orientation));
                view->SetStyle(style);
                Paint();
                EXPECT_EQ(PaintedLength(), ExpectedPainted(style, orientation, L, size));
            }
        }
    }
}

TEST_F(MicrophoneView, BarShapesAndColoursOfEachStyle) {
    // A 10 x 200 vertical meter at half scale: a 100-pixel bar.
    view->SetLevel(192);
    ASSERT_EQ(view->LevelPix(), 100);

    view->SetStyle(zkmpsSimple);
    Paint();
    EXPECT_EQ(Pixel(0, 199), clRed);
    EXPECT_EQ(Pixel(9, 100), clRed);
    EXPECT_TRUE(IsBackground(9, 99));

    // Histogram: 29 block positions, 15 drawn; block i at y = 200 - 7 (i + 1), 5 high, its
    // colour running from blue to red in steps of 255 div 29 = 8.
    view->SetStyle(zkmpsHistogram);
    Paint();
    int blocks = 0;
    for (int32_t i = 0; i < 29; ++i) {
        const int32_t y = 200 - 7 * (i + 1);
        if (y < 0 || IsBackground(0, y)) continue;
        ++blocks;
        const TColor c = Pixel(5, y + 4);
        EXPECT_EQ(c, TColor((8 * i) | 192 << 8 | (255 - 8 * i) << 16)) << "block " << i;
        EXPECT_TRUE(IsBackground(5, y + 5)) << "the gap above block " << i - 1;
    }
    EXPECT_EQ(blocks, 15);

    // Gradient: line p at y = 200 - p, red = round(p * 255 / 200), from x 0 to max(round(10 p / 200), 2).
    view->SetStyle(zkmpsGradient);
    Paint();
    EXPECT_EQ(Pixel(0, 100), TColor(128));  // p = 100: round(127.5) = 128 (halves to even)
    EXPECT_EQ(Pixel(4, 100), TColor(128));  // end x = 5, excluded
    EXPECT_TRUE(IsBackground(5, 100));
    EXPECT_EQ(Pixel(1, 199), TColor(1));  // p = 1: round(1.275) = 1, two pixels wide
    EXPECT_TRUE(IsBackground(2, 199));

    // Horizontal histogram: blocks 5 wide and H - 1 high from the left.
    view->SetOrientation(zkmpoHorizontal);
    view->SetBounds(0, 0, 200, 10);
    view->SetStyle(zkmpsHistogram);
    Paint();
    EXPECT_FALSE(IsBackground(0, 8));
    EXPECT_TRUE(IsBackground(0, 9));
    EXPECT_TRUE(IsBackground(5, 0));
    EXPECT_FALSE(IsBackground(7, 0));
}

TEST_F(MicrophoneView, SilenceNoDataAndFullScale) {
    struct Case {
        int32_t Level;
        int32_t Pix;
    };
    for (const Case& c : {Case{128, 0}, Case{0, 0}, Case{256, 200}, Case{1, 198}}) {
        SCOPED_TRACE(c.Level);
        view->SetLevel(c.Level);
        EXPECT_EQ(view->LevelPix(), c.Pix);
        for (TZkMicrophoneStyle style : {zkmpsSimple, zkmpsHistogram, zkmpsGradient}) {
            view->SetStyle(style);
            Paint();
            EXPECT_EQ(PaintedLength(), ExpectedPainted(style, zkmpoVertical, c.Pix, 200));
        }
    }
    // Level 256 fills the simple meter.
    view->SetLevel(256);
    view->SetStyle(zkmpsSimple);
    Paint();
    EXPECT_EQ(Pixel(0, 0), clRed);
}

TEST_F(MicrophoneView, TheBarFollowsTheCurrentSize) {
    view->SetStyle(zkmpsSimple);
    view->SetLevel(192);
    Paint();
    EXPECT_EQ(PaintedLength(), 100);
    view->SetBounds(0, 0, 10, 64);  // resized after the level came: half of the new height
    Paint();
    EXPECT_EQ(PaintedLength(), 32);
}

TEST_F(MicrophoneView, OwnerDrawAndOnPaint) {
    view->SetLevel(192);
    std::vector<int32_t> painted;
    view->OnPaint = [&](TObject* Sender, int32_t Level) {
        EXPECT_EQ(Sender, view);
        painted.push_back(Level);
    };
    // With the event assigned only the event draws, whatever the style: no bar.
    for (TZkMicrophoneStyle style : {zkmpsSimple, zkmpsHistogram, zkmpsGradient, zkmpsOwnerDraw}) {
        view->SetStyle(style);
        Paint();
        EXPECT_EQ(PaintedLength(), 0) << "style " << int(style);
    }
    ASSERT_FALSE(painted.empty());
    EXPECT_EQ(painted, std::vector<int32_t>(painted.size(), 192));

    // Owner-draw without the event: the view draws nothing, not even its background.
    view->OnPaint = nullptr;
    TZkMBitmap frame;  // a new frame is black
    view->DrawAudioViewerImg(frame);
    EXPECT_EQ(frame.GetBitmap()->GetPixelColor(0, 0), clBlack);
}

TEST_F(MicrophoneView, LevelsFromAThreadRepaintOnTheMainThread) {
    TLevelSource source;
    view->SetStyle(zkmpsSimple);
    view->SetAudioSource(&source);
    std::vector<std::thread::id> paints;
    view->OnRepainting = [&](TObject*) { paints.push_back(std::this_thread::get_id()); };
    std::thread([&] { source.SetLevel(192); }).join();
    ASSERT_TRUE(PumpUntil([&] { return !paints.empty() && PaintedLength() == 100; }));
    EXPECT_EQ(paints.front(), std::this_thread::get_id());

    // While locked nothing is posted or painted; unlocking with a redraw paints.
    paints.clear();
    view->LockUpdates();
    std::thread([&] { source.SetLevel(256); }).join();
    EXPECT_FALSE(PumpUntil([&] { return !paints.empty(); }, 200));
    view->UnlockUpdates(true);
    EXPECT_EQ(paints.size(), 1u);
    EXPECT_EQ(PaintedLength(), 200);
    view->SetAudioSource(nullptr);
}

TEST_F(MicrophoneView, AQuietReceiverBlanksTheMeterWithinOneAndAHalfSeconds) {
    TZkCamReceiver receiver;
    view->SetReceiverSource(&receiver);
    ASSERT_EQ(receiver.AudioViewers().size(), 1u);
    // The receiver's get-data thread hands in a level, then its sender goes quiet.
    std::thread([&] { view->GetViewerAudio(&receiver, 200); }).join();
    const int64_t last = MonotonicMs();
    ASSERT_TRUE(PumpUntil([&] { return view->Level() == 200; }));
    ASSERT_TRUE(PumpUntil([&] { return view->Level() == 0; }, 3000)) << "the meter never went blank";
    const int64_t blank = MonotonicMs() - last;
    EXPECT_GE(blank, 1000);
    // The timer looks every 500 ms; a loaded machine may run it a little late.
    EXPECT_LE(blank, 1500 + 250);
    view->SetReceiverSource(nullptr);
    EXPECT_TRUE(receiver.AudioViewers().empty());
}

TEST_F(MicrophoneView, EachSupplierClearsTheOtherTwo) {
    TLevelSource source;
    TNullOutput output;
    TZkCamReceiver receiver;
    auto registered = [&] {
        return std::vector<size_t>{source.AudioViewers().size(), output.AudioViewers().size(),
                                   receiver.AudioViewers().size()};
    };
    view->SetAudioSource(&source);
    EXPECT_EQ(registered(), (std::vector<size_t>{1, 0, 0}));
    view->SetAudioOutput(&output);
    EXPECT_EQ(view->AudioSource(), nullptr);
    EXPECT_EQ(registered(), (std::vector<size_t>{0, 1, 0}));
    view->SetReceiverSource(&receiver);
    EXPECT_EQ(view->AudioOutput(), nullptr);
    EXPECT_EQ(view->ReceiverSource(), &receiver);
    EXPECT_EQ(registered(), (std::vector<size_t>{0, 0, 1}));
    view->SetAudioSource(&source);
    EXPECT_EQ(view->ReceiverSource(), nullptr);
    EXPECT_EQ(registered(), (std::vector<size_t>{1, 0, 0}));
}

TEST_F(MicrophoneView, AFreedSupplierIsForgottenAndAFreedViewLeavesItsSupplier) {
    {
        auto source = std::make_unique<TLevelSource>();
        view->SetAudioSource(source.get());
        source.reset();
        EXPECT_EQ(view->AudioSource(), nullptr);
    }
    {
        auto output = std::make_unique<TNullOutput>();
        view->SetAudioOutput(output.get());
        output.reset();
        EXPECT_EQ(view->AudioOutput(), nullptr);
    }
    {
        auto receiver = std::make_unique<TZkCamReceiver>();
        view->SetReceiverSource(receiver.get());
        receiver.reset();
        EXPECT_EQ(view->ReceiverSource(), nullptr);
    }
    TLevelSource source;
    TNullOutput output;
    TZkCamReceiver receiver;
    for (int kind = 0; kind < 3; ++kind) {
        auto v = std::make_unique<TZkMicrophoneView>();
        if (kind == 0) v->SetAudioSource(&source);
        if (kind == 1) v->SetAudioOutput(&output);
        if (kind == 2) v->SetReceiverSource(&receiver);
        v.reset();
    }
    EXPECT_TRUE(source.AudioViewers().empty());
    EXPECT_TRUE(output.AudioViewers().empty());
    EXPECT_TRUE(receiver.AudioViewers().empty());
}

TEST_F(MicrophoneView, AViewFreedWhileASourceHandsItLevels) {
    TLevelSource source;
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (int i = 0; !stop.load() && i < 2000000; ++i) source.SetLevel(128 + i % 129);
    });
    for (int round = 0; round < 50; ++round) {
        auto v = std::make_unique<TZkMicrophoneView>();
        v->SetAudioSource(&source);
        PumpUntil([] { return false; }, 1);
        v.reset();
    }
    stop.store(true);
    feeder.join();
    EXPECT_TRUE(source.AudioViewers().empty());
}

TEST_F(MicrophoneView, TheFrameForAMultiViewer) {
    view->SetStyle(zkmpsSimple);
    view->SetLevel(192);
    view->SetIsMultiView(true);
    int repaints = 0;
    view->OnRepainting = [&](TObject*) { ++repaints; };
    const int64_t paintsBefore = view->PaintCount();
    view->RepaintControl();
    EXPECT_EQ(repaints, 1);
    EXPECT_EQ(view->PaintCount(), paintsBefore) << "a multi-viewer's view does not paint itself";

    TZkMBitmap frame;
    view->DrawAudioViewerImg(frame);
    ASSERT_EQ(frame.Width(), 10);
    ASSERT_EQ(frame.Height(), 200);
    TPngImage png;
    png.Assign(frame.GetBitmap());
    png.SaveToFile(folder.Path() + "/meter.png");
    const TBitmap* b = frame.GetBitmap();
    EXPECT_EQ(b->GetPixelColor(0, 199), clRed);
    EXPECT_EQ(b->GetPixelColor(0, 100), clRed);
    EXPECT_EQ(b->GetPixelColor(0, 99), ColorToRGB(clWindow));
}

}  // namespace
}  // namespace orbusta
