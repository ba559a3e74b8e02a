// Thread-shared containers: the frame queue per sender and index with its limits, the age purge,
// the timing records (restart after a jump back, fastest delivery, hourly purge by the timer),
// received data per kind with the 8 MiB video cap, PCM tracks, and use from several threads.
#include "foundation/media/MZkTypesThreads.h"

#include <gtest/gtest.h>

#include <limits>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/base/MZkTypeUtils.h"
#include "streaming/wire/MZkStreamFuncs.h"
#include "support/FakeClock.h"
#include "support/MainLoop.h"

namespace orbusta {
namespace {

TZkHeaderPack PackFrom(const TGUID& From) {
    TZkHeaderPack p;
    p.MARKER = HEADER_MARKER_TCP;
    p.GUIDFrom = From;
    p.GUIDTo = CreateGUID();  // lookups go by the originator only
    return p;
}

TZkMBitmap Frame(uint8_t Shade) {
    TZkMBitmap f(4, 2);
    f.FillData(Shade);
    return f;
}

uint8_t ShadeOf(const TZkMBitmap& F) { return static_cast<uint8_t>(F.Data()[0] & 0xFF); }

class TimingTest : public testing::Test {
protected:
    void SetUp() override { ClearAllGUID(); }
    void TearDown() override { ClearAllGUID(); }
    test::FakeClock Clock{10000000};
};

using ImageListTest = TimingTest;

TEST_F(ImageListTest, MaxCountOneOverwritesInPlace) {
    TZkImageList list;
    const TZkHeaderPack a = PackFrom(CreateGUID()), b = PackFrom(CreateGUID());
    const TZkMBitmap f1 = Frame(10), f2 = Frame(20), f3 = Frame(30);
    TZkImageItem* first = list.AddImageGUID(a, 0, &f1, 7, 100, 0, 1, true, 1.5);
    TZkImageItem* second = list.AddImageGUID(a, 0, &f2, 8, 140, 40, 1, false, 2.5);
    EXPECT_EQ(first, second);
    ASSERT_EQ(list.GetItemCount(), 1);
    EXPECT_EQ(ShadeOf(second->Image), 20);
    EXPECT_EQ(second->hClient, 8);
    EXPECT_EQ(second->StartTime, 140);
    EXPECT_EQ(second->DiffTime, 40);
    EXPECT_EQ(second->Pts, 2.5);
    // Another video index and another sender are other streams.
    list.AddImageGUID(a, 1, &f3, 0, 100, 0, 1, true, 0);
    list.AddImageGUID(b, 0, &f3, 0, 100, 0, 1, true, 0);
    EXPECT_EQ(list.GetItemCount(), 3);
    EXPECT_EQ(ShadeOf(list.GetGUID(a, 0)->Image), 20);
    EXPECT_EQ(list.GetGUID(a, 2), nullptr);
}

// Taking a frame moves its pixels into the queue: an overwritten frame's pixels come back to
// the giver for reuse, a new item leaves it empty; queued frames keep their own pixels.
TEST_F(ImageListTest, TakenFramesMoveTheirPixelsAndGetTheOverwrittenOnesBack) {
    TZkImageList list;
    const TZkHeaderPack a = PackFrom(CreateGUID());
    TZkMBitmap f = Frame(10);
    TZkImageItem* first = list.TakeImageGUID(a, 0, f, 7, 100, 0, 1, true, 0);
    EXPECT_TRUE(f.IsEmpty());
    EXPECT_EQ(ShadeOf(first->Image), 10);
    TZkMBitmap g(3, 3);
    g.FillData(20);
    TZkImageItem* second = list.TakeImageGUID(a, 0, g, 8, 140, 40, 1, false, 0);
    EXPECT_EQ(first, second);
    ASSERT_EQ(list.GetItemCount(), 1);
    EXPECT_EQ(second->Image.Width(), 3);
    EXPECT_EQ(ShadeOf(second->Image), 20);
    EXPECT_EQ(second->StartTime, 140);
    ASSERT_EQ(g.Width(), 4);  // the overwritten frame's pixels
    EXPECT_EQ(ShadeOf(g), 10);
    // A queue of several: each take appends, the oldest of the stream goes beyond the limit.
    for (uint8_t shade = 30; shade < 34; ++shade) {
        TZkMBitmap h = Frame(shade);
        list.TakeImageGUID(a, 1, h, 0, shade, 0, 2, false, 0);
        EXPECT_TRUE(h.IsEmpty());
    }
    std::vector<int> shades;
    list.Lock();
    for (int32_t i = 0; i < list.GetItemCount(); ++i) shades.push_back(ShadeOf(list.GetItem(i)->Image));
    list.Unlock();
    EXPECT_EQ(shades, (std::vector<int>{20, 31, 32, 33}));
}

TEST_F(ImageListTest, QueueDropsTheOldestOfItsStream) {
    TZkImageList list;
    const TZkHeaderPack a = PackFrom(CreateGUID()), other = PackFrom(CreateGUID());
    const TZkMBitmap f = Frame(1);
    list.AddImageGUID(other, 0, &f, 0, 5, 0, 3, true, 0);
    for (int64_t t = 1; t <= 4; ++t) list.AddImageGUID(a, 0, &f, 0, t, 0, 3, false, 0);
    EXPECT_EQ(list.GetItemCount(), 5);  // four of the stream: the fourth frame is appended
    list.AddImageGUID(a, 0, &f, 0, 5, 0, 3, false, 0);
    ASSERT_EQ(list.GetItemCount(), 5);  // the fifth freed the oldest of the stream first
    std::vector<int64_t> stamps;
    list.Lock();
    EXPECT_TRUE(list.Locked());
    for (int32_t i = 0; i < list.GetItemCount(); ++i) stamps.push_back(list.GetItem(i)->StartTime);
    list.Unlock();
    EXPECT_FALSE(list.Locked());
    EXPECT_EQ(stamps, (std::vector<int64_t>{5, 2, 3, 4, 5}));  // the other sender's frame stays
    EXPECT_THROW(list.GetItem(5), EListError);
}

TEST_F(ImageListTest, ItemHelpers) {
    TZkImageList list;
    const TZkHeaderPack a = PackFrom(CreateGUID());
    const TZkMBitmap f = Frame(5);
    TZkImageItem* item = list.AddGUID(a, 2, &f, 3, 777, 33, true, 0);
    Clock.Advance(50);
    list.ClearData(a);
    EXPECT_EQ(item->StartTime, Clock.Now());
    EXPECT_EQ(item->DiffTime, 0);
    EXPECT_EQ(item->Image.Data()[0], 0xFFFFFFFFu);  // white
    list.DeleteGUID(a);
    EXPECT_EQ(list.GetItemCount(), 0);
    EXPECT_THROW(list.DeleteIndex(0), EListError);

    TZkImageItem fresh(a, 4);
    EXPECT_EQ(fresh.StartTime, Clock.Now());
    EXPECT_EQ(fresh.VideoIndex, 4);
    EXPECT_EQ(fresh.hClient, 0);
}

TEST_F(TimingTest, RecordsFollowTheFastestDeliveryAndRestartAfterAJumpBack) {
    const TGUID g = CreateGUID();
    const int64_t t0 = Clock.Now();
    std::optional<TZkGUIDInfoItem> created = GetGUIDInfoWithCreate(g, 1000, true);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->StartTime, 1000);
    EXPECT_EQ(created->LastReceivedTime, 1000);
    EXPECT_EQ(created->PlaybackEndTime, 1000);
    EXPECT_EQ(created->ReceiveTime, t0);
    EXPECT_EQ(created->LocalTime(1500), t0 + 500);

    struct Step {
        const char* Name;
        int64_t Advance;  // local clock
        int64_t Stamp;    // sender clock
        bool IsFirst;
        int64_t Start, Receive, LastReceived;  // expected, relative to t0 where it is local
    };
    const Step steps[] = {
        {"slower delivery keeps the mapping", 600, 1500, true, 1000, 0, 1500},
        {"faster delivery lowers it", 100, 1710, true, 1000, -10, 1710},
        {"not a first frame: only the use time", 10, 1000, false, 1000, -10, 1710},
        {"80 ms back is jitter", 10, 1630, true, 1000, -10, 1630},
        {"reaching 50000", 48400, 50000, true, 1000, -10, 50000},
        {"restart at 0", 40, 0, true, 0, 49160, 0},
        {"same transit keeps the mapping", 500, 500, true, 0, 49160, 500},
        {"exactly 100 ms back is not a restart", 10, 400, true, 0, 49160, 400},
        {"101 ms back restarts", 10, 299, true, 299, 49680, 299},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.Name);
        Clock.Advance(s.Advance);
        EXPECT_FALSE(GetGUIDInfoWithCreate(g, s.Stamp, s.IsFirst));
        std::optional<TZkGUIDInfoItem> r = GetGUIDInfo(g);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->StartTime, s.Start);
        EXPECT_EQ(r->ReceiveTime - t0, s.Receive);
        EXPECT_EQ(r->LastReceivedTime, s.LastReceived);
        EXPECT_EQ(r->LastUpdate, Clock.Now());
    }

    ClearGuidInfo(g);
    std::optional<TZkGUIDInfoItem> cleared = GetGUIDInfo(g);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->StartTime, 0);
    EXPECT_EQ(cleared->ReceiveTime, 0);
    EXPECT_EQ(cleared->LastReceivedTime, 0);
    EXPECT_FALSE(GetGUIDInfo(CreateGUID()));
}

TEST_F(TimingTest, StampsAtTheEndsOfTheRangeAreHeldToIt) {
    // Stamps from a peer may be anything: the mapping never overflows (found by fuzzing the
    // receiver's content decoding: a frame stamped near the lowest value after a normal one).
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    const TGUID g = CreateGUID();
    ASSERT_TRUE(GetGUIDInfoWithCreate(g, 100, true));
    for (int64_t stamp : {kMin + 100, kMax, kMin, int64_t{0}, kMax - 50}) {
        SCOPED_TRACE(stamp);
        Clock.Advance(10);
        GetGUIDInfoWithCreate(g, stamp, true);
        std::optional<TZkGUIDInfoItem> r = GetGUIDInfo(g);
        ASSERT_TRUE(r);
        r->LocalTime(kMax);
        r->LocalTime(kMin);
    }
    TZkGUIDInfoItem item(g);
    item.StartTime = kMin;
    item.ReceiveTime = 1000;
    EXPECT_EQ(item.LocalTime(kMax), kMax);
    item.StartTime = kMax;
    EXPECT_EQ(item.LocalTime(kMin), kMin);
    EXPECT_EQ(item.LocalTime(kMax), 1000);
}

TEST_F(TimingTest, ClearAllDataPurgesByAgeUntilASenderWithoutRecord) {
    TZkImageList list;
    const TGUID ga = CreateGUID(), gb = CreateGUID();
    const TZkHeaderPack a = PackFrom(ga), b = PackFrom(gb);
    // Sender a's stamp 0 is local t0.
    const int64_t t0 = Clock.Now();
    list.AddGUID(a, 0, nullptr, 0, 0, 0, true, 0);      // local t0
    list.AddGUID(b, 0, nullptr, 0, 0, 0, true, 0);      // b gets no record below
    list.AddGUID(a, 0, nullptr, 0, 500, 0, false, 0);   // local t0 + 500
    list.AddGUID(a, 0, nullptr, 0, 1000, 0, false, 0);  // local t0 + 1000
    ClearAllGUID();
    GetGUIDInfoWithCreate(ga, 0, true);

    // now - Age - 100 = t0 + 600: the 500 stamp goes, the 1000 stamp stays; the walk stops at
    // sender b, so a's frame at stamp 0 stays too.
    list.ClearAllData(1300, t0 + 2000);
    list.Lock();
    std::vector<int64_t> stamps;
    for (int32_t i = 0; i < list.GetItemCount(); ++i) stamps.push_back(list.GetItem(i)->StartTime);
    list.Unlock();
    EXPECT_EQ(stamps, (std::vector<int64_t>{0, 0, 1000}));

    // Now 0 reads the clock; a mapped time equal to the limit is kept.
    Clock.Set(t0 + 2100);
    list.ClearAllData(1000, 0);
    EXPECT_EQ(list.GetItemCount(), 3);
    Clock.Advance(1);
    list.ClearAllData(1000, 0);
    EXPECT_EQ(list.GetItemCount(), 2);

    list.ClearAllData(0, 0);
    EXPECT_EQ(list.GetItemCount(), 0);
    EXPECT_TRUE(GetGUIDInfo(ga));
    list.Clear();  // also forgets every sender's timing
    EXPECT_FALSE(GetGUIDInfo(ga));
}

TEST_F(TimingTest, RecordsIdleForAnHourGoAtTheNextTimerTick) {
    const TGUID idle = CreateGUID(), used = CreateGUID();
    GetGUIDInfoWithCreate(idle, 0, true);
    GetGUIDInfoWithCreate(used, 0, true);

    ASSERT_NE(GUIDTimer(), nullptr);
    EXPECT_EQ(GUIDTimer()->Interval(), TGUIDTimer::kInterval);
    // Restart the timer on the test clock.
    GUIDTimer()->SetEnabled(false);
    GUIDTimer()->SetEnabled(true);

    Clock.Advance(3000000);
    GetGUIDInfo(used);  // a use refreshes the record
    Clock.Advance(600000);
    GUIDTimer()->UpdateGUIDList(nullptr);  // idle exactly one hour: kept
    EXPECT_TRUE(GetGUIDInfo(used));
    Clock.Advance(1);
    // One pass of the main loop runs the timer, which is due on the test clock. (Looking the
    // record up would count as a use, so the wait does not.)
    int passes = 0;
    EXPECT_TRUE(test::PumpUntil([&] { return passes++ >= 1; }));
    EXPECT_FALSE(GetGUIDInfo(idle));
    EXPECT_TRUE(GetGUIDInfo(used));
}

// ---------------------------------------------------------------------------------------------

TZkInfo VideoInfo(uint16_t Index, TZkEncodingType E) {
    TZkInfo i;
    i.MediaIndex = Index;
    i.VideoInfo.Encoding = E;
    return i;
}

std::vector<uint8_t> Bytes(size_t N, uint8_t Seed) {
    std::vector<uint8_t> b(N);
    for (size_t i = 0; i < N; ++i) b[i] = static_cast<uint8_t>(Seed + i * 13);
    return b;
}

TEST(MZkDataItem, VideoDataKeepsTheNewestEightMiB) {
    const TZkHeaderPack p = PackFrom(CreateGUID());
    TZkDataItem item(ZkDataTypeVideo, p);
    const size_t mib5 = 5u << 20;
    const std::vector<uint8_t> first = Bytes(mib5, 1), second = Bytes(mib5, 2);
    item.AddDataBuffer(first.data(), static_cast<int32_t>(mib5), VideoInfo(0, zketJPEG));
    TZkBaseDataItem* sub = item.AddDataBuffer(second.data(), static_cast<int32_t>(mib5), VideoInfo(0, zketJPEG));
    ASSERT_EQ(sub->Data.Size(), 8 << 20);
    const uint8_t* held = sub->Data.Memory();
    EXPECT_EQ(std::memcmp(held, first.data() + (2u << 20), 3u << 20), 0);  // last 3 MiB of the first
    EXPECT_EQ(std::memcmp(held + (3u << 20), second.data(), mib5), 0);     // the whole second

    // Other kinds are not capped.
    TZkDataItem user(ZkDataTypeUserData, p);
    user.AddDataBuffer(first.data(), static_cast<int32_t>(mib5), TZkInfo{});
    EXPECT_EQ(user.AddDataBuffer(second.data(), static_cast<int32_t>(mib5), TZkInfo{})->Data.Size(), 10 << 20);
}

TEST(MZkDataItem, SubItemsByKindIndexAndFormat) {
    const TZkHeaderPack p = PackFrom(CreateGUID());
    TZkDataItem video(ZkDataTypeVideo | (5 << 8), p);  // a connection in the upper bits
    EXPECT_EQ(video.TypeData, ZkDataTypeVideo);
    const std::vector<uint8_t> b = Bytes(10, 0);
    auto* v0 = dynamic_cast<TZkVideoDataItem*>(video.AddDataBuffer(b.data(), 10, VideoInfo(0, zketJPEG)));
    ASSERT_NE(v0, nullptr);
    v0->GetLastImg()->SetSize(2, 2);
    v0->ChangedImg = 3;
    EXPECT_NE(video.AddDataBuffer(b.data(), 10, VideoInfo(1, zketJPEG)), v0);
    // The same index with another encoding starts over.
    EXPECT_EQ(video.AddDataBuffer(b.data(), 4, VideoInfo(0, zketHWL)), v0);
    EXPECT_EQ(v0->Data.Size(), 4);
    EXPECT_EQ(v0->VideoInfo.Encoding, zketHWL);
    EXPECT_EQ(v0->LastImg, nullptr);
    EXPECT_EQ(v0->ChangedImg, 0);

    TZkDataItem audio(ZkDataTypeAudio, p);
    auto* a0 = dynamic_cast<TZkAudioDataItem*>(audio.GetDataByMediaIndex(0, true));
    ASSERT_NE(a0, nullptr);
    EXPECT_EQ(a0->AudioInfo.SamplesPerSec, 8000);
    EXPECT_EQ(a0->AudioInfo.BitsPerSample, zkbps8);
    EXPECT_EQ(a0->AudioInfo.Channels, 1);
    TZkInfo ai;
    ai.AudioInfo = {44100, zkbps16, 2};
    audio.AddDataBuffer(b.data(), 10, ai);
    EXPECT_EQ(a0->AudioInfo.SamplesPerSec, 44100);
    EXPECT_EQ(a0->Data.Size(), 10);

    // Data of the other kinds always goes to media index 0.
    TZkDataItem file(ZkDataTypeFile, p);
    TZkInfo fi;
    fi.MediaIndex = 3;
    EXPECT_NE(dynamic_cast<TZkFileDataItem*>(file.AddDataBuffer(b.data(), 10, fi)), nullptr);
    EXPECT_EQ(file.GetDataByMediaIndex(3, false), nullptr);
    EXPECT_NE(file.GetDataByMediaIndex(0, false), nullptr);
    TZkDataItem cmd(ZkDataTypeCommand, p);
    TZkBaseDataItem* c = cmd.GetDataByMediaIndex(2, true);
    EXPECT_EQ(dynamic_cast<TZkVideoDataItem*>(c), nullptr);
    EXPECT_EQ(dynamic_cast<TZkAudioDataItem*>(c), nullptr);
    EXPECT_EQ(dynamic_cast<TZkFileDataItem*>(c), nullptr);
}

TEST(MZkDataItem, StreamFormsAndTheReadPosition) {
    const TZkHeaderPack p = PackFrom(CreateGUID());
    const std::vector<uint8_t> b = Bytes(100, 3);
    TMemoryStream s;
    s.WriteBuffer(b.data(), 100);
    struct Case {
        const char* Name;
        int64_t Position;
        int32_t Size;
        size_t From, Count;  // the bytes of b expected to be appended
    };
    const Case cases[] = {
        {"size 0: whole stream from its start", 60, 0, 0, 100},
        {"size n from the position", 10, 20, 10, 20},
        {"fewer bytes than asked: what is there", 90, 50, 90, 10},
        {"at the end: nothing", 100, 5, 0, 0},
        {"negative size: nothing", 0, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TZkDataItem item(ZkDataTypeUserData, p);
        s.SetPosition(c.Position);
        TZkBaseDataItem* sub = item.AddDataStream(&s, c.Size, TZkInfo{});
        ASSERT_NE(sub, nullptr);
        ASSERT_EQ(sub->Data.Size(), static_cast<int64_t>(c.Count));
        if (c.Count > 0) {
            EXPECT_EQ(std::memcmp(sub->Data.Memory(), b.data() + c.From, c.Count), 0);
        }
    }

    // Appending leaves the reader's position alone; dropping old video bytes moves it along.
    TZkDataItem video(ZkDataTypeVideo, p);
    const std::vector<uint8_t> big = Bytes(TZkDataItem::kMaxVideoData - 50, 9);
    TZkBaseDataItem* sub = video.AddDataBuffer(big.data(), static_cast<int32_t>(big.size()), VideoInfo(0, zketJPEG));
    sub->Data.SetPosition(1000);
    video.AddDataBuffer(b.data(), 40, VideoInfo(0, zketJPEG));
    EXPECT_EQ(sub->Data.Position(), 1000);
    video.AddDataBuffer(b.data(), 100, VideoInfo(0, zketJPEG));  // 90 old bytes dropped
    EXPECT_EQ(sub->Data.Size(), TZkDataItem::kMaxVideoData);
    EXPECT_EQ(sub->Data.Position(), 910);
    EXPECT_EQ(sub->Data.Memory()[910], big[1000]);
}

TEST(MZkDataList, ItemsPerSenderAndKey) {
    TZkDataList list;
    const TZkHeaderPack a = PackFrom(CreateGUID()), b = PackFrom(CreateGUID());
    const std::vector<uint8_t> bytes = Bytes(16, 0);
    TMemoryStream empty, s;
    s.WriteBuffer(bytes.data(), 16);

    EXPECT_EQ(list.AddDataGUID(a, &empty, ZkDataTypeAudio, 0, TZkInfo{}), nullptr);
    EXPECT_EQ(list.AddDataGUID(a, nullptr, ZkDataTypeAudio, 0, TZkInfo{}), nullptr);
    EXPECT_EQ(list.AddBufGUID(a, bytes.data(), ZkDataTypeAudio, 0, TZkInfo{}), nullptr);
    EXPECT_EQ(list.AddBufGUID(a, nullptr, ZkDataTypeAudio, 16, TZkInfo{}), nullptr);
    EXPECT_EQ(list.GetItemCount(), 0);

    TZkBaseDataItem* audioA = list.AddDataGUID(a, &s, ZkDataTypeAudio, 0, TZkInfo{});
    ASSERT_NE(audioA, nullptr);
    EXPECT_EQ(list.AddBufGUID(a, bytes.data(), ZkDataTypeAudio, 8, TZkInfo{}), audioA);
    EXPECT_EQ(audioA->Data.Size(), 24);
    TZkBaseDataItem* userB = list.AddBufGUID(b, bytes.data(), ZkDataTypeUserData, 4, TZkInfo{});
    TZkBaseDataItem* userA = list.AddBufGUID(a, bytes.data(), ZkDataTypeUserData, 4, TZkInfo{});
    EXPECT_NE(userA, userB);
    EXPECT_EQ(list.GetItemCount(), 3);

    EXPECT_EQ(list.GetGUID(a, 0)->Key, ZkDataTypeAudio);  // key 0 matches any: the first
    EXPECT_EQ(list.GetGUID(b, ZkDataTypeAudio), nullptr);
    EXPECT_EQ(list.GetItemByGUID(b, ZkDataTypeAudio, 0), nullptr);
    TZkBaseDataItem* second = list.GetItemByGUID(a, ZkDataTypeAudio, 1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->MediaIndex, 1);
    EXPECT_EQ(list.GetGUID(a, ZkDataTypeAudio)->List.size(), 2u);

    // A relay copies a sub-item with its description.
    TZkDataList relay;
    static_cast<TZkAudioDataItem*>(audioA)->AudioInfo = {22050, zkbps16, 2};
    audioA->Data.SetPosition(5);
    TZkBaseDataItem* copied = relay.AddDataGUIDByItem(a, ZkDataTypeAudio, *audioA);
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->Data.Size(), 24);
    EXPECT_EQ(static_cast<TZkAudioDataItem*>(copied)->AudioInfo.SamplesPerSec, 22050);
    EXPECT_EQ(audioA->Data.Position(), 5);

    list.ClearData(a, ZkDataTypeUserData);
    EXPECT_TRUE(list.GetGUID(a, ZkDataTypeUserData)->List.empty());
    list.DeleteGUID(a, ZkDataTypeUserData);
    EXPECT_EQ(list.GetGUID(a, ZkDataTypeUserData), nullptr);
    list.ClearKey(0);  // the first item
    EXPECT_TRUE(list.GetGUID(a, ZkDataTypeAudio)->List.empty());
    list.DeleteKey(ZkDataTypeUserData);
    EXPECT_EQ(list.GetItemCount(), 1);
    list.DeleteKey(0);
    EXPECT_EQ(list.GetItemCount(), 0);
    EXPECT_THROW(list.DeleteIndex(0), EListError);
}

// ---------------------------------------------------------------------------------------------

std::vector<uint8_t> PlaneBytes(TZkMTrack& T, int32_t Ch) {
    TMemoryStream* s = T.Channel(Ch);
    return std::vector<uint8_t>(s->Memory(), s->Memory() + T.DataSize);
}

TEST(MZkMTrack, PlanesShareOneDataSize) {
    TZkMTrack t(2);
    EXPECT_NE(t.Channel(1), nullptr);
    EXPECT_EQ(t.Channel(2), nullptr);
    const std::vector<uint8_t> l = Bytes(8, 1), r = Bytes(8, 100);
    t.AddAllDataFromBuffers({l.data(), r.data()}, 8);
    EXPECT_EQ(t.DataSize, 8);

    TMemoryStream ls, rs;
    ls.WriteBuffer(l.data(), 4);
    rs.WriteBuffer(r.data(), 4);
    t.AddAllData({&ls, &rs}, 4);
    EXPECT_EQ(t.DataSize, 12);
    std::vector<uint8_t> left = PlaneBytes(t, 0);
    EXPECT_EQ(std::vector<uint8_t>(left.begin() + 8, left.end()), std::vector<uint8_t>(l.begin(), l.begin() + 4));

    uint8_t out[5] = {};
    t.ExtractData(out, 5, 0);
    EXPECT_EQ(std::memcmp(out, l.data(), 5), 0);
    EXPECT_EQ(t.DataSize, 7);
    EXPECT_THROW(t.ExtractData(out, 8, 0), EAssertionFailed);

    const std::vector<uint8_t> before0 = PlaneBytes(t, 0), before1 = PlaneBytes(t, 1);
    uint8_t o0[16], o1[16];
    EXPECT_FALSE(t.ExtractDataToBuffers({o0, o1}, 8));
    EXPECT_EQ(t.DataSize, 7);
    EXPECT_EQ(PlaneBytes(t, 0), before0);
    EXPECT_EQ(PlaneBytes(t, 1), before1);
    EXPECT_TRUE(t.ExtractDataToBuffers({o0, o1}, 3));
    EXPECT_EQ(std::vector<uint8_t>(o1, o1 + 3), std::vector<uint8_t>(before1.begin(), before1.begin() + 3));
    EXPECT_EQ(PlaneBytes(t, 1), std::vector<uint8_t>(before1.begin() + 3, before1.end()));

    // A channel without a plane is refused, and nothing changes.
    const int32_t size = t.DataSize;
    EXPECT_THROW(t.AddAllDataFromBuffers({l.data(), r.data(), l.data()}, 2), EListError);
    EXPECT_THROW(t.AddData(ls, 5), EListError);
    EXPECT_THROW(t.AddData(ls, -1), EListError);
    EXPECT_EQ(t.DataSize, size);
    EXPECT_EQ(PlaneBytes(t, 0), std::vector<uint8_t>(before0.begin() + 3, before0.end()));

    TZkMTrack copy(4);
    copy.Assign(t);
    EXPECT_EQ(copy.DataSize, t.DataSize);
    EXPECT_EQ(PlaneBytes(copy, 1), PlaneBytes(t, 1));
    EXPECT_EQ(copy.Channel(2), nullptr);  // not in the source: freed
    copy.Add(t);
    EXPECT_EQ(copy.DataSize, 2 * t.DataSize);
    ls.SetPosition(1);
    copy.AddData(ls, 0);  // from its position: 3 bytes
    EXPECT_EQ(copy.DataSize, 2 * t.DataSize + 3);
    copy.Clear();
    EXPECT_EQ(copy.DataSize, 0);
}

TEST(MZkTrackData, AssignCopiesFromTheSourcePosition) {
    TZkTrackData from, to;
    from.UserGUID = CreateGUID();
    from.StartTime = 123;
    from.MSecTime = 20;
    from.AudioDeviceId = 2;
    from.AudioInfo = {16000, zkbps16, 1};
    const std::vector<uint8_t> b = Bytes(32, 4);
    from.Data.WriteBuffer(b.data(), 32);
    from.Data.SetPosition(8);
    from.SizeData = 16;
    to.Assign(from);
    EXPECT_EQ(to.UserGUID, from.UserGUID);
    EXPECT_EQ(to.StartTime, 123);
    EXPECT_EQ(to.MSecTime, 20u);
    EXPECT_EQ(to.AudioDeviceId, 2);
    EXPECT_EQ(to.AudioInfo.SamplesPerSec, 16000);
    ASSERT_EQ(to.Data.Size(), 16);
    EXPECT_EQ(std::memcmp(to.Data.Memory(), b.data() + 8, 16), 0);
    // A count beyond what the source holds copies what is there.
    from.Data.SetPosition(30);
    to.Assign(from);
    EXPECT_EQ(to.Data.Size(), 2);
    TZkTrackData zero;
    EXPECT_EQ(zero.SizeData, 0);
    EXPECT_EQ(zero.Data.Size(), 0);
}

// ---------------------------------------------------------------------------------------------

// A producer thread per stream end queues frames while the main thread draws and deletes, and
// another thread reads timing records while they are purged and cleared.
TEST(MZkTypesThreadsConcurrency, ProducersConsumersAndThePurge) {
    TZkImageList list;
    const TGUID g = CreateGUID();
    const TZkHeaderPack pack = PackFrom(g);
    const TZkMBitmap f = Frame(3);
    constexpr int kMax = 3;
    std::atomic<bool> stop{false};
    std::atomic<int> overfull{0};
    auto produce = [&] {
        for (int i = 0; i < 3000 && !stop; ++i) {
            list.AddImageGUID(pack, 0, &f, 0, i, 0, kMax, i % 50 == 0, 0);
            list.Lock();
            if (list.GetItemCount() > kMax + 1) ++overfull;
            list.Unlock();
        }
    };
    std::thread p1(produce), p2(produce);
    std::thread reader([&] {
        for (int i = 0; i < 3000 && !stop; ++i) {
            if (auto r = GetGUIDInfo(g)) (void)r->LocalTime(i);
            GetGUIDInfoWithCreate(g, i, true);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        list.Lock();
        if (list.GetItemCount() > 0) {
            (void)ShadeOf(list.GetItem(0)->Image);
            list.DeleteIndex(0);
        }
        list.Unlock();
        if (i % 100 == 0) GUIDTimer()->UpdateGUIDList(nullptr);
        if (i % 500 == 0) ClearAllGUID();
    }
    stop = true;
    p1.join();
    p2.join();
    reader.join();
    EXPECT_EQ(overfull, 0);
    EXPECT_LE(list.GetItemCount(), kMax + 1);
}

// A thread that holds a data list's lock across calls may call into the list again (each call
// takes the lock once more) and sees no change from another thread until it lets go.
TEST(MZkTypesThreadsConcurrency, DataListHolderCallsInAgainWhileOthersWait) {
    test::Watchdog guard("a data list held across calls");
    TZkDataList list;
    const TZkHeaderPack a = PackFrom(CreateGUID()), b = PackFrom(CreateGUID());
    const std::vector<uint8_t> bytes = Bytes(8, 1);
    std::atomic<bool> started{false};
    list.LockList();
    EXPECT_NE(list.AddBufGUID(a, bytes.data(), ZkDataTypeAudio, 8, TZkInfo{}), nullptr);
    std::thread other([&] {
        started = true;
        list.AddBufGUID(b, bytes.data(), ZkDataTypeAudio, 8, TZkInfo{});
    });
    for (int i = 0; i < 10000000 && !started; ++i) std::this_thread::yield();
    bool unchanged = true;
    for (int i = 0; i < 1000; ++i) unchanged = unchanged && list.GetItemCount() == 1 && list.GetGUID(b, 0) == nullptr;
    EXPECT_TRUE(started);
    EXPECT_TRUE(unchanged);
    EXPECT_NE(list.AddBufGUID(a, bytes.data(), ZkDataTypeAudio, 8, TZkInfo{}), nullptr);  // appended to a's item
    list.UnlockList();
    other.join();
    EXPECT_EQ(list.GetItemCount(), 2);
    EXPECT_EQ(list.GetGUID(a, ZkDataTypeAudio)->List.front()->Data.Size(), 16);
}

}  // namespace
}  // namespace orbusta
