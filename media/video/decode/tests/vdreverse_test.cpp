// Reverse play with the software back end on ffmpeg-made clips of three
// GOPs, on the module's manual clock: the switch in and out, the pictures
// shown newest first and their pace, high-resolution thinning, and the
// refusal of earlier pictures when normal play resumes.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "nexort/dllmanage.h"
#include "vdclips.h"
#include "vdharness.h"

namespace {

using vdtest::ManualClock;
using vdtest::WaitUntil;

constexpr u32 kTs0 = 1000;  // time stamp of the first frame; 40 ms apart

struct Shown {
    std::mutex mx;
    std::vector<u32> ids;
    std::vector<u64> times;
    size_t Count() {
        std::lock_guard<std::mutex> g(mx);
        return ids.size();
    }
};

int OnPicture(int port, __tVXFrameInfo* f, void* user) {
    if (port < 0 || !f) return 0;
    auto* s = static_cast<Shown*>(user);
    std::lock_guard<std::mutex> g(s->mx);
    s->ids.push_back(f->m_dwFrameId);
    s->times.push_back(VDClock().Now());
    return 0;
}

class ReversePlay : public ::testing::Test {
protected:
    void SetUp() override {
        Dll_StartUp(nullptr);
        VXVD_SetStatusWaitLimit(10000);
        VXVD_SetFrontCallbacks(OnPicture, nullptr, nullptr);
        ASSERT_EQ(VXVD_Create(&port, 0), 0);
        ASSERT_EQ(VXVD_GetStream(port, &stream), 0);
        ASSERT_EQ(VXVD_SetRenderMode(port, 0), 0);
        ASSERT_EQ(VXVD_SetPDecCallBack(port, &shown), 0);
        const u32 oneThread[2] = {0, 1};  // a picture out of every frame
        ASSERT_EQ(stream->SetDecodeState(4, oneThread), 0);
        ASSERT_EQ(stream->Open(48 * 1024 * 1024), 0);
        ASSERT_EQ(VXVD_StartVideoDec(port), 0);
    }
    void TearDown() override {
        VXVD_Cleanup();
        VXVD_SetStatusWaitLimit(60000);
    }
    void Load(const char* name, u16 w, u16 h) {
        m_w = w;
        m_h = h;
        pkts = vdclip::Cut(std::string(VD_CLIP_DIR) + "/clip." + name);
        ASSERT_EQ(pkts.size(), 75u);
        for (size_t i : {0, 25, 50}) ASSERT_TRUE(pkts[i].key) << i;
    }
    // Packets first..last as frames first + 1 ..
    void Feed(size_t first, size_t last) {
        for (size_t i = first; i <= last; ++i) {
            tagRawData f = vdclip::Record(pkts[i], i, 106, m_w, m_h, 25);
            f.m_dwTimeStamp += kTs0;
            ASSERT_EQ(VXVD_InputAFrame(port, &f), 0) << i;
        }
    }
    void FeedEnd() {
        u8 byte = 0;
        tagRawData f = vdclip::Record(pkts[0], 0, 106, m_w, m_h, 25);
        f.m_pbyData = &byte;
        f.m_dwDataLen = 1;
        VDKind(f) = 0x80;
        ASSERT_EQ(VXVD_InputAFrame(port, &f), 0);
    }
    // The pictures shown after the first n.
    std::pair<std::vector<u32>, std::vector<i64>> After(size_t n) {
        std::lock_guard<std::mutex> g(shown.mx);
        std::vector<u32> ids(shown.ids.begin() + static_cast<long>(n), shown.ids.end());
        std::vector<i64> gaps;
        for (size_t i = n + 1; i < shown.times.size(); ++i)
            gaps.push_back(static_cast<i64>(shown.times[i] - shown.times[i - 1]));
        return {ids, gaps};
    }
    // Forward play of all three GOPs, then reverse play on.
    void ForwardThenReverse() {
        Feed(0, 74);
        ASSERT_TRUE(WaitUntil([&] { return shown.Count() == 75; }, 20000));
        u32 ts = 0;
        ASSERT_EQ(stream->SetReversePlay(1, &ts, 1), 0);
        // The recorded GOPs are the last two: the host feeds from the second.
        EXPECT_EQ(ts, kTs0 + 25 * 40);
    }

    // The earlier GOP and the end of the stream, fed while the stream is
    // paused, so that they are there before the recorded GOPs run out
    // however slowly this thread is scheduled. The manual clock stands
    // still meanwhile.
    void FeedEarlierGop() {
        ASSERT_EQ(VXVD_PauseVideoDec(port), 0);
        Feed(0, 24);
        FeedEnd();
        ASSERT_EQ(VXVD_ResumeVideoDec(port), 0);
    }

    ManualClock clock;
    Shown shown;
    std::vector<vdclip::Packet> pkts;
    u16 m_w = 0, m_h = 0;
    int port = -1;
    CVDStream* stream = nullptr;
};

TEST_F(ReversePlay, SwitchRefusalsBeforeAGopAndForLongGops) {
    u32 ts = 7;
    EXPECT_EQ(stream->SetReversePlay(1, &ts, 1), 40);  // nothing recorded yet
    EXPECT_EQ(stream->SetReversePlay(0, &ts, 1), 0);   // already off
    EXPECT_EQ(ts, 7u);
    VDStreamProbe::SetKeyFrameInterval(stream, 81);
    EXPECT_EQ(stream->SetReversePlay(1, &ts, 1), VD_ERR_HW);
    VDStreamProbe::SetKeyFrameInterval(stream, 80);
    EXPECT_EQ(stream->SetReversePlay(1, &ts, 1), 40);
    ASSERT_EQ(VXVD_StopVideoDec(port), 0);
    EXPECT_EQ(stream->SetReversePlay(1, &ts, 1), VD_ERR_STATUS);
}

TEST_F(ReversePlay, ShowsTheForwardPicturesInReverseOrder40msApart) {
    Load("gop1080", 1920, 1080);
    ForwardThenReverse();
    FeedEarlierGop();
    ASSERT_TRUE(WaitUntil([&] { return shown.Count() >= 150; }, 30000)) << shown.Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto [ids, gaps] = After(75);
    std::vector<u32> want;
    for (u32 id = 75; id >= 1; --id) want.push_back(id);
    EXPECT_EQ(ids, want);
    ASSERT_EQ(gaps.size(), 74u);
    for (i64 g : gaps) EXPECT_EQ(g, 40);
    // The snapshot during reverse play is the last picture shown.
    std::vector<u8> buf(1920 * 1080 * 3 / 2);
    __tVXFrameInfo cur{};
    cur.m_pData = buf.data();
    cur.m_dwLength = static_cast<u32>(buf.size());
    ASSERT_EQ(VXVD_GetCurrentFrame(port, &cur), 0);
    EXPECT_EQ(cur.m_dwFrameId, 1u);
    EXPECT_EQ(cur.m_dwFrameType, 112u);
}

TEST_F(ReversePlay, HighResolutionKeepsEveryThirdNonKeyPicture120msApart) {
    Load("gop1440", 2560, 1440);
    ForwardThenReverse();
    FeedEarlierGop();
    ASSERT_TRUE(WaitUntil([&] { return shown.Count() >= 75 + 27; }, 30000)) << shown.Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto [ids, gaps] = After(75);
    std::vector<u32> want;
    for (u32 key : {51u, 26u, 1u})
        for (u32 k = 24;; k -= 3) {
            want.push_back(key + k);
            if (k == 0) break;
        }
    EXPECT_EQ(ids, want);
    for (i64 g : gaps) EXPECT_EQ(g, 120);
}

TEST_F(ReversePlay, NormalPlayResumesAfterTheLastPictureShownInReverse) {
    Load("gop1080", 1920, 1080);
    ForwardThenReverse();
    // Without the earlier GOP the newest one is shown, down to its key
    // picture (id 51); the next GOP waits for one before it.
    ASSERT_TRUE(WaitUntil([&] { return shown.Count() >= 100; }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(shown.Count(), 100u);
    EXPECT_EQ(After(99).first, std::vector<u32>{51});
    u32 ts = 0;
    ASSERT_EQ(stream->SetReversePlay(0, &ts, 1), 0);
    EXPECT_EQ(ts, kTs0 + 50 * 40);  // the key picture last shown
    Feed(25, 74);
    ASSERT_TRUE(WaitUntil([&] { return shown.Count() >= 125; }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<u32> want;
    for (u32 id = 51; id <= 75; ++id) want.push_back(id);
    EXPECT_EQ(After(100).first, want);
    // Reverse play has ended there: a step back to the first GOP shows it.
    Feed(0, 24);
    ASSERT_TRUE(WaitUntil([&] { return shown.Count() >= 150; }, 10000)) << shown.Count();
    want.clear();
    for (u32 id = 1; id <= 25; ++id) want.push_back(id);
    EXPECT_EQ(After(125).first, want);
}

// A reset of the pictures (a seek) while reverse play waits for an earlier
// GOP drops what was recorded: after the seek only the GOP fed then is shown.
TEST_F(ReversePlay, PictureResetDropsTheRecordedGops) {
    Load("gop1080", 1920, 1080);
    ForwardThenReverse();
    ASSERT_TRUE(WaitUntil([&] { return shown.Count() >= 100; }, 20000));
    ASSERT_EQ(VXVD_PauseVideoDec(port), 0);
    ASSERT_EQ(VXVD_ResetBuffer(port, 3), 0);
    Feed(0, 24);
    FeedEnd();
    ASSERT_EQ(VXVD_ResumeVideoDec(port), 0);
    ASSERT_TRUE(WaitUntil([&] { return shown.Count() >= 125; }, 20000)) << shown.Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<u32> want;
    for (u32 id = 25; id >= 1; --id) want.push_back(id);
    EXPECT_EQ(After(100).first, want);
}

}  // namespace
