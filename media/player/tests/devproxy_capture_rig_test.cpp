// The built-in back end's sound capture over the rig's sound server: one
// capture stream for the process, the settings after an open and a close,
// and the mixer appending a received ADPCM frame to the next captured one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "devproxy.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "platform/clock.h"
#include "portframe.h"
#include "testing/rigenv.h"
#include "vxmedia/mediatype.h"

namespace {

struct TSink {
    std::mutex mu;  // guards frames
    std::vector<std::vector<u8>> frames;
    std::atomic<int> count{0};
    static void OnFrame(__tVXFrameInfo* f, void* user) {
        auto* s = static_cast<TSink*>(user);
        if (!f->m_pData || f->m_dwLength == 0) return;
        std::lock_guard lk(s->mu);
        s->frames.emplace_back(f->m_pData, f->m_pData + f->m_dwLength);
        ++s->count;
    }
    // Waits until at least n frames came; false after 5 s.
    bool WaitFor(int n) {
        for (int i = 0; i < 500 && count < n; ++i) plat::SleepMs(10);
        return count >= n;
    }
};

__tVXFrameInfo AdpcmFormat() {
    __tVXFrameInfo f{};
    f.m_dwFrameType = MEDIA_TYPE_ADPCM;
    f.audio.m_wChannels = 1;
    f.audio.m_wBitsPerSample = 16;
    f.audio.m_wSampleRate = 8000;
    f.audio.m_wBitrate = 4000;
    return f;
}

class Capture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* v : {"PULSE_SERVER", "PULSE_COOKIE"}) {
            const std::string s = rig::Var(v);
            if (!s.empty()) ::setenv(v, s.c_str(), 1);
        }
        ASSERT_TRUE(DUDOVO_Startup());
    }
    static void TearDownTestSuite() { DUDOVO_Cleanup(); }
    void SetUp() override {
        if (rig::Var("PULSE_SERVER").empty()) GTEST_SKIP() << "no sound server in the rig";
    }
};

}  // namespace

TEST_F(Capture, OneStreamForTheProcess) {
    i32 a = -1, b = -1;
    ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &a), 1);
    ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &b), 1);
    TSink sa, sb;
    const __tVXFrameInfo fmt = AdpcmFormat();
    ASSERT_EQ(DUDOVO_OpenCaptureAudio(a, &TSink::OnFrame, &fmt, &sa), 1) << DUDOVO_GetLastError(a);
    ASSERT_TRUE(sa.WaitFor(3));
    // A second open on the port, and another port's open, are refused with 34.
    EXPECT_EQ(DUDOVO_OpenCaptureAudio(a, &TSink::OnFrame, &fmt, &sb), 0);
    EXPECT_EQ(DUDOVO_GetLastError(a), 34u);
    EXPECT_EQ(DUDOVO_OpenCaptureAudio(b, &TSink::OnFrame, &fmt, &sb), 0);
    EXPECT_EQ(DUDOVO_GetLastError(b), 34u);
    // The first capture runs on, into the first sink.
    const int n = sa.count;
    EXPECT_TRUE(sa.WaitFor(n + 3));
    EXPECT_EQ(sb.count, 0);

    i32 v = -1;
    EXPECT_EQ(DUDOVO_SetAudCapVolume(a, 70), 1);
    EXPECT_EQ(DUDOVO_GetAudCapVolume(a, &v), 1);
    EXPECT_EQ(v, 70);
    ASSERT_EQ(DUDOVO_CloseCaptureAudio(a), 1);
    // The capture-opened flag stays: the settings answer 1 after the close,
    // and the other port may open the stream now.
    EXPECT_EQ(DUDOVO_SetAudCapMute(b, 1), 1);
    EXPECT_EQ(DUDOVO_GetAudCapMute(b, &v), 1);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(DUDOVO_SetAudCapProcess(b, 1, 3, 1, 1, 0), 1);
    ASSERT_EQ(DUDOVO_OpenCaptureAudio(b, &TSink::OnFrame, &fmt, &sb), 1) << DUDOVO_GetLastError(b);
    EXPECT_TRUE(sb.WaitFor(2));
    // Freeing the port closes its capture.
    DUDOVO_FreePort(b);
    EXPECT_EQ(CVXDevProxy::CaptureOwner(), nullptr);
    DUDOVO_FreePort(a);
}

TEST_F(Capture, MixerAppendsAReceivedAdpcmFrame) {
    i32 port = -1;
    ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &port), 1);
    auto* p = static_cast<CVXDevProxy*>(PortEntry(port));
    ASSERT_EQ(DUDOVO_EnableMixerAudio(port, 1), 1);
    TSink sink;
    const __tVXFrameInfo fmt = AdpcmFormat();
    ASSERT_EQ(DUDOVO_OpenCaptureAudio(port, &TSink::OnFrame, &fmt, &sink), 1) << DUDOVO_GetLastError(port);
    ASSERT_TRUE(sink.WaitFor(2));
    size_t plain = 0;
    {
        std::lock_guard lk(sink.mu);
        plain = sink.frames.back().size();
    }
    // A received frame of another kind is taken out and dropped; an ADPCM
    // one is appended with its words at 24 and 28 exchanged.
    std::vector<u8> received(64);
    for (size_t i = 0; i < received.size(); ++i) received[i] = static_cast<u8>(i);
    tagRawData other{};
    other.m_pbyData = received.data();
    other.m_dwDataLen = static_cast<u32>(received.size());
    other.m_dwMediaType = MEDIA_TYPE_PCMA;
    tagRawData adpcm = other;
    adpcm.m_dwMediaType = MEDIA_TYPE_ADPCM;
    adpcm.m_dwFrameId = 5;
    {
        std::lock_guard lk(sink.mu);
        sink.frames.clear();
        sink.count = 0;
    }
    ASSERT_EQ(p->MixerLoopBuf().InputAFrame(&other), 0u);
    ASSERT_EQ(p->MixerLoopBuf().InputAFrame(&adpcm), 0u);
    ASSERT_TRUE(sink.WaitFor(4));
    ASSERT_EQ(DUDOVO_CloseCaptureAudio(port), 1);
    std::vector<u8> want = received;
    std::swap_ranges(want.begin() + 24, want.begin() + 28, want.begin() + 28);
    int mixed = 0;
    for (const auto& f : sink.frames) {
        if (f.size() == plain) continue;
        ++mixed;
        ASSERT_EQ(f.size(), plain + received.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), f.begin() + static_cast<long>(plain)));
    }
    EXPECT_EQ(mixed, 1);
    DUDOVO_FreePort(port);
}
