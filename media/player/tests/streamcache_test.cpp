// Stream cache: enabling, clearing on a new source, growth and the drop of
// the oldest frames, and the copy of the recent past. Arrival times come from
// a replaced clock, so nothing waits in real time.
#include "nexoplay/streamcache.h"

#include <gtest/gtest.h>

#include <vector>

#include "nexoplay/tsconvert.h"

namespace {

u64 g_qwCacheNow = 0;
u64 CacheClockNow() { return g_qwCacheNow; }

class StreamCache : public testing::Test {
protected:
    void SetUp() override {
        TsSetClock(&CacheClockNow);
        g_qwCacheNow = 13'000'000'000ull;
    }
    void TearDown() override { TsSetClock(nullptr); }

    // One frame of nBytes arriving at the replaced clock's time plus nAtMs.
    int Input(u32 dwId, u32 nBytes, u64 nAtMs, int nIsVideo = 1, int nIndex = 0, u32 dwSsrc = 5) {
        m_payload.assign(nBytes, static_cast<u8>(dwId));
        tagRawData f{};
        f.m_pbyData = m_payload.data();
        f.m_dwDataLen = nBytes;
        f.m_dwFrameId = dwId;
        f.m_dwSSRC = dwSsrc;
        f.m_dwTimeStamp = dwId * 3600;
        f.m_qwRawTimeStamp = 777;
        const u64 qwBase = g_qwCacheNow;
        g_qwCacheNow = qwBase + nAtMs;
        const int r = m_cache.InputFrame(&f, nIsVideo, nIndex);
        g_qwCacheNow = qwBase;
        return r;
    }
    // Frame ids held by a loop buffer, oldest first (reads it empty).
    static std::vector<u32> Drain(CLoopBuf& b) {
        std::vector<u32> ids;
        tagRawData f;
        while (b.ReadAFrame(&f, 1) == 0) ids.push_back(f.m_dwFrameId);
        return ids;
    }

    CStreamCache m_cache;
    std::vector<u8> m_payload;
};

TEST_F(StreamCache, TimeLengthsAndSwitchingOff) {
    EXPECT_EQ(Input(1, 100, 0), 2);  // disabled: nothing stored
    EXPECT_EQ(m_cache.Init(500, 0), 1);
    EXPECT_EQ(m_cache.Init(3600001, 0), 1);
    EXPECT_EQ(m_cache.Init(1000, 0), 0);
    EXPECT_EQ(m_cache.Init(2000, 0), 2);
    EXPECT_EQ(Input(1, 100, 0), 0);
    EXPECT_EQ(Input(2, 100, 0, 1, 1), 1);  // video needs index 0
    EXPECT_EQ(Input(2, 100, 0, 0, 0), 1);  // audio needs 1 or 2
    EXPECT_EQ(Input(2, 100, 0, 0, 3), 1);
    EXPECT_EQ(m_cache.Init(0, 0), 0);
    EXPECT_EQ(Input(3, 100, 0), 2);
    EXPECT_EQ(m_cache.RingBytes(CStreamCache::kVideo), 0u);
    EXPECT_EQ(m_cache.Init(3600000, 0), 0);
    EXPECT_EQ(m_cache.RingBytes(CStreamCache::kVideo), 3u << 20);
    EXPECT_EQ(m_cache.RingBytes(CStreamCache::kAudio2), 512u << 10);
}

TEST_F(StreamCache, FirstFrameOfEachStreamAndNewSourcesClearEverything) {
    ASSERT_EQ(m_cache.Init(10000, 0), 0);
    EXPECT_EQ(Input(1, 1000, 0), 0);
    EXPECT_EQ(Input(2, 1000, 40), 0);
    EXPECT_EQ(m_cache.FramesHeld(CStreamCache::kVideo), 2u);
    // The first audio frame clears the video buffer too.
    EXPECT_EQ(Input(3, 200, 50, 0, CStreamCache::kAudio1), 0);
    EXPECT_EQ(m_cache.FramesHeld(CStreamCache::kVideo), 0u);
    EXPECT_EQ(m_cache.FramesHeld(CStreamCache::kAudio1), 1u);
    EXPECT_EQ(Input(4, 1000, 80), 0);
    EXPECT_EQ(Input(5, 200, 90, 0, CStreamCache::kAudio1), 0);
    EXPECT_EQ(m_cache.FramesHeld(CStreamCache::kVideo), 1u);
    EXPECT_EQ(m_cache.FramesHeld(CStreamCache::kAudio1), 2u);
    // A new SSRC on video clears the audio as well.
    EXPECT_EQ(Input(6, 1000, 120, 1, 0, 9), 0);
    EXPECT_EQ(m_cache.FramesHeld(CStreamCache::kVideo), 1u);
    EXPECT_EQ(m_cache.FramesHeld(CStreamCache::kAudio1), 0u);
}

// 30 frames of 100 KiB fill the 3 MiB video ring over 12000 ms; the 31st
// finds no room.
struct FullRingCase {
    u32 dwTimeLen;
    u32 dwMaxRing;
    u32 dwRingAfter;
    u32 dwFramesAfter;
    u32 dwOldestAfter;
};

class StreamCacheFull : public StreamCache, public testing::WithParamInterface<FullRingCase> {};

TEST_P(StreamCacheFull, GrowsOrDropsTheThreeOldest) {
    const FullRingCase& c = GetParam();
    ASSERT_EQ(m_cache.Init(c.dwTimeLen, 0), 0);
    m_cache.SetMaxRing(c.dwMaxRing);
    constexpr u32 kFrame = 100 * 1024;
    for (u32 i = 0; i < 30; ++i) ASSERT_EQ(Input(i, kFrame, i * 12000ull / 29), 0) << i;
    ASSERT_EQ(m_cache.FramesHeld(CStreamCache::kVideo), 30u);
    EXPECT_EQ(Input(30, kFrame, 12400), 0);
    EXPECT_EQ(m_cache.RingBytes(CStreamCache::kVideo), c.dwRingAfter);
    EXPECT_EQ(m_cache.FramesHeld(CStreamCache::kVideo), c.dwFramesAfter);
    CLoopBuf dst;
    ASSERT_EQ(dst.Init(m_cache.BytesHeld(CStreamCache::kVideo), 2u << 20), 0u);
    m_cache.CopyRecent(nullptr, nullptr, &dst);
    const auto ids = Drain(dst);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), c.dwOldestAfter);
    EXPECT_EQ(ids.back(), 30u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamCacheFull,
    testing::Values(
        // 302000 x 3145728 / 12000: every frame kept.
        FullRingCase{300000, CStreamCache::kDefaultMaxRing, 79167488, 31, 0},
        // The time length is covered: the three oldest go (the copy then
        // keeps the frames of the last 10000 ms).
        FullRingCase{10000, CStreamCache::kDefaultMaxRing, 3u << 20, 28, 6},
        // Growth stops at the cap; what is above it drops the oldest.
        FullRingCase{300000, 3u << 20, 3u << 20, 28, 3},
        FullRingCase{300000, 4u << 20, 4u << 20, 31, 0}));

TEST_F(StreamCache, AFrameLargerThanTheEmptyRingAnswers53) {
    ASSERT_EQ(m_cache.Init(10000, 0), 0);
    m_cache.SetMaxRing(512u << 10);  // no growth
    ASSERT_EQ(Input(1, 10, 0, 0, CStreamCache::kAudio2), 0);
    // Two 300 KiB frames in the same millisecond do not fit the 512 KiB ring.
    EXPECT_EQ(Input(2, 300 * 1024, 5, 0, CStreamCache::kAudio2), 0);
    EXPECT_EQ(Input(3, 300 * 1024, 5, 0, CStreamCache::kAudio2), 0);  // drops the oldest three, then fits
    EXPECT_EQ(Input(4, 300 * 1024, 5, 0, CStreamCache::kAudio2), 53);
}

TEST_F(StreamCache, NoRoomAndNothingToDropAnswers53) {
    ASSERT_EQ(m_cache.Init(10000, 0), 0);
    m_cache.SetMaxRing(512u << 10);
    // A 2-byte frame is too short for the loop buffer to read back, so it
    // cannot be dropped; the big frame then finds no room and the call ends.
    ASSERT_EQ(Input(1, 2, 0, 0, CStreamCache::kAudio1), 0);
    EXPECT_EQ(Input(2, 524200, 5, 0, CStreamCache::kAudio1), 53);
}

TEST_F(StreamCache, CopyRecentKeepsTheLastTimeLengthInOrder) {
    ASSERT_EQ(m_cache.Init(10000, 0), 0);
    // 30 s of video, a frame every 500 ms, and audio every 250 ms.
    for (u32 i = 0; i <= 60; ++i) ASSERT_EQ(Input(i, 10 * 1024, i * 500ull), 0);
    for (u32 i = 0; i <= 120; ++i) ASSERT_EQ(Input(1000 + i, 500, i * 250ull, 0, CStreamCache::kAudio1), 0);
    EXPECT_EQ(m_cache.FramesHeld(CStreamCache::kVideo), 0u);  // the first audio frame cleared it
    for (u32 i = 0; i <= 60; ++i) ASSERT_EQ(Input(i, 10 * 1024, 30000 + i * 500ull), 0);
    CLoopBuf video, audio;
    ASSERT_EQ(video.Init(m_cache.BytesHeld(CStreamCache::kVideo), 2u << 20), 0u);
    ASSERT_EQ(audio.Init(m_cache.BytesHeld(CStreamCache::kAudio1), 512u << 10), 0u);
    EXPECT_EQ(m_cache.CopyRecent(&audio, nullptr, &video), 0);
    std::vector<u32> wantVideo, wantAudio;
    for (u32 i = 40; i <= 60; ++i) wantVideo.push_back(i);  // arrivals 50000..60000
    for (u32 i = 80; i <= 120; ++i) wantAudio.push_back(1000 + i);  // arrivals 20000..30000
    EXPECT_EQ(Drain(video), wantVideo);
    EXPECT_EQ(Drain(audio), wantAudio);
    EXPECT_EQ(m_cache.FramesHeld(CStreamCache::kVideo), wantVideo.size());
    EXPECT_EQ(m_cache.FramesHeld(CStreamCache::kAudio1), wantAudio.size());
    // The cache keeps them in arrival order too.
    CLoopBuf again;
    ASSERT_EQ(again.Init(m_cache.BytesHeld(CStreamCache::kVideo), 2u << 20), 0u);
    m_cache.CopyRecent(nullptr, nullptr, &again);
    EXPECT_EQ(Drain(again), wantVideo);
}

}  // namespace
