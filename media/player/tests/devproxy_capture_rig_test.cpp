// The built-in back end's sound capture over the rig's sound server: one
// capture stream for the process, the settings after an open and a close,
// the mixer appending a received ADPCM frame to the next captured one, and
// closes that end the stream whatever was stopped first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "audcap/vxaudiocapture.h"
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

// The capture module stopped under a capturing port: closing and freeing the
// port still end its stream, and no callback comes after the free (under the
// sanitizer a late one reads the freed port).
TEST_F(Capture, CloseAfterModuleCleanupEndsTheStream) {
    i32 port = -1;
    ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &port), 1);
    TSink sink;
    const __tVXFrameInfo fmt = AdpcmFormat();
    ASSERT_EQ(DUDOVO_OpenCaptureAudio(port, &TSink::OnFrame, &fmt, &sink), 1) << DUDOVO_GetLastError(port);
    ASSERT_TRUE(sink.WaitFor(2));
    ASSERT_EQ(VXAC_Cleanup(), 0);
    // The close reports the stopped module, and ends the stream all the same.
    EXPECT_EQ(DUDOVO_CloseCaptureAudio(port), 0);
    EXPECT_EQ(DUDOVO_GetLastError(port), static_cast<u32>(VXACAP_ERR_NOT_STARTED));
    EXPECT_EQ(CVXDevProxy::CaptureOwner(), nullptr);
    DUDOVO_FreePort(port);
    const int n = sink.count;
    plat::SleepMs(300);  // several capture periods: none may call back
    EXPECT_EQ(sink.count, n);
    ASSERT_EQ(VXAC_Startup(), 0);

    // The same with the free alone: the port's destruction ends the stream.
    ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &port), 1);
    TSink second;
    ASSERT_EQ(DUDOVO_OpenCaptureAudio(port, &TSink::OnFrame, &fmt, &second), 1) << DUDOVO_GetLastError(port);
    ASSERT_TRUE(second.WaitFor(2));
    ASSERT_EQ(VXAC_Cleanup(), 0);
    DUDOVO_FreePort(port);
    const int m = second.count;
    plat::SleepMs(300);
    EXPECT_EQ(second.count, m);
    EXPECT_EQ(CVXDevProxy::CaptureOwner(), nullptr);
    ASSERT_EQ(VXAC_Startup(), 0);
}

// A host capture callback that sets another port's capture volume while the
// capturing port is closed: the close waits for the capture thread, which
// must not wait for the close.
namespace {
struct TSwitchingSink {
    i32 nOther = -1;
    std::atomic<int> count{0};
    static void OnFrame(__tVXFrameInfo*, void* user) {
        auto* s = static_cast<TSwitchingSink*>(user);
        DUDOVO_SetAudCapVolume(s->nOther, 200);
        ++s->count;
    }
};
}  // namespace

TEST_F(Capture, CloseWhileTheCallbackSetsAnotherPort) {
    i32 a = -1, b = -1;
    ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &a), 1);
    ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &b), 1);
    TSwitchingSink sink;
    sink.nOther = b;
    const __tVXFrameInfo fmt = AdpcmFormat();
    ASSERT_EQ(DUDOVO_OpenCaptureAudio(a, &TSwitchingSink::OnFrame, &fmt, &sink), 1) << DUDOVO_GetLastError(a);
    for (int i = 0; i < 500 && sink.count < 3; ++i) plat::SleepMs(10);
    ASSERT_GE(sink.count, 3);
    for (int round = 0; round < 5; ++round) {
        auto closed = std::async(std::launch::async, [&] { return DUDOVO_CloseCaptureAudio(a); });
        if (closed.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the close waits for a callback that waits for the close";
            std::_Exit(1);
        }
        EXPECT_EQ(closed.get(), 1);
        const int n = sink.count;
        ASSERT_EQ(DUDOVO_OpenCaptureAudio(a, &TSwitchingSink::OnFrame, &fmt, &sink), 1);
        for (int i = 0; i < 500 && sink.count < n + 1; ++i) plat::SleepMs(10);
    }
    EXPECT_EQ(DUDOVO_CloseCaptureAudio(a), 1);
    DUDOVO_FreePort(a);
    DUDOVO_FreePort(b);
}

// The last port freed on one thread while the last clean-up runs on
// another, each started at the same moment, round after round: the free's
// back end closes its capture before the modules stop, and no callback
// comes after both returned (the sanitizer build sees any use of freed
// memory on the way). The capture thread runs from the open on; sound
// reaches the callback in the first round only (after a full clean-up the
// capture chain's resampler refuses its frames with 44).
TEST_F(Capture, LastFreeRacingTheLastCleanup) {
    const __tVXFrameInfo fmt = AdpcmFormat();
    // The suite's start-up is the first round's.
    for (int round = 0; round < 8; ++round) {
        if (round > 0) {
            ASSERT_TRUE(DUDOVO_Startup()) << round;
        }
        i32 port = -1;
        ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &port), 1) << round;
        TSink sink;
        ASSERT_EQ(DUDOVO_OpenCaptureAudio(port, &TSink::OnFrame, &fmt, &sink), 1) << DUDOVO_GetLastError(port);
        if (round == 0) {
            ASSERT_TRUE(sink.WaitFor(1));
        }
        std::atomic<int> ready{0};
        auto go = [&ready] {
            ++ready;
            while (ready < 2) std::this_thread::yield();
        };
        std::thread freer([&] {
            go();
            DUDOVO_FreePort(port);
        });
        std::thread cleaner([&] {
            go();
            DUDOVO_Cleanup();
        });
        freer.join();
        cleaner.join();
        EXPECT_EQ(CVXDevProxy::CaptureOwner(), nullptr) << round;
        const int n = sink.count;
        plat::SleepMs(100);  // a few capture periods: none may call back
        EXPECT_EQ(sink.count, n) << round;
    }
    // Started again for the tests after this one.
    ASSERT_TRUE(DUDOVO_Startup());
}
