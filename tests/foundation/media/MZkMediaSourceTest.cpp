// Media-source bases: frame-rate rules, the consumer registries with free notification from
// either side, the audio fan-out with each sender's own clock, levels, and registration from the
// main thread while a capture thread fans out.
#include "foundation/media/MZkMediaSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/MZkAudioViewer.h"
#include "engines/MZkCamRecorder.h"
#include "foundation/base/MZkTypeUtils.h"
#include "streaming/sender/MZkSender.h"
#include "support/FakeClock.h"

namespace orbusta {
namespace {

// ---------------------------------------------------------------------------------------------
// Test sources and consumers. The consumers attach the way the real ones do: a source property
// whose setter unregisters from the old source and registers with the new one, cleared when the
// source is freed, and cleared first thing when the consumer itself is freed.

class TestVideoSource : public TZkVideoSource {
public:
    using TZkVideoSource::TZkVideoSource;
    // No test here starts a capture, so there is nothing to stop.
    void Abort() override {}
};

// The device is two plain fields: a test switches it on or off through HasDevice and reads the
// requested volume from Stored.
class TestAudioSource : public TZkAudioSource {
public:
    using TZkAudioSource::TZkAudioSource;
    // The value is stored before the result is given, so a test sees that the request arrived even
    // while HasDevice makes the call report failure.
    bool SetMicrophoneVolume(uint32_t Volume) override {
        Stored = Volume;
        return HasDevice;
    }
    // Volume is filled in on failure too. With Stored at 300 and no device, GetVolume must
    // therefore go by the result, not by the number, to answer 0.
    bool GetMicrophoneVolume(uint32_t& Volume) override {
        Volume = Stored;
        return HasDevice;
    }
    bool HasDevice = false;
    uint32_t Stored = 0;
};

// One intake call as a consumer saw it.
struct Seen {
    std::string Who;
    int32_t DataSize = 0;
    // Where the stream stood when the intake began; -1 cannot be mistaken for the expected 0.
    int64_t Position = -1;
    // A copy of the block, because the stream is used again for the next consumer and a test may
    // send it twice.
    std::vector<uint8_t> Bytes;
    TGUID Guid{};
    uint16_t Index = 99;
    int64_t StartTime = 0;
    uint32_t Duration = 0;
    int32_t Rate = 0;
    TZkBitsPerSample Bits = zkbps8;
    int32_t Channels = 0;
};

// Keeps the calls in order of arrival, so a test can check both what was delivered and who came
// first. The lock allows an intake on one thread while another reads.
class Journal {
public:
    void Add(Seen S) {
        std::lock_guard lock(FLock);
        FCalls.push_back(std::move(S));
    }
    // Returns a copy made under the lock, so references into the result stay valid while more
    // calls are added.
    std::vector<Seen> Calls() {
        std::lock_guard lock(FLock);
        return FCalls;
    }

private:
    std::mutex FLock;
    std::vector<Seen> FCalls;
};

Seen Record(const std::string& Who, TMemoryStream* Stream, int32_t DataSize, const TGUID& G, uint16_t Index,
            int64_t Start, uint32_t Duration, int32_t Rate, TZkBitsPerSample Bits, int32_t Channels) {
    // The position must be read before the Seek below moves it. The values follow the field order
    // of Seen, with empty braces for Bytes, which is filled next.
    Seen s{Who, DataSize, Stream->Position(), {}, G, Index, Start, Duration, Rate, Bits, Channels};
    // Copying stops at the end of the stream, so a DataSize beyond it shows up as fewer bytes than
    // DataSize. A negative DataSize would give a reversed range; the source has to turn it into 0
    // first, as the negative size case below expects.
    s.Bytes.assign(Stream->Memory(), Stream->Memory() + std::min<int64_t>(DataSize, Stream->Size()));
    Stream->Seek(0, soEnd);  // the source must rewind for the next consumer
    return s;
}

// The attach rules shared by the test consumers: Register and Unregister are the calls of the
// source's registry that this kind of consumer joins. Each concrete consumer detaches in its own
// destructor, before its members go, since a capture thread may be inside its intake.
template <class Base, class Source, auto Register, auto Unregister>
class Attached : public Base {
public:
    // J is not owned and may be null: calls are then still checked for lateness but not written
    // down.
    explicit Attached(std::string Label, Journal* J = nullptr) : Label(std::move(Label)), J(J) {}

    // Leaves the old source completely before joining the new one; null just detaches. Setting the
    // source already held does nothing, so the registration keeps its place in the fan-out order,
    // and a destructor may clear a source that was cleared before without unregistering twice,
    // which would fail the assertion.
    void SetSource(Source* Value) {
        if (Value == FSource) return;
        if (FSource != nullptr) {
            FSource->RemoveFreeNotification(this);
            Leave(*FSource);
        }
        // Stored before registering, so that a removal notice from the new source already matches
        // in Notification.
        FSource = Value;
        if (FSource != nullptr) {
            FSource->FreeNotification(this);
            Enter(*FSource);
        }
    }
    Source* GetSource() const { return FSource; }

    std::string Label;
    Journal* J;
    // Cleared right after the unregister call returned; an intake call after that is a fault.
    std::atomic<bool> Registered{false};
    // Atomic because the capture thread counts while the main thread reads. A correct source
    // leaves it at 0.
    std::atomic<int> LateCalls{0};

protected:
    // Compares addresses, so the removal of some other component leaves the attachment alone.
    // SetSource then runs the normal detach, which also resets FSource and leaves no dangling
    // pointer.
    void Notification(TComponent* AComponent, TOperation Operation) override {
        Base::Notification(AComponent, Operation);
        if (Operation == opRemove && AComponent == FSource) SetSource(nullptr);
    }
    // Has to be the first step of an intake. It counts instead of failing on the spot, so the
    // capture thread carries on and the main thread judges the total at the end.
    void Intake() {
        if (!Registered) ++LateCalls;
    }
    // An audio block's intake: checked, then written to the journal when there is one.
    void IntakeAudio(TMemoryStream* Stream, int32_t DataSize, const TGUID& G, uint16_t Index, int64_t Start,
                     uint32_t Duration, int32_t Rate, TZkBitsPerSample Bits, int32_t Channels) {
        Intake();
        if (J) J->Add(Record(Label, Stream, DataSize, G, Index, Start, Duration, Rate, Bits, Channels));
    }

private:
    // The flag goes up before the call, since a capture thread may enter the intake before
    // Register has returned; the other order would count that valid call as late.
    void Enter(Source& S) {
        Registered = true;
        (S.*Register)(this);
    }
    // The reverse order of Enter: an intake that runs while Unregister is still at work is
    // allowed, so the flag drops after the call returns.
    void Leave(Source& S) {
        (S.*Unregister)(this);
        Registered = false;
    }
    // Not owned. It stays valid because the free notification clears it when the source goes.
    Source* FSource = nullptr;
};

class AudioSender final : public Attached<TZkCamSender, TZkAudioSource, &TZkAudioSource::RegisterCamSender,
                                          &TZkAudioSource::UnRegisterCamSender> {
public:
    using Attached::Attached;
    // This cannot move into the destructor of Attached: by then virtual calls no longer reach this
    // class, and a capture thread could still arrive through the registry.
    ~AudioSender() override { SetSource(nullptr); }
    void SenderGetAudio(TObject*, TMemoryStream* Stream, int32_t DataSize, const TGUID& G, uint16_t Index,
                        int64_t Start, uint32_t Duration, int32_t Rate, TZkBitsPerSample Bits,
                        int32_t Channels) override {
        IntakeAudio(Stream, DataSize, G, Index, Start, Duration, Rate, Bits, Channels);
    }
};

class AudioRecorder final : public Attached<TZkCamRecorder, TZkAudioSource, &TZkAudioSource::RegisterCamRecorder,
                                            &TZkAudioSource::UnRegisterCamRecorder> {
public:
    using Attached::Attached;
    ~AudioRecorder() override { SetSource(nullptr); }
    void RecorderGetAudio(TObject*, TMemoryStream* Stream, int32_t DataSize, const TGUID& G, uint16_t Index,
                          int64_t Start, uint32_t Duration, int32_t Rate, TZkBitsPerSample Bits,
                          int32_t Channels) override {
        IntakeAudio(Stream, DataSize, G, Index, Start, Duration, Rate, Bits, Channels);
    }
};

// Keeps its levels in a list of its own and leaves the journal unused. The full-screen state
// inherited from the viewer decides whether the source calls it.
class LevelViewer final : public Attached<TZkAudioViewer, TZkAudioSource, &TZkAudioSource::RegisterAudioViewer,
                                          &TZkAudioSource::UnRegisterAudioViewer> {
public:
    using Attached::Attached;
    ~LevelViewer() override { SetSource(nullptr); }
    void GetViewerAudio(TObject*, uint16_t Level) override {
        Intake();
        std::lock_guard lock(FLock);
        Levels.push_back(Level);
    }
    // Takes and empties the list in one locked step, so the next check sees just the levels that
    // came in between.
    std::vector<uint16_t> TakeLevels() {
        std::lock_guard lock(FLock);
        return std::exchange(Levels, {});
    }

private:
    std::mutex FLock;
    std::vector<uint16_t> Levels;
};

// Has no intake of its own: the video consumers serve the tests of attaching and freeing, where no
// frame is sent.
class VideoSender final : public Attached<TZkCamSender, TZkVideoSource, &TZkVideoSource::RegisterCamSender,
                                          &TZkVideoSource::UnRegisterCamSender> {
public:
    using Attached::Attached;
    ~VideoSender() override { SetSource(nullptr); }
};

// A plain component is enough as a base, since the view registry accepts any TComponent.
class VideoView final : public Attached<TComponent, TZkVideoSource, &TZkVideoSource::RegisterCamView,
                                        &TZkVideoSource::UnRegisterCamView> {
public:
    using Attached::Attached;
    ~VideoView() override { SetSource(nullptr); }
};

class VideoRecorder final : public Attached<TZkCamRecorder, TZkVideoSource, &TZkVideoSource::RegisterCamRecorder,
                                            &TZkVideoSource::UnRegisterCamRecorder> {
public:
    using Attached::Attached;
    ~VideoRecorder() override { SetSource(nullptr); }
};

std::unique_ptr<TMemoryStream> Pcm(size_t Size) {
    auto s = std::make_unique<TMemoryStream>();
    std::vector<uint8_t> bytes(Size);
    // Gives 1, 8, 15 and so on, modulo 256. As 7 is odd, no value repeats within 256 bytes, so a
    // block that is shifted or cut does not compare equal by chance.
    for (size_t i = 0; i < Size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    s->WriteBuffer(bytes.data(), static_cast<int64_t>(Size));
    return s;
}

// Compares addresses and does not look inside the components, so C may point to one that has been
// freed.
bool Has(const std::vector<TComponent*>& List, const TComponent* C) {
    return std::find(List.begin(), List.end(), C) != List.end();
}

// ---------------------------------------------------------------------------------------------

TEST(MZkVideoSource, FrameRateRules) {
    struct Case {
        double Set;
        double Stored;
        int32_t Int;
        bool Persisted;
    };
    // Rates of zero or below are stored as 0.0001. The whole-number rate rounds halves to the even
    // neighbour, 2.5 to 2 but 3.5 to 4, and is at least 1, so 0.4 gives 1. A rate is persisted
    // when it differs from 25 by more than a small tolerance: 25.000005 still counts as 25, while
    // 25.00002 does not.
    const Case cases[] = {
        {0, 0.0001, 1, true},
        {-5, 0.0001, 1, true},
        {29.97, 29.97, 30, true},
        {2.5, 2.5, 2, true},
        {3.5, 3.5, 4, true},
        {0.4, 0.4, 1, true},
        {25, 25, 25, false},
        {25.000005, 25.000005, 25, false},
        {25.00002, 25.00002, 25, true},
    };
    // One source goes through the cases in turn, so the row with 25 also shows that returning to
    // the default ends the persisting.
    TestVideoSource v;
    EXPECT_EQ(v.FramePerSec(), 25);
    EXPECT_FALSE(v.StoredFramePerSec());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Set);
        v.SetFramePerSec(c.Set);
        EXPECT_DOUBLE_EQ(v.FramePerSec(), c.Stored);
        EXPECT_EQ(v.GetFramePerSecInt(), c.Int);
        EXPECT_EQ(v.StoredFramePerSec(), c.Persisted);
    }
    EXPECT_EQ(TZkVideoSource::GetOptimalVideoResolution(1920, 1080), zk1900_1280);
    EXPECT_EQ(TZkVideoSource::GetOptimalVideoResolution(640, 480), zk640_480);
    // A picture smaller than the smallest size named here still gets a resolution instead of an
    // error.
    EXPECT_EQ(TZkVideoSource::GetOptimalVideoResolution(100, 100), zk160_120);
}

TEST(MZkMediaSource, UnregisteringAnAbsentConsumerFailsTheAssertion) {
    TestVideoSource v;
    TestAudioSource a;
    TComponent view;
    TZkCamSender sender;
    TZkCamRecorder recorder;
    TZkAudioViewer viewer;
    struct Case {
        const char* Name;
        std::function<void()> Call;
        const char* Text;
    };
    // The two recorder cases expect the same text, while the sender cases differ between video and
    // audio.
    const Case cases[] = {
        {"video recorder", [&] { v.UnRegisterCamRecorder(&recorder); }, "Assertion failure (MZkMediaSource, line 144)"},
        {"audio recorder", [&] { a.UnRegisterCamRecorder(&recorder); }, "Assertion failure (MZkMediaSource, line 144)"},
        {"view", [&] { v.UnRegisterCamView(&view); }, "Assertion failure (MZkMediaSource, line 188)"},
        {"video sender", [&] { v.UnRegisterCamSender(&sender); }, "Assertion failure (MZkMediaSource, line 204)"},
        {"audio sender", [&] { a.UnRegisterCamSender(&sender); }, "Assertion failure (MZkMediaSource, line 305)"},
        {"audio viewer", [&] { a.UnRegisterAudioViewer(&viewer); }, "Assertion failure (MZkMediaSource, line 321)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Caught by hand because the message is compared as well as the type; EXPECT_THROW alone
        // would check the type.
        try {
            c.Call();
            ADD_FAILURE() << "no assertion";
        } catch (const EAssertionFailed& e) {
            EXPECT_STREQ(e.what(), c.Text);
        }
    }
    // Once registered and removed, a second removal is absent again.
    a.RegisterCamRecorder(&recorder);
    v.RegisterCamView(&view);
    a.UnRegisterCamRecorder(&recorder);
    EXPECT_THROW(a.UnRegisterCamRecorder(&recorder), EAssertionFailed);
    v.UnRegisterCamView(&view);
    EXPECT_TRUE(v.CamViews().empty());
}

TEST(MZkMediaSource, FreedConsumerLeavesEveryRegistry) {
    // Consumers that registered directly and never unregister.
    TestVideoSource v;
    TestAudioSource a;
    auto view = std::make_unique<TComponent>();
    auto sender = std::make_unique<TZkCamSender>();
    auto recorder = std::make_unique<TZkCamRecorder>();
    auto viewer = std::make_unique<TZkAudioViewer>();
    // Registered behind the sender that is freed, so the test also shows that the removal takes
    // out one entry and leaves its neighbour.
    auto keep = std::make_unique<TZkCamSender>();
    v.RegisterCamView(view.get());
    v.RegisterCamSender(sender.get());
    v.RegisterCamRecorder(recorder.get());
    // The sender and the recorder are now in registries of both sources, so freeing either has to
    // clear two lists.
    a.RegisterCamSender(sender.get());
    a.RegisterCamSender(keep.get());
    a.RegisterCamRecorder(recorder.get());
    a.RegisterAudioViewer(viewer.get());

    // The addresses are noted before the resets, after which get() would return null. From here on
    // they serve for comparison alone.
    const TComponent* gone[] = {view.get(), sender.get(), recorder.get(), viewer.get()};
    view.reset();
    sender.reset();
    recorder.reset();
    viewer.reset();
    for (const TComponent* c : gone) {
        EXPECT_FALSE(Has(v.CamViews(), c));
        EXPECT_FALSE(Has(v.CamSenders(), c));
        EXPECT_FALSE(Has(v.CamRecorders(), c));
        EXPECT_FALSE(Has(a.CamSenders(), c));
        EXPECT_FALSE(Has(a.CamRecorders(), c));
        EXPECT_FALSE(Has(a.AudioViewers(), c));
    }
    EXPECT_EQ(a.CamSenders(), std::vector<TComponent*>{keep.get()});
    // A fan-out afterwards reaches only the live sender (AddressSanitizer checks the rest).
    auto s = Pcm(64);
    // OutputSound takes these by reference so that a handler can change them, hence variables
    // instead of literals.
    int32_t size = 64, rate = 8000, ch = 1;
    TZkBitsPerSample bits = zkbps8;
    a.OutputSound(s.get(), size, TGUID{}, rate, bits, ch);
    a.SetLevel(130);
}

TEST(MZkMediaSource, FreedSourceClearsTheConsumersReferences) {
    // Held by pointer so that the sources can be freed while the consumers live on.
    auto v = std::make_unique<TestVideoSource>();
    auto a = std::make_unique<TestAudioSource>();
    VideoView view("view");
    VideoSender vsender("vsender");
    VideoRecorder vrecorder("vrecorder");
    AudioSender asender("asender");
    AudioRecorder arecorder("arecorder");
    LevelViewer viewer("viewer");
    view.SetSource(v.get());
    vsender.SetSource(v.get());
    vrecorder.SetSource(v.get());
    asender.SetSource(a.get());
    arecorder.SetSource(a.get());
    viewer.SetSource(a.get());
    // Without proof of attachment the null checks further down would also pass for consumers that
    // had not joined at all.
    ASSERT_EQ(v->CamViews().size(), 1u);
    ASSERT_EQ(a->CamSenders().size(), 1u);

    // The consumers answer by unregistering from the dying source, which must still hold
    // its registries then (AddressSanitizer and the vptr check watch this).
    v.reset();
    a.reset();
    EXPECT_EQ(view.GetSource(), nullptr);
    EXPECT_EQ(vsender.GetSource(), nullptr);
    EXPECT_EQ(vrecorder.GetSource(), nullptr);
    EXPECT_EQ(asender.GetSource(), nullptr);
    EXPECT_EQ(arecorder.GetSource(), nullptr);
    EXPECT_EQ(viewer.GetSource(), nullptr);
    // Moving on to a new source works as usual.
    TestAudioSource next;
    asender.SetSource(&next);
    EXPECT_EQ(next.CamSenders(), std::vector<TComponent*>{&asender});
}

class FanOut : public testing::Test {
protected:
    // Starts far above zero, so that a test can set it back by 10000 and stay positive.
    test::FakeClock Clock{5000000};
    // The consumers are locals of the test bodies and go before the fixture's members, so their
    // pointers to the journal and the source stay valid until they have detached.
    Journal J;
    TestAudioSource Source;
    const TGUID Guid = StringToGUID("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
};

TEST_F(FanOut, EverySenderGetsItsOwnClockAndRecordersTheSourceClock) {
    AudioSender first("s1", &J), second("s2", &J);
    AudioRecorder recorder("r1", &J);
    first.GetTickCountSinceStart();  // fixes its start tick now
    Clock.Advance(300);
    // The second sender starts 300 ms after the first. After 200 ms more, the first stands at 500
    // and the second at 200.
    second.GetTickCountSinceStart();
    Clock.Advance(200);
    first.SetSource(&Source);
    recorder.SetSource(&Source);
    second.SetSource(&Source);

    auto stream = Pcm(8192);
    // Away from the start on purpose: a source that did not rewind would show position 100 to the
    // first sender.
    stream->SetPosition(100);
    int32_t size = 8192, rate = 8000, ch = 1;
    TZkBitsPerSample bits = zkbps8;
    // The clock is not moved between this reading and the fan-out, so the recorder must get
    // exactly this value.
    const int64_t sourceNow = ZkMGetTickCountSinceStart();
    Source.OutputSound(stream.get(), size, Guid, rate, bits, ch);

    const std::vector<Seen> calls = J.Calls();
    ASSERT_EQ(calls.size(), 3u);
    // Senders in registration order, then the recorders.
    EXPECT_EQ(calls[0].Who, "s1");
    EXPECT_EQ(calls[1].Who, "s2");
    EXPECT_EQ(calls[2].Who, "r1");
    EXPECT_EQ(calls[0].StartTime, 500);
    EXPECT_EQ(calls[1].StartTime, 200);
    EXPECT_EQ(calls[2].StartTime, sourceNow);
    const std::vector<uint8_t> expected(stream->Memory(), stream->Memory() + 8192);
    for (const Seen& c : calls) {
        SCOPED_TRACE(c.Who);
        EXPECT_EQ(c.Position, 0);
        EXPECT_EQ(c.DataSize, 8192);
        EXPECT_EQ(c.Bytes, expected);
        EXPECT_EQ(c.Guid, Guid);
        EXPECT_EQ(c.Index, 0);
        // 8192 bytes at 8000 one-byte mono samples a second last 1.024 s.
        EXPECT_EQ(c.Duration, 1024u);
        EXPECT_EQ(c.Rate, 8000);
        EXPECT_EQ(c.Channels, 1);
    }

    // A sender clock that would run backwards starts again at 0.
    Clock.Set(Clock.Now() - 10000);
    Source.OutputSound(stream.get(), size, Guid, rate, bits, ch);
    const std::vector<Seen> again = J.Calls();
    ASSERT_EQ(again.size(), 6u);
    // Entries 3 and 4 are the two senders of the second pass; entry 5 is the recorder, which uses
    // the source clock.
    EXPECT_EQ(again[3].StartTime, 0);
    EXPECT_EQ(again[4].StartTime, 0);
}

TEST_F(FanOut, HandlerChangesReachTheConsumers) {
    AudioSender sender("s", &J);
    AudioRecorder recorder("r", &J);
    sender.SetSource(&Source);
    recorder.SetSource(&Source);
    // Fixes the start tick. The clock moves by 40 once and then stands, so the sender reports 40
    // in each case below.
    sender.GetTickCountSinceStart();
    Clock.Advance(40);

    struct Case {
        const char* Name;
        // Gets the changeable arguments alone; the lambda that wraps it checks the sender, the
        // index and the stream position.
        std::function<void(TMemoryStream*, int32_t&, int64_t&, uint32_t&, int32_t&, TZkBitsPerSample&, int32_t&)>
            Handler;
        int32_t Size;
        uint32_t Duration;
        int32_t Rate;
        TZkBitsPerSample Bits;
        int32_t Channels;
        int64_t RecorderStart;  // relative to the source clock before the call
    };
    // Each block is 8000 bytes at 8000 Hz, 16 bits and one channel, which is 16000 bytes a second
    // and so 500 ms. Halving the size leaves the duration at 500: it is worked out before the
    // handler runs and changes only if the handler sets it.
    const Case cases[] = {
        {"halved size", [](auto*, int32_t& n, auto&, auto&, auto&, auto&, auto&) { n /= 2; }, 4000, 500, 8000, zkbps16,
         1, 0},
        {"format and times",
         [](auto*, auto&, int64_t& t, uint32_t& d, int32_t& r, TZkBitsPerSample& b, int32_t& c) {
             // Reaches the recorder alone, since senders are given times from their own clocks.
             t += 1234;
             d = 7;
             r = 16000;
             b = zkbps8;
             c = 2;
         },
         8000, 7, 16000, zkbps8, 2, 1234},
        {"size beyond the stream is cut", [](auto*, int32_t& n, auto&, auto&, auto&, auto&, auto&) { n = 1 << 30; },
         8000, 500, 8000, zkbps16, 1, 0},
        {"negative size", [](auto*, int32_t& n, auto&, auto&, auto&, auto&, auto&) { n = -3; }, 0, 500, 8000, zkbps16,
         1, 0},
        {"zero channels", [](auto*, auto&, auto&, auto&, auto&, auto&, int32_t& c) { c = 0; }, 8000, 500, 8000, zkbps16,
         0, 0},
        {"stream contents",
         [](TMemoryStream* s, int32_t& n, auto&, auto&, auto&, auto&, auto&) {
             s->SetSize(10);
             // Memory is asked for again after SetSize, because resizing may move the buffer. The
             // source, too, must not hold on to an address from before the handler ran.
             std::memset(s->Memory(), 0xAB, 10);
             n = 10;
         },
         10, 500, 8000, zkbps16, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Source.OnGetAudio = [&c](TObject* Sender, TMemoryStream* S, int32_t& N, uint16_t Index, int64_t& T, uint32_t& D,
                                 int32_t& R, TZkBitsPerSample& B, int32_t& Ch) {
            EXPECT_EQ(S->Position(), 0);
            EXPECT_EQ(Index, 0);
            EXPECT_NE(Sender, nullptr);
            c.Handler(S, N, T, D, R, B, Ch);
        };
        // The journal grows from case to case, so the two new calls are found from this mark: the
        // sender at before, the recorder right after it.
        const size_t before = J.Calls().size();
        auto stream = Pcm(8000);
        // At the end of the stream, so the handler's check for position 0 proves a rewind before
        // the handler as well.
        stream->SetPosition(8000);
        int32_t size = 8000, rate = 8000, ch = 1;
        TZkBitsPerSample bits = zkbps16;
        const int64_t sourceNow = ZkMGetTickCountSinceStart();
        Source.OutputSound(stream.get(), size, Guid, rate, bits, ch);
        // The caller's variables carry the handler's changes back.
        EXPECT_EQ(size, c.Size);
        EXPECT_EQ(rate, c.Rate);
        const std::vector<Seen> calls = J.Calls();
        ASSERT_EQ(calls.size(), before + 2);
        for (size_t i = before; i < calls.size(); ++i) {
            const Seen& s = calls[i];
            SCOPED_TRACE(s.Who);
            EXPECT_EQ(s.DataSize, c.Size);
            // Record copies no further than the end of the stream, so equal sizes prove that 1 <<
            // 30 was really cut to the 8000 bytes present.
            EXPECT_EQ(static_cast<int32_t>(s.Bytes.size()), c.Size);
            EXPECT_EQ(s.Duration, c.Duration);
            EXPECT_EQ(s.Rate, c.Rate);
            EXPECT_EQ(s.Bits, c.Bits);
            EXPECT_EQ(s.Channels, c.Channels);
        }
        EXPECT_EQ(calls[before].StartTime, 40);  // the sender keeps its own clock
        EXPECT_EQ(calls[before + 1].StartTime, sourceNow + c.RecorderStart);
    }
    // The last handler would shrink the next block to 10 bytes and set its size to match.
    Source.OnGetAudio = nullptr;

    // A block whose format has no bytes per second lasts 0 ms rather than dividing by zero.
    auto stream = Pcm(100);
    // A rate of 0 with two channels of two bytes gives 0 bytes a second.
    int32_t size = 100, rate = 0, ch = 2;
    TZkBitsPerSample bits = zkbps16;
    Source.OutputSound(stream.get(), size, Guid, rate, bits, ch);
    ASSERT_FALSE(J.Calls().empty());
    EXPECT_EQ(J.Calls().back().Duration, 0u);
}

TEST(MZkAudioSource, LevelsSkipFullScreenViewers) {
    TestAudioSource source;
    LevelViewer a("a"), b("b"), c("c");
    a.SetSource(&source);
    b.SetSource(&source);
    c.SetSource(&source);
    // The viewer stays registered; being full screen just makes the fan-out pass it by.
    b.ModifyFullScreen(true);
    source.SetLevel(200);
    source.SetLevelNoSound();
    EXPECT_EQ(a.TakeLevels(), (std::vector<uint16_t>{200, 128}));
    EXPECT_TRUE(b.TakeLevels().empty());
    EXPECT_EQ(c.TakeLevels(), (std::vector<uint16_t>{200, 128}));
    b.ModifyFullScreen(false);
    c.SetSource(nullptr);
    source.SetLevel(256);
    // The levels sent during full screen were dropped, not saved up, so 200 and 128 do not appear
    // here. The value 256 also shows that a level is not cut to one byte.
    EXPECT_EQ(b.TakeLevels(), std::vector<uint16_t>{256});
    EXPECT_TRUE(c.TakeLevels().empty());
}

TEST(MZkAudioSource, VolumeAndActiveHooks) {
    TestAudioSource source;
    EXPECT_FALSE(source.Active());
    source.SetActive(true);
    EXPECT_TRUE(source.Active());
    source.SetVolume(300);
    // The request reached the hook although no device was there to accept it.
    EXPECT_EQ(source.Stored, 300u);
    EXPECT_EQ(source.GetVolume(), 0u);  // no device: the answer is 0
    source.HasDevice = true;
    EXPECT_EQ(source.GetVolume(), 300u);
    int32_t id = 5;
    EXPECT_FALSE(source.GetAudioDeviceId(id));
}

// A capture thread fans blocks and levels out while the main thread attaches, detaches, frees
// and recreates consumers. No consumer may be called once its unregister call has returned.
TEST(MZkAudioSource, RegistrationWhileACaptureThreadFansOut) {
    TestAudioSource source;
    std::atomic<bool> stop{false};
    // Counts finished rounds of one block and one level, which lets the main thread tell that the
    // capture thread has moved on.
    std::atomic<int> passes{0};
    std::thread capture([&] {
        auto stream = Pcm(320);
        // The fixed bound ends the thread even if stop is not set.
        for (int i = 0; i < 200000 && !stop; ++i) {
            // Set afresh on each pass, because OutputSound may write to them.
            int32_t size = 320, rate = 16000, ch = 1;
            TZkBitsPerSample bits = zkbps16;
            source.OutputSound(stream.get(), size, TGUID{}, rate, bits, ch);
            source.SetLevel(128 + i % 100);
            ++passes;
        }
    });

    int late = 0;
    // Stays attached throughout, so the fan-out has a receiver in each pass, and the final list
    // shows that the coming and going around it did not remove it.
    AudioSender steady("steady");
    steady.SetSource(&source);
    for (int round = 0; round < 300; ++round) {
        auto sender = std::make_unique<AudioSender>("s");
        auto recorder = std::make_unique<AudioRecorder>("r");
        auto viewer = std::make_unique<LevelViewer>("v");
        sender->SetSource(&source);
        recorder->SetSource(&source);
        viewer->SetSource(&source);
        if (round % 2 == 0) {
            // Detach explicitly, then give the capture thread a chance to call again.
            sender->SetSource(nullptr);
            recorder->SetSource(nullptr);
            viewer->SetSource(nullptr);
            // One pass may already be under way at this reading, so the wait is for two: the
            // second must have begun after the detach. The spin limit keeps the test from hanging
            // when the capture thread has reached its own bound.
            const int seen = passes;
            for (int spin = 0; spin < 100000 && passes < seen + 2; ++spin) std::this_thread::yield();
        }
        late += sender->LateCalls + recorder->LateCalls + viewer->LateCalls;
        // Freed while attached on odd rounds: the destructor detaches first.
    }
    stop = true;
    // The thread uses source, stop and passes, so it must end before these locals go and before
    // the final counts are read.
    capture.join();
    EXPECT_EQ(late, 0);
    EXPECT_EQ(steady.LateCalls, 0);
    // Guards against an empty success: without a finished pass, zero late calls would prove
    // nothing.
    EXPECT_GT(passes.load(), 0);
    EXPECT_EQ(source.CamSenders(), std::vector<TComponent*>{&steady});
    EXPECT_TRUE(source.CamRecorders().empty());
    EXPECT_TRUE(source.AudioViewers().empty());
}

}  // namespace
}  // namespace orbusta
