// The loop buffer on its own: empty reads, time length, resizing with a
// wrapped ring, and the play buffer's two GOPs read back newer first.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vdchunks.h"
#include "vdloopbuf.h"

namespace {

constexpr u32 kBufMiB = 1024 * 1024;

struct Raw {
    tagRawData raw{};
    std::vector<u8> bytes;
    Raw(u32 id, bool key, u32 len, u32 ts = 0, u16 w = 352, u16 h = 288) : bytes(len) {
        for (u32 i = 0; i < len; ++i) bytes[i] = static_cast<u8>(id * 31 + i);
        raw.m_pbyData = bytes.data();
        raw.m_dwMediaType = 106;
        raw.m_dwDataLen = len;
        raw.m_dwFrameId = id;
        raw.m_dwTimeStamp = ts;
        raw.m_qwRawTimeStamp = ts;
        VDKind(raw) = key ? 0 : 1;
        VDFrameRate(raw) = 25;
        raw.video.m_wWidth = w;
        raw.video.m_wHeight = h;
    }
};

std::vector<u8> Bytes(const tagRawData& f) { return {f.m_pbyData, f.m_pbyData + f.m_dwDataLen}; }

TEST(LoopBuf, EmptyAndRecordOnlyReadsGiveEmpty) {
    CVDVideoLoopBuf lb;
    ASSERT_EQ(lb.Init(0, kBufMiB, 0), 0);
    EXPECT_EQ(lb.GetTimeLen(), 0u);
    tagRawData out{};
    EXPECT_EQ(lb.ReadAFrame(&out, 2, 0), VD_ERR_EMPTY);
    // A record without payload leaves exactly the record and its word.
    Raw bare(1, true, 0);
    u8 one = 0;
    bare.raw.m_pbyData = &one;
    ASSERT_EQ(lb.WriteAFrame(&bare.raw), 0);
    EXPECT_EQ(lb.AvailableRead(), CVDVideoLoopBuf::kFrameOverhead);
    EXPECT_EQ(lb.ReadAFrame(&out, 1, 0), VD_ERR_EMPTY);
    EXPECT_EQ(lb.AvailableRead(), CVDVideoLoopBuf::kFrameOverhead);
}

TEST(LoopBuf, TimeLengthFallsBackToTheFrameRateWhenStampsRunBackwards) {
    CVDVideoLoopBuf lb;
    ASSERT_EQ(lb.Init(0, kBufMiB, 0), 0);
    Raw a(1, true, 10, 1000), b(2, false, 10, 500), c(3, false, 10, 600);
    ASSERT_EQ(lb.WriteAFrame(&a.raw), 0);
    ASSERT_EQ(lb.WriteAFrame(&b.raw), 0);
    ASSERT_EQ(lb.WriteAFrame(&c.raw), 0);
    EXPECT_EQ(lb.GetTimeLen(), 1000u / 25 * 3);
    tagRawData out{};
    ASSERT_EQ(lb.ReadAFrame(&out, 1, 0), 0);
    EXPECT_EQ(lb.GetTimeLen(), 1000u / 25 * 2);  // oldest is now 1000, newest 600
}

// Made-up stamps (render mode 1) are exact after hours: frame n of a run at
// rate r is stamped n * 1000 / r ms, also across a change of rate.
TEST(LoopBuf, MadeUpStampsStayExactAfterHours) {
    struct Case {
        u32 rate;
        u32 frames;
    };
    // 30 fps for ten hours; 60 fps then 24 fps for a few.
    const Case cases[] = {{30, 30 * 3600 * 10}, {60, 60 * 3600 * 3}, {24, 24 * 3600 * 2}};
    CVDVideoLoopBuf lb;
    ASSERT_EQ(lb.Init(0, kBufMiB, 1), 0);
    Raw f(1, true, 1);
    u32 id = 0;
    u64 base = 0;
    tagRawData out{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        VDFrameRate(f.raw) = static_cast<u8>(c.rate);
        u32 wrong = 0;
        for (u32 n = id == 0 ? 0 : 1; n <= c.frames; ++n) {
            f.raw.m_dwFrameId = ++id;
            VDKind(f.raw) = id == 1 ? 0 : 1;
            ASSERT_EQ(lb.WriteAFrame(&f.raw), 0);
            if (f.raw.m_qwRawTimeStamp != base + u64{n} * 1000 / c.rate && wrong++ < 3)
                ADD_FAILURE() << "frame " << n << ": " << f.raw.m_qwRawTimeStamp;
            ASSERT_EQ(lb.ReadAFrame(&out, 1, 0), 0);
        }
        EXPECT_EQ(wrong, 0u);
        base += u64{c.frames} * 1000 / c.rate;
    }
}

// The payload starts at data + offset; the stored record says offset 0.
TEST(LoopBuf, PayloadIsTakenFromTheOffset) {
    CVDVideoLoopBuf lb;
    ASSERT_EQ(lb.Init(0, kBufMiB, 0), 0);
    Raw f(1, true, 20);
    f.raw.m_dwReserved = 4;
    f.raw.m_dwDataLen = 16;
    ASSERT_EQ(lb.WriteAFrame(&f.raw), 0);
    tagRawData out{};
    ASSERT_EQ(lb.ReadAFrame(&out, 1, 0), 0);
    EXPECT_EQ(out.m_dwReserved, 0u);
    EXPECT_EQ(Bytes(out), std::vector<u8>(f.bytes.begin() + 4, f.bytes.end()));
}

// Frames that wrap round the end of the ring, and the frame kept behind the
// read position, survive a resize in both directions.
TEST(LoopBuf, ResizeKeepsTheCachedFrameAndEveryUnreadFrame) {
    CVDVideoLoopBuf lb;
    ASSERT_EQ(lb.Init(0, 10000, 0), 0);
    std::vector<Raw> frames;
    for (u32 id = 1; id <= 40; ++id) frames.emplace_back(id, id % 5 == 1, 900 + id);
    size_t next = 0, taken = 0;
    tagRawData out{};
    // Fill, then alternate reads and writes so the ring wraps.
    while (next < 8) ASSERT_EQ(lb.WriteAFrame(&frames[next++].raw), 0);
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(lb.ReadAFrame(&out, 1, 0), 0);
        EXPECT_EQ(Bytes(out), frames[taken++].bytes);
        ASSERT_EQ(lb.WriteAFrame(&frames[next++].raw), 0);
    }
    const u32 cached = lb.CacheBufSize(), unread = lb.AvailableRead();
    ASSERT_GT(cached, 0u);
    EXPECT_EQ(lb.Resize(cached + unread - 1), VD_ERR_PARAM);
    ASSERT_EQ(lb.Resize(50000), 0);
    EXPECT_EQ(lb.RingBytes(), 50000u);
    EXPECT_EQ(lb.CacheBufSize(), cached);
    EXPECT_EQ(lb.AvailableRead(), unread);
    while (next < frames.size()) ASSERT_EQ(lb.WriteAFrame(&frames[next++].raw), 0);
    ASSERT_EQ(lb.ReadAFrame(&out, 1, 0), 0);
    EXPECT_EQ(Bytes(out), frames[taken++].bytes);
    ASSERT_EQ(lb.Resize(lb.CacheBufSize() + lb.AvailableRead()), 0);  // exactly what it holds
    EXPECT_EQ(lb.AvailableWrite(), 0u);
    while (lb.ReadAFrame(&out, 1, 0) == 0) EXPECT_EQ(Bytes(out), frames[taken++].bytes);
    EXPECT_EQ(taken, frames.size());
}

// The play buffer's chunk queue against a counting byte queue: appends that
// cross chunk ends, drops that empty chunks, copies from any offset; it
// never owns more than its cap, refuses what does not fit without harm, and
// once filled takes no new chunks however long it runs.
TEST(ChunkQueue, HoldsWhatWasAppendedAndReusesItsChunksWithinTheCap) {
    constexpr u32 kChunk = CVDChunkQueue::kChunkBytes;
    CVDChunkQueue q(3 * kChunk + kChunk / 2);  // three whole chunks
    // Byte n appended is n mod 256, so what is held is a run of counts: the
    // pattern from (front + offset) mod 256 on.
    std::vector<u8> pattern(3 * kChunk + 256);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<u8>(i);
    std::mt19937 rng(54);
    u32 next = 0, front = 0, held = 0;
    std::vector<u8> got(3 * kChunk);
    const auto matches = [&](u32 off, u32 len) {
        q.CopyOut(off, got.data(), len);
        return std::memcmp(got.data(), pattern.data() + (front + off) % 256, len) == 0;
    };
    u32 ownedAfterWarmUp = 0;
    for (int step = 0; step < 160; ++step) {
        SCOPED_TRACE(step);
        // Appends of a few bytes to more than a chunk, drops of a few bytes
        // to everything.
        const u32 add = std::uniform_int_distribution<u32>(1, kChunk + kChunk / 3)(rng);
        if (add > q.Room()) {
            const u32 owned = q.OwnedBytes();
            EXPECT_FALSE(q.Reserve(add));
            EXPECT_EQ(q.OwnedBytes(), owned);
        } else {
            ASSERT_TRUE(q.Reserve(add));
            q.Append(pattern.data() + next % 256, add);
            next += add;
            held += add;
        }
        const u32 drop = step % 7 == 6 ? q.Size() : std::uniform_int_distribution<u32>(0, q.Size())(rng) / 2;
        q.Drop(drop);
        front += drop;
        held -= drop;
        ASSERT_EQ(q.Size(), held);
        EXPECT_LE(q.OwnedBytes(), 3 * kChunk);
        if (step == 60) ownedAfterWarmUp = q.OwnedBytes();
        if (step > 60) {
            EXPECT_EQ(q.OwnedBytes(), ownedAfterWarmUp);
        }
        // The whole content, and a piece that starts inside it.
        ASSERT_TRUE(matches(0, q.Size()));
        ASSERT_TRUE(matches(q.Size() / 3, q.Size() - q.Size() / 3));
    }
    EXPECT_EQ(ownedAfterWarmUp, 3 * kChunk);
}

class PlayBufTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(lb.Init(0, 16 * kBufMiB, 0), 0); }
    // Feeds the GOPs through the frame ring and consumes them, so each is
    // recorded as the decode thread would.
    void Play(std::vector<Raw>& frames) {
        tagRawData out{};
        for (Raw& f : frames) {
            ASSERT_EQ(lb.WriteAFrame(&f.raw), 0);
            ASSERT_EQ(lb.ReadAFrame(&out, 1, 0), 0);
        }
    }
    std::vector<std::vector<u8>> ReadAll(std::vector<u32>* ids) {
        std::vector<std::vector<u8>> got;
        tagRawData out{};
        int r;
        while ((r = lb.ReadPlayBuf(&out)) == 0) {
            ids->push_back(out.m_dwFrameId);
            got.push_back(Bytes(out));
        }
        EXPECT_EQ(r, VD_ERR_EMPTY);
        return got;
    }
    CVDVideoLoopBuf lb;
};

TEST_F(PlayBufTest, AThirdKeyFrameDropsTheFirstGopAndReadsGiveTheNewerFirst) {
    std::vector<Raw> frames;
    // GOP 1: ids 1-3 (ts 100..), GOP 2: 4-6 (ts 400..), GOP 3: 7-8 (ts 700..).
    for (u32 id = 1; id <= 8; ++id) frames.emplace_back(id, id == 1 || id == 4 || id == 7, 1000 + 97 * id, id * 100);
    std::vector<Raw> first(frames.begin(), frames.begin() + 6), rest(frames.begin() + 6, frames.end());
    Play(first);
    EXPECT_EQ(lb.ReverseStartTs(), 100u);
    Play(rest);
    EXPECT_EQ(lb.ReverseStartTs(), 400u);
    std::vector<u32> ids;
    const auto got = ReadAll(&ids);
    EXPECT_EQ(ids, (std::vector<u32>{7, 8, 4, 5, 6}));
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(got[i], frames[ids[i] - 1].bytes) << ids[i];
    // Used up: nothing more until recording starts again.
    tagRawData out{};
    EXPECT_EQ(lb.ReadPlayBuf(&out), VD_ERR_EMPTY);
}

TEST_F(PlayBufTest, OneGopIsReadInOrderAndNothingBeforeAKeyFrame) {
    Raw lead(1, false, 300);
    EXPECT_EQ(lb.WritePlayBuf(&lead.raw), VD_ERR_NOT_YET);
    std::vector<Raw> gop;
    for (u32 id = 2; id <= 5; ++id) gop.emplace_back(id, id == 2, 300 + id, id * 40);
    Play(gop);
    std::vector<u32> ids;
    const auto got = ReadAll(&ids);
    EXPECT_EQ(ids, (std::vector<u32>{2, 3, 4, 5}));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], gop[i].bytes);
}

TEST_F(PlayBufTest, GrowsForLargeGopsAndRefusesHugeFramesOfSmallPictures) {
    std::vector<Raw> frames;
    for (u32 id = 1; id <= 6; ++id) frames.emplace_back(id, id == 1 || id == 4, 300000 + id, id * 40);
    Play(frames);  // two GOPs of 900 KB: the 1 MiB start grows
    std::vector<u32> ids;
    auto got = ReadAll(&ids);
    EXPECT_EQ(ids, (std::vector<u32>{4, 5, 6, 1, 2, 3}));
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(got[i], frames[ids[i] - 1].bytes);

    ASSERT_EQ(lb.FreePlayBuf(), 0);
    Raw big(10, true, 1500000, 0, 1920, 1080), bigger(11, true, 1500000, 0, 2560, 1440);
    EXPECT_EQ(lb.WritePlayBuf(&big.raw), VD_ERR_NOT_YET);
    EXPECT_EQ(lb.WritePlayBuf(&bigger.raw), 0);
    Raw tooBig(12, true, 2 * kBufMiB, 0, 3840, 2160);
    EXPECT_EQ(lb.WritePlayBuf(&tooBig.raw), VD_ERR_NOT_YET);
    ids.clear();
    got = ReadAll(&ids);
    EXPECT_EQ(ids, (std::vector<u32>{11}));
}

// Long GOPs: the play buffer stays within its cap. At the cap the older GOP
// goes first, then the only one (nothing is recorded until the next key
// frame); what is kept reads back whole.
TEST_F(PlayBufTest, LongGopsStayWithinTheCapDroppingTheOldestFirst) {
    constexpr u32 kLen = 512 * 1024;
    constexpr u32 kPerCap = CVDVideoLoopBuf::kPlayMaxBytes / kLen;  // frames the cap holds
    u32 id = 0, most = 0;
    const auto play = [&](u32 count, bool keyFirst) {
        for (u32 i = 0; i < count; ++i) {
            std::vector<Raw> one;
            ++id;
            one.emplace_back(id, keyFirst && i == 0, kLen, id * 40);
            Play(one);
            most = std::max(most, lb.PlayBufBytes());
        }
    };
    struct Case {
        const char* name;
        u32 first, second;  // frames of a first GOP and of a second one (0: none)
        u32 keptFrom, keptTo;  // ids read back
    };
    const Case cases[] = {
        // Two GOPs together above the cap: the first goes.
        {"older GOP dropped", kPerCap / 2 + 10, kPerCap / 2, kPerCap / 2 + 11, kPerCap + 10},
        // One GOP above the cap: dropped; the next GOP is recorded whole.
        {"only GOP dropped", kPerCap + 20, 5, kPerCap + 21, kPerCap + 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(lb.FreePlayBuf(), 0);
        id = 0;
        play(c.first, true);
        play(c.second, true);
        EXPECT_LE(most, CVDVideoLoopBuf::kPlayMaxBytes);
        std::vector<u32> ids, want;
        const auto got = ReadAll(&ids);
        for (u32 k = c.keptFrom; k <= c.keptTo; ++k) want.push_back(k);
        EXPECT_EQ(ids, want);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), Raw(c.keptFrom, true, kLen).bytes);
    }
}

TEST_F(PlayBufTest, OffStopsRecordingAndFreeForgetsEverything) {
    std::vector<Raw> frames;
    for (u32 id = 1; id <= 3; ++id) frames.emplace_back(id, id == 1, 100, id * 40);
    lb.SetPlayBufOff(1);
    Play(frames);
    tagRawData out{};
    EXPECT_EQ(lb.ReadPlayBuf(&out), VD_ERR_EMPTY);
    EXPECT_EQ(lb.ReverseStartTs(), 0u);
    lb.SetPlayBufOff(0);
    Play(frames);
    EXPECT_EQ(lb.ReverseStartTs(), 40u);
    ASSERT_EQ(lb.FreePlayBuf(), 0);
    EXPECT_EQ(lb.ReverseStartTs(), 0u);
    EXPECT_EQ(lb.ReadPlayBuf(&out), VD_ERR_EMPTY);
}

}  // namespace
