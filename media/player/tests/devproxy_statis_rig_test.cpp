// The statistics of a stream played on the rig's X server through the real
// decoder, player and audio decoder: what the record says against what was
// fed, the buffer reset, and the pictures of reverse play.
#include <thread>

#include "playrig.h"

using namespace playrig;

namespace {

// A bitrate in kbit/s as the decoders compute it: bytes over the whole
// seconds of their window. The window runs from the first frame the decoder
// took to the last one counted: a first frame taken late (a slow decoder
// open under the sanitizer) shortens it, so any whole second up to the
// feeding's length may apply; the candidates lie far apart.
bool BitrateOf(u64 qwBytes, u32 dwRate, u64 qwMaxSeconds) {
    for (u64 s = 1; s <= qwMaxSeconds; ++s)
        if (qwBytes * 8 / s / 1000 == dwRate) return true;
    return false;
}

class StatisPlay : public Play {
public:
    // The suite's own clip only (the play suite's short one is not used).
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(StartOnRigDisplay("dvstatis", &s_dir));
        ASSERT_TRUE(s_long.Make(s_dir + "/long", kW, kH, 2.5));
    }
    // Feeds the clip's video and audio frames at one and a half times their
    // presentation times (the decoders' windows then span well over a
    // second even when their first frame is taken late); the whole seconds
    // it took, rounded up, into *pSeconds.
    void FeedPaced(const TClip& c, u64* pSeconds) {
        const auto t0 = std::chrono::steady_clock::now();
        size_t v = 0, a = 0;
        while (v < c.video.size() || a < c.audio.size()) {
            const bool video = a == c.audio.size() || (v < c.video.size() && c.video[v].ptsMs <= c.audio[a].ptsMs);
            const rig::TMediaFrame& f = video ? c.video[v] : c.audio[a];
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(f.ptsMs * 3 / 2));
            if (video) {
                tagRawData r = VideoRecord(f, static_cast<u32>(v + 1), static_cast<u16>(c.w), static_cast<u16>(c.h));
                // The last frame ends the stream: the decoder gives out what it holds.
                if (v + 1 == c.video.size()) r.video.m_byFrameType |= 0x80;
                ASSERT_EQ(DUDOVO_InputVideoData(m_port, &r), 1) << v;
                ++v;
            } else {
                tagRawData r = AudioRecord(f, static_cast<u32>(a + 1), 48000);
                ASSERT_EQ(DUDOVO_InputAudioData(m_port, &r), 1) << a;
                ++a;
            }
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        *pSeconds = static_cast<u64>(ms.count()) / 1000 + 1;
    }
    TVxvDecStatisEx Record() {
        TVxvDecStatisEx st{};
        st.dwSize = sizeof st;
        EXPECT_EQ(DUDOVO_GetDecoderStatisEx(m_port, &st), 1) << DUDOVO_GetLastError(m_port);
        return st;
    }
    static inline TClip s_long;
};

}  // namespace

TEST_F(StatisPlay, RecordMatchesThePlayedStream) {
    THost& host = m_host;
    xcb_window_t win = 0;
    ASSERT_NO_FATAL_FAILURE(OpenAndPlay(&win));
    u64 qwFedSeconds = 0;
    ASSERT_NO_FATAL_FAILURE(FeedPaced(s_long, &qwFedSeconds));
    const size_t n = s_long.video.size();
    ASSERT_TRUE(host.WaitFor([&] { return host.pictures.size() >= n; })) << host.pictures.size() << " of " << n;

    const TVxvDecStatisEx st = Record();
    EXPECT_EQ(st.dwSize, 96u);
    // The decoder also received the end-of-stream record the port adds after the last frame.
    EXPECT_EQ(st.dwVideoRecvFrame, n + 1);
    EXPECT_EQ(st.dwAudioRecvFrame, s_long.audio.size());
    EXPECT_EQ(st.dwVideoLoseFrame + st.dwAudioLoseFrame, 0u);
    EXPECT_EQ(st.dwDecdWidth, u32{kW});
    EXPECT_EQ(st.dwDecdHeight, u32{kH});
    EXPECT_EQ(st.dwWaitKeyFrame, 0u);
    // The video bitrate of the first 50 frames (an H.264 key frame less its
    // 512 bytes of parameter sets), about 2.5 s at this pace; the 60-second
    // average over the same frames with every byte.
    u64 qwWindow = 0, qwAll = 0;
    for (size_t i = 0; i < 50; ++i) {
        const u64 len = s_long.video[i].data.size();
        qwAll += len;
        qwWindow += s_long.video[i].key && len > 512 ? len - 512 : len;
    }
    EXPECT_TRUE(BitrateOf(qwWindow, st.wVideoBitRate, qwFedSeconds)) << st.wVideoBitRate << " from " << qwWindow;
    EXPECT_TRUE(BitrateOf(qwAll, st.dwAvrVideoBitRate, qwFedSeconds)) << st.dwAvrVideoBitRate << " from " << qwAll;
    // The audio bitrate at the 100th frame, about 3.2 s at this pace; no 60 s
    // went by for its average.
    u64 qwAudio = 0;
    for (size_t i = 0; i < 100; ++i) qwAudio += s_long.audio[i].data.size();
    EXPECT_TRUE(BitrateOf(qwAudio, st.wAudioBitRate, qwFedSeconds)) << st.wAudioBitRate << " from " << qwAudio;
    EXPECT_EQ(st.dwAvrAudioBitRate, 0u);
    i32 nDraw = -1;
    ASSERT_EQ(m_proxy->GetDrawMode(&nDraw), 1);
    EXPECT_EQ(st.dwDrawMode, static_cast<u32>(nDraw));

    // The older record: the same fields, 4 bytes earlier.
    TVxvDecStatis old{};
    ASSERT_EQ(DUDOVO_GetDecoderStatis(m_port, &old), 1);
    EXPECT_EQ(std::memcmp(&old, reinterpret_cast<const u8*>(&st) + 4, sizeof old), 0);
    EXPECT_EQ(old.dwVideoRecvFrame, n + 1);
    EXPECT_EQ(old.dwAudioRecvFrame, s_long.audio.size());
    EXPECT_EQ(old.wAudioBitRate, st.wAudioBitRate);

    // A reset of the compressed frames makes the decoder wait for a key frame
    // again.
    ASSERT_EQ(DUDOVO_ResetBuffer(m_port, 1), 1);
    EXPECT_EQ(Record().dwWaitKeyFrame, 1u);
    EXPECT_EQ(m_proxy->GetSourceBufferRemain(0), 0);
    EXPECT_EQ(DUDOVO_GetSourceBufferRemain(m_port), 0);
}

TEST_F(StatisPlay, ReversePlayListCount) {
    THost& host = m_host;
    xcb_window_t win = 0;
    ASSERT_NO_FATAL_FAILURE(OpenAndPlay(&win));
    for (size_t i = 0; i < s_long.video.size(); ++i) {
        tagRawData v = VideoRecord(s_long.video[i], static_cast<u32>(i + 1), kW, kH);
        ASSERT_EQ(DUDOVO_InputVideoData(m_port, &v), 1) << i;
    }
    // The stream goes on (no end mark): the decoder may hold the last few.
    const size_t n = s_long.video.size() - 8;
    ASSERT_TRUE(host.WaitFor([&] { return host.pictures.size() >= n; })) << host.pictures.size() << " of " << n;
    EXPECT_EQ(m_proxy->GetSourceBufferRemain(4), 0);  // reverse play off
    ASSERT_EQ(m_proxy->SetReversePlay(1, 0, 0, 1), 1) << m_proxy->m_dwLastError;
    // The recorded GOPs are decoded into the list, then shown from it one by one.
    i32 most = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (most == 0 && std::chrono::steady_clock::now() < until) {
        most = std::max(most, m_proxy->GetSourceBufferRemain(4));
        if (most == 0) plat::SleepMs(2);
    }
    EXPECT_GT(most, 0);
    EXPECT_LE(most, 60);  // at most the two recorded GOPs of 30
    ASSERT_EQ(m_proxy->SetReversePlay(0, 0, 0, 1), 1) << m_proxy->m_dwLastError;
    EXPECT_EQ(m_proxy->GetSourceBufferRemain(4), 0);
}
