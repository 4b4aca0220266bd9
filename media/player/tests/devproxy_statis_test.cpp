// The built-in back end's statistics, buffer resets, decode delays and
// periodic status line, over the library's own code after DUDOVO_Startup
// (the played-stream checks are rig tests).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "audplay/vxaudioplay.h"
#include "devproxy.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "nexort/nexolog.h"
#include "portframe.h"
#include "vdharness.h"
#include "vxmedia/mediatype.h"

// The tests' view of the sub-module ports and the play state.
struct TDevProxyStatisProbe {
    static i32& VdPort(CVXDevProxy& p) { return p.m_nVdPort; }
    static i32& AdPort(CVXDevProxy& p) { return p.m_nAdPort; }
    static i32& VpPort(CVXDevProxy& p) { return p.m_nVpPort; }
    static i32 PlayState(const CVXDevProxy& p) { return p.m_nPlayState; }
};

namespace {

using Probe = TDevProxyStatisProbe;
constexpr DUDOVO_HWND kWnd = 0x400001;

// Occurrences of needle in text.
size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A sub-module port taken from the proxy for one test and given back.
class TPortGone {
public:
    explicit TPortGone(i32& port) : m_port(port), m_saved(port) { port = -1; }
    ~TPortGone() { m_port = m_saved; }
    TPortGone(const TPortGone&) = delete;
    TPortGone& operator=(const TPortGone&) = delete;

private:
    i32& m_port;
    const i32 m_saved;
};

// The log's warnings and errors on stdout while it lives.
class TLogCapture {
public:
    TLogCapture() {
        NexoConfigLog(NEXO_LOG_STDOUT, NEXO_LOG_ERROR | NEXO_LOG_WARN, nullptr, 0, 0);
        testing::internal::CaptureStdout();
    }
    ~TLogCapture() {
        if (!m_bTaken) Take();
    }
    TLogCapture(const TLogCapture&) = delete;
    TLogCapture& operator=(const TLogCapture&) = delete;
    std::string Take() {
        m_bTaken = true;
        std::string s = testing::internal::GetCapturedStdout();
        NexoUnConfigLog();
        return s;
    }

private:
    bool m_bTaken = false;
};

class PortStatis : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(DUDOVO_Startup()); }
    static void TearDownTestSuite() { DUDOVO_Cleanup(); }
    void SetUp() override {
        ASSERT_EQ(DUDOVO_GetPort(nullptr, 0, &m_port), 1);
        m_p = static_cast<CVXDevProxy*>(PortEntry(m_port));
        ASSERT_NE(m_p, nullptr);
        ASSERT_NE(m_p->VdPort(), -1);
        ASSERT_NE(m_p->AdPort(), -1);
    }
    void TearDown() override {
        if (m_port >= 0) DUDOVO_FreePort(m_port);
    }
    i32 m_port = -1;
    CVXDevProxy* m_p = nullptr;
};

// A small H.264 frame record (its bytes need not decode).
struct TFrame {
    u8 payload[100] = {0, 0, 0, 1, 0x65};
    tagRawData raw{};
    explicit TFrame(u32 id) {
        raw.m_pbyData = payload;
        raw.m_dwDataLen = sizeof payload;
        raw.m_dwMediaType = MEDIA_TYPE_H264;
        raw.m_dwFrameId = id;
        raw.m_dwTimeStamp = id * 40;
        raw.video.m_wWidth = 320;
        raw.video.m_wHeight = 240;
    }
};

}  // namespace

TEST_F(PortStatis, RecordChecksAndTheFieldsEachSourceFills) {
    // A null record, a wrong size.
    EXPECT_EQ(m_p->GetDecoderStatisEx(nullptr), 0);
    EXPECT_EQ(m_p->GetLastError(), 36u);
    EXPECT_EQ(m_p->GetDecoderStatis(nullptr), 0);
    EXPECT_EQ(m_p->GetLastError(), 36u);
    TVxvDecStatisEx ex{};
    ex.dwSize = 92;
    EXPECT_EQ(m_p->GetDecoderStatisEx(&ex), 0);
    EXPECT_EQ(m_p->GetLastError(), 1u);

    // Without an audio decoder port the draw mode stays as the caller set it.
    ex = TVxvDecStatisEx{};
    ex.dwSize = 96;
    ex.dwDrawMode = 0xABCD;
    ex.wAudioBitRate = 77;
    {
        TPortGone gone(Probe::AdPort(*m_p));
        EXPECT_EQ(m_p->GetDecoderStatisEx(&ex), 1);
    }
    EXPECT_EQ(ex.dwSize, 96u);
    EXPECT_EQ(ex.dwDrawMode, 0xABCDu);
    EXPECT_EQ(ex.wAudioBitRate, 77);
    EXPECT_EQ(ex.dwWaitKeyFrame, 1u);  // a new stream waits for a key frame
    // With one, the audio fields come from the audio decoder.
    EXPECT_EQ(m_p->GetDecoderStatisEx(&ex), 1);
    EXPECT_EQ(ex.wAudioBitRate, 0);

    // The older record without a video decoder port: only the audio fields
    // and the draw mode.
    TVxvDecStatis old{};
    std::memset(&old, 0x5A, sizeof old);
    {
        TPortGone gone(Probe::VdPort(*m_p));
        EXPECT_EQ(m_p->GetDecoderStatis(&old), 1);
    }
    EXPECT_EQ(old.dwAudioRecvFrame, 0u);
    EXPECT_EQ(old.wAudioBitRate, 0);
    EXPECT_EQ(old.dwWaitKeyFrame, 0x5A5A5A5Au);
    EXPECT_EQ(old.byVideoFrameRate, 0x5A);
    // With it, the video fields too, 4 bytes earlier than in the new record.
    EXPECT_EQ(m_p->GetDecoderStatis(&old), 1);
    EXPECT_EQ(old.dwWaitKeyFrame, 1u);
    EXPECT_EQ(old.dwVideoRecvFrame, 0u);
}

TEST_F(PortStatis, BufferKindsAndTheDenoiseFilter) {
    // No cache yet.
    EXPECT_EQ(m_p->GetSourceBufferRemain(1), 0);
    EXPECT_EQ(m_p->GetSourceBufferRemain(3), 0);
    ASSERT_EQ(DUDOVO_CachedDataTime(m_port, 1000, 0), 1);
    ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 0), 1);
    // Frames on a stopped port reach the stream cache (each with its 64-byte
    // record), not the decoder.
    for (u32 id = 1; id <= 3; ++id) {
        TFrame f(id);
        f.raw.video.m_byFrameType = id == 1 ? 0 : 1;
        m_p->InputVideoData(&f.raw);
    }
    struct TKind {
        i32 kind;
        i32 want;
    };
    for (const TKind& k : {TKind{0, 0}, TKind{1, 3}, TKind{2, 0}, TKind{3, 3 * (100 + 64)}, TKind{4, 0}, TKind{5, 0},
                           TKind{7, 0}, TKind{-1, 0}}) {
        EXPECT_EQ(m_p->GetSourceBufferRemain(k.kind), k.want) << k.kind;
    }
    // The port call asks for the loop buffer's bytes.
    EXPECT_EQ(DUDOVO_GetSourceBufferRemain(m_port), 0);
    {
        TPortGone gone(Probe::VdPort(*m_p));
        m_p->m_dwLastError = 0;
        EXPECT_EQ(m_p->GetSourceBufferRemain(1), 0);
        EXPECT_EQ(m_p->GetLastError(), 32u);
        EXPECT_EQ(m_p->DenoiseFilter(1, 2), 0);
        EXPECT_EQ(m_p->GetLastError(), 32u);
    }
    // Never served: 34 for a level the filter has, 1 for another.
    for (const TKind& k : {TKind{2, 34}, TKind{0, 34}, TKind{4, 34}, TKind{9, 1}, TKind{5, 1}, TKind{-1, 1}}) {
        EXPECT_EQ(DUDOVO_DenoiseFilter(m_port, 1, k.kind), 0) << k.kind;
        EXPECT_EQ(DUDOVO_GetLastError(m_port), static_cast<u32>(k.want)) << k.kind;
    }
    ASSERT_EQ(DUDOVO_CloseStream(m_port), 1);
}

TEST_F(PortStatis, ResetBufferPausesAPlayingPortAroundTheReset) {
    ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 0), 1);
    // A stopped port is reset without a pause.
    {
        TLogCapture log;
        EXPECT_EQ(m_p->ResetBuffer(1), 1);
        const std::string out = log.Take();
        EXPECT_EQ(out.find("set pause"), std::string::npos) << out;
    }
    EXPECT_EQ(m_p->GetLastError(), 0u);
    ASSERT_EQ(DUDOVO_Play(m_port, kWnd), 1);
    struct TCase {
        i32 kind;
        BOOL32 want;
        u32 error;
    };
    for (const TCase& c : {TCase{1, 1, 0}, TCase{3, 1, 0}, TCase{2, 1, 0}, TCase{0, 0, 34}, TCase{4, 0, 1}}) {
        SCOPED_TRACE(c.kind);
        TLogCapture log;
        EXPECT_EQ(m_p->ResetBuffer(c.kind), c.want);
        const u32 error = m_p->GetLastError();
        const std::string out = log.Take();
        EXPECT_EQ(error, c.error);
        const size_t pause = out.find("set pause:1"), resume = out.find("set pause:0");
        ASSERT_NE(pause, std::string::npos) << out;
        ASSERT_NE(resume, std::string::npos) << out;
        EXPECT_LT(pause, resume);
        EXPECT_EQ(Probe::PlayState(*m_p), 1);
    }
    // A paused port stays paused.
    ASSERT_EQ(m_p->SetPlayPause(1), 1);
    {
        TLogCapture log;
        EXPECT_EQ(m_p->ResetBuffer(1), 1);
        EXPECT_EQ(log.Take().find("set pause"), std::string::npos);
    }
    EXPECT_EQ(Probe::PlayState(*m_p), 2);
    ASSERT_EQ(DUDOVO_Stop(m_port), 1);
    ASSERT_EQ(DUDOVO_CloseStream(m_port), 1);
}

TEST_F(PortStatis, DecodeDelaysGoToTheDecoderAndEveryAudioPlayer) {
    CVDStream* stream = nullptr;
    ASSERT_EQ(VXVD_GetStream(m_p->VdPort(), &stream), 0);
    auto audioDelays = [&](u32 start, u32 max) {
        for (i32 i = 0; i < CVXDevProxy::kApNum; ++i) {
            unsigned s = 0, m = 0;
            ASSERT_EQ(APMgrGetPlayDelay(m_p->ApPort(i), &s, &m), 0) << i;
            EXPECT_EQ(s, start) << i;
            EXPECT_EQ(m, max) << i;
        }
    };
    ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 0), 1);
    EXPECT_EQ(m_p->SetDecodeDelay(100, 0, 200, 0), 1);
    EXPECT_EQ(VDStreamProbe::Hold1(stream), 1100u);  // the video start delay + 1000
    audioDelays(200, 560);
    // An audio start of -1 leaves the audio players.
    EXPECT_EQ(m_p->SetDecodeDelay(300, 0, -1, 0), 1);
    EXPECT_EQ(VDStreamProbe::Hold1(stream), 1300u);
    audioDelays(200, 560);
    // The decoder's refusal.
    EXPECT_EQ(m_p->SetDecodeDelay(1201, 0, 100, 0), 0);
    EXPECT_EQ(m_p->GetLastError(), 1u);
    audioDelays(200, 560);
    // A playing port keeps its delays.
    ASSERT_EQ(DUDOVO_Play(m_port, kWnd), 1);
    EXPECT_EQ(m_p->SetDecodeDelay(0, 0, 0, 0), 0);
    EXPECT_EQ(m_p->GetLastError(), 2u);
    EXPECT_EQ(VDStreamProbe::Hold1(stream), 1300u);
    ASSERT_EQ(DUDOVO_Stop(m_port), 1);
    ASSERT_EQ(DUDOVO_CloseStream(m_port), 1);
}

TEST_F(PortStatis, HardwareDecodingIsKeptAsGiven) {
    for (BOOL32 type : {2, 0, 1, 2}) {
        EXPECT_EQ(DUDOVO_EnableHwAcceleration(m_port, type), 1);
        EXPECT_EQ(m_p->DecodeType(), type);
    }
    ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 0), 1);
    EXPECT_EQ(m_p->DecodeType(), 2);
    ASSERT_EQ(DUDOVO_CloseStream(m_port), 1);
}

TEST_F(PortStatis, PlayerCountsAndReceiveStateWithoutTheirModules) {
    {
        TPortGone gone(Probe::VpPort(*m_p));
        EXPECT_EQ(m_p->GetCurrentFrameRate(), 0);
        EXPECT_EQ(m_p->GetLastError(), 32u);
        EXPECT_EQ(m_p->GetPlayedFrames(), -1);
        EXPECT_EQ(m_p->GetLastError(), 32u);
    }
    {
        TPortGone gone(Probe::VdPort(*m_p));
        TMrtcRecvState st{};
        EXPECT_EQ(m_p->SetMrtcRecvState(&st), 0);
        EXPECT_EQ(m_p->GetLastError(), 1025u);
    }
    // Before the stream opens the decoder has no loop buffer to size.
    TMrtcRecvState st{};
    EXPECT_EQ(m_p->SetMrtcRecvState(nullptr), 0);
    EXPECT_EQ(m_p->GetLastError(), 36u);
    EXPECT_EQ(m_p->SetMrtcRecvState(&st), 0);
    EXPECT_EQ(m_p->GetLastError(), 2u);
}

namespace {
u64 g_qwNow = 0;
u64 FakeNow() { return g_qwNow; }
}  // namespace

TEST_F(PortStatis, StatusLineEveryTenSecondsKeepsTheLastError) {
    g_qwNow = 5000000;
    m_p->SetStatusClock(&FakeNow);
    ASSERT_EQ(DUDOVO_OpenStream(m_port, nullptr, 0, 0), 1);
    // The status line's own queries fail on this port: the host's own call
    // stores its error.
    m_p->m_dwLastError = 0;
    const BOOL32 bRate = m_p->GetCurrentFrameRate() > 0;
    const u32 dwQueryError = m_p->GetLastError();
    EXPECT_FALSE(bRate && dwQueryError == 0) << "the player answered: the line would set no error";

    enum EInput { kVideo, kAudio, kStream };
    struct TStep {
        u64 at;        // the fake clock
        EInput input;  // which input
        size_t lines;  // status lines written (sets of four)
    };
    const TStep steps[] = {
        {5000000 + 9999, kVideo, 0},  {5000000 + 10000, kVideo, 1}, {5010000 + 9999, kAudio, 0},
        {5010000 + 9999, kVideo, 0},  {5010000 + 10000, kAudio, 1}, {5020000 + 30000, kVideo, 1},
        {5050000 + 9999, kStream, 0}, {5050000 + 10000, kStream, 1},
    };
    // Program stream bytes without a start code: the reader takes them and
    // finds no frame.
    u8 abyStream[64] = {};
    u32 dwStreamSeq = 0;
    for (const TStep& s : steps) {
        SCOPED_TRACE(s.at);
        g_qwNow = s.at;
        m_p->m_dwLastError = 77;
        TLogCapture log;
        TFrame f(1);
        if (s.input == kVideo) {
            m_p->InputVideoData(&f.raw);
        } else if (s.input == kAudio) {
            f.raw.m_dwMediaType = MEDIA_TYPE_AACLC;
            m_p->InputAudioData(&f.raw);
        } else {
            EXPECT_EQ(m_p->InputStreamData(abyStream, sizeof abyStream, ++dwStreamSeq), 1);
        }
        const u32 error = m_p->m_dwLastError;
        const std::string out = log.Take();
        EXPECT_EQ(error, 77u);
        const std::string port = "[" + std::to_string(m_port) + "]";
        EXPECT_EQ(Count(out, port + "version: 4228, vdport: " + std::to_string(m_p->VdPort()) + "; vpport: " +
                                 std::to_string(m_p->VpPort()) + "; adport: " + std::to_string(m_p->AdPort()) +
                                 ", apport: "),
                  s.lines)
            << out;
        EXPECT_EQ(Count(out, ", error: 77, bufnum: 0,sum: 3072000; compile time: "), s.lines) << out;
        EXPECT_EQ(Count(out, "open: 1; file: 0, state: 0, startone: 0,"), s.lines) << out;
        EXPECT_EQ(Count(out, "decmode: 2, onlykey: 0; audiomixer\xA3\xBA" "0, asid: 0-0, osd:0, HW: 0; audpro: "),
                  s.lines)
            << out;
        EXPECT_EQ(Count(out, "oneback: 0, onebyone: 0; speed: 4, angle: 0; line: "), s.lines) << out;
        EXPECT_EQ(Count(out, "color: 64-64-64-64, cb: "), s.lines) << out;
        EXPECT_EQ(Count(out, "vd rate: 0, "), s.lines) << out;
        EXPECT_EQ(Count(out, "; ad bitrate: 0 0, rcv: "), s.lines) << out;
        EXPECT_EQ(Count(out, "Ianum: 0, Ivnum: 0; Ivde: 0, Iade: 0;"), s.lines) << out;
    }
    m_p->SetStatusClock(nullptr);
    ASSERT_EQ(DUDOVO_CloseStream(m_port), 1);
}
