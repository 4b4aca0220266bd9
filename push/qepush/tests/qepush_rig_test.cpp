// qepush as a real process: this test program plays zorb's push application
// (205) on its own Zep node server, starts qepush from a folder of its own
// (with or without the fixture libraries beside it) and checks what a real
// nginx-rtmp receives with ffprobe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/module.h"
#include "qepush/mprecords.h"
#include "testing/child.h"
#include "testing/media.h"
#include "testing/rigenv.h"
#include "testing/xwindow.h"
#include "zep/zep.h"
#include "zep/zepnode.h"

namespace {

struct TGot {
    u16 event;
    u32 node;
    std::string content;
};

struct TInbox {
    std::mutex mu;  // guards got
    std::condition_variable cv;
    std::vector<TGot> got;
    void Add(TGot g) {
        {
            std::lock_guard<std::mutex> lk(mu);
            got.push_back(std::move(g));
        }
        cv.notify_all();
    }
    // The first message with this event (taken out), waiting up to ms.
    bool Wait(u16 event, TGot* out, int ms) {
        std::unique_lock<std::mutex> lk(mu);
        bool found = cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
            for (auto& g : got)
                if (g.event == event) return true;
            return false;
        });
        if (!found) return false;
        for (auto it = got.begin(); it != got.end(); ++it) {
            if (it->event == event) {
                *out = std::move(*it);
                got.erase(it);
                return true;
            }
        }
        return false;
    }
    bool Has(u16 event) {
        std::lock_guard<std::mutex> lk(mu);
        for (auto& g : got)
            if (g.event == event) return true;
        return false;
    }
} g_inbox;

// zorb's push application as far as qepush meets it: it records every event.
class CZorbPush : public CInstance {
public:
    void DaemonInstanceEntry(const CMessage* m, CApp*) override {
        g_inbox.Add({m->event, m->srcnode,
                     std::string(reinterpret_cast<const char*>(m->content), m->content ? m->length : 0)});
    }
    void InstanceEntry(const CMessage*) override {}
};

std::string BinDir() { return plat::ProgramFolder(); }

// The capture library is the fixture, the fixture without its start-up, or
// the real one grabbing the rig's display (Desktop); the playing library is
// always the real one.
enum class Libs { Real, None, NoStartup, Desktop };

// One qepush run from a private folder, its output in qepush.out there.
class QePushProc {
public:
    QePushProc(const std::string& dir, Libs libs) : m_dir(dir) {
        rig::Run("mkdir -p " + dir + " && cp " + BinDir() + "qepush " + dir + "/");
        if (libs == Libs::None) return;
        // The real playing library with the outside libraries it loads from
        // its own folder; the capture library is the fixture.
        rig::Run("for f in " + BinDir() + "lib*.so; do case \"$f\" in */libnexovideocap.so) ;; *) ln -sf \"$f\" " +
                 dir + "/;; esac; done");
        const std::string cap = libs == Libs::Desktop     ? BinDir()
                                : libs == Libs::NoStartup ? std::string(QEPUSH_FIXTURE_NOSTART_DIR) + "/"
                                                          : std::string(QEPUSH_FIXTURE_DIR) + "/";
        rig::Run("ln -sf " + cap + "libnexovideocap.so " + dir + "/");
    }
    bool Start(const std::vector<std::string>& args) {
        rig::TChildSpec spec;
        spec.argv = {m_dir + "/qepush"};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.outFile = m_dir + "/qepush.out";
        spec.stopSignal = SIGKILL;
        return m_proc.Start(spec);
    }
    // Exit code (1000 + signal when one ended it), or -1 when it did not end
    // within ms.
    int WaitExit(int ms) { return m_proc.Wait(ms); }
    std::string Output() const {
        std::ifstream f(m_dir + "/qepush.out");
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    const std::string& Dir() const { return m_dir; }

private:
    std::string m_dir;
    rig::Child m_proc;  // killed with the test
};

// zorb's command line for a desktop push with sound: URL, high quality, dump,
// bitrate, key-frame seconds, output size, desktop, rectangle, frame rate,
// hardware, preview, sound.
std::vector<std::string> PushArgs(const std::string& url, const char* dump = "1") {
    return {url, "0", dump, "800", "1", "0", "0", "1", "0", "0", "0", "0", "25", "0", "0", "1"};
}

u32 U32At(const std::string& s, size_t off) {
    u32 v = 0;
    if (s.size() >= off + 4) std::memcpy(&v, s.data() + off, 4);
    return v;
}

// Stream kinds (codec names) ffprobe finds on a live URL or a file.
std::string ProbeCodecs(const std::string& what) {
    return rig::Run("timeout 20 ffprobe -v error -rw_timeout 15000000 -show_entries stream=codec_name,sample_rate,"
                    "channels -of compact=p=0:nk=1 '" + what + "' 2>&1");
}

class QePushRig : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(ZepInit(FALSE));
        ASSERT_EQ(s_app.CreateApp("zorbpush", MP_ZORB_APP, 80, 80), 0);
        ASSERT_GE(ZepCreateTcpNode(0, TRUE, htonl(INADDR_LOOPBACK)), 0);
        ASSERT_NE(ZepNodeServerPort(), 0);
        ::setenv("ZORB_NODE_PORT", std::to_string(ZepNodeServerPort()).c_str(), 1);
        // qepush captures the rig's sound server (its default source is the
        // monitor of "micbus").
        for (const char* v : {"PULSE_SERVER", "PULSE_COOKIE"}) {
            const std::string val = rig::Var(v);
            if (!val.empty()) ::setenv(v, val.c_str(), 1);
        }
        s_dir = rig::MakeTempDir("qepush-rig");
        rig::TMediaParams params;
        params.channels = 1;
        params.fps = 25;
        params.gop = 25;
        params.seconds = 4;
        ASSERT_TRUE(rig::MakeMedia(s_dir, params));
        ::setenv("QEPUSH_FIXTURE_MEDIA", s_dir.c_str(), 1);
    }
    static void TearDownTestSuite() {
        ZepQuit();
        rig::Run("rm -rf " + s_dir);
    }
    void SetUp() override {
        m_url = rig::Var("ZORB_RTMP_URL");
        if (m_url.empty()) GTEST_SKIP() << "no RTMP server in the rig";
    }
    static std::string UniqueName(const char* tag) {
        return std::string(tag) + std::to_string(::getpid()) + "x" + std::to_string(plat::MonotonicMs());
    }
    static std::string Folder(const char* tag) { return s_dir + "/" + tag; }
    // The answer to a start, with the node it came on.
    static u32 StartAnswer(u32* pNode, int ms = 20000) {
        TGot g;
        if (!g_inbox.Wait(MPEVT_START_RSP, &g, ms)) return 0xFFFFFFFF;
        *pNode = g.node;
        return U32At(g.content, 0);
    }
    static int Post(u32 node, u16 event, const void* p = nullptr, u16 len = 0) {
        return ZepPost(ZEP_IID(MP_QEPUSH_APP, CInstance::DAEMON), event, p, len, node,
                       ZEP_IID(MP_ZORB_APP, CInstance::DAEMON));
    }

    static zTemplate<CZorbPush, 1> s_app;
    static std::string s_dir;
    std::string m_url;
};
zTemplate<CZorbPush, 1> QePushRig::s_app;
std::string QePushRig::s_dir;

struct TAdCase {
    u8 type;
    i32 value;
    i32 wantValue;
    i32 wantError;
};

}  // namespace

// A full command line: the start answers 0, nginx gets H.264 and the
// microphone's AAC from the real playing library, the controls answer, a stop ends the frames (the checks then report a lost
// stream) and closing the node ends qepush with 0.
TEST_F(QePushRig, PushReachesServerAndAnswersControls) {
    QePushProc q(Folder("push"), Libs::Real);
    const std::string url = m_url + "/" + UniqueName("qepush");
    ASSERT_TRUE(q.Start(PushArgs(url)));
    u32 node = 0;
    ASSERT_EQ(StartAnswer(&node), 0u) << q.Output();

    const std::string live = ProbeCodecs(url);
    EXPECT_NE(live.find("h264"), std::string::npos) << live;
    EXPECT_NE(live.find("aac|48000|1"), std::string::npos) << live;

    // Audio controls while the microphone is open: the capture starts at
    // full volume, unmuted; an unknown control is reported as failed.
    const TAdCase ads[] = {
        {3, 0, 255, 0}, {4, 70, 70, 0}, {3, 0, 70, 0}, {2, 1, 1, 0}, {1, 0, 1, 0}, {2, 0, 0, 0}, {1, 0, 0, 0},
        {7, 0, 0, 3014},
    };
    for (const auto& c : ads) {
        SCOPED_TRACE(static_cast<int>(c.type));
        TMpAdCtl ad{};
        ad.m_dwClient = 77;
        ad.m_nSsno = 9;
        ad.m_byType = c.type;
        ad.m_nValue = c.value;
        ASSERT_EQ(Post(node, MPEVT_ADCTL, &ad, sizeof ad), 0);
        TGot g;
        ASSERT_TRUE(g_inbox.Wait(MPEVT_ADCTL_RSP, &g, 5000));
        ASSERT_EQ(g.content.size(), sizeof(TMpAdCtl));
        TMpAdCtl r;
        std::memcpy(&r, g.content.data(), sizeof r);
        EXPECT_EQ(r.m_dwClient, 77u);
        EXPECT_EQ(r.m_nSsno, 9);
        EXPECT_EQ(r.m_nValue, c.wantValue);
        EXPECT_EQ(r.m_nError, c.wantError);
    }
    // Requests without their record are answered with 3008.
    for (u16 ev : {MPEVT_ADCTL, MPEVT_OSDCTL}) {
        ASSERT_EQ(Post(node, ev), 0);
        TGot g;
        ASSERT_TRUE(g_inbox.Wait(static_cast<u16>(ev + 1), &g, 5000));
        const size_t errAt = ev == MPEVT_ADCTL ? 16 : 276;
        ASSERT_EQ(g.content.size(), errAt + 4);
        EXPECT_EQ(U32At(g.content, errAt), 3008u);
        EXPECT_EQ(g.content.substr(0, errAt), std::string(errAt, '\0'));
    }
    // One OSD picture region at most.
    const std::string bmp = q.Dir() + "/osd.bmp";
    {
        std::ofstream f(bmp, std::ios::binary);
        std::string img(54 + 64, '\0');
        img[0] = 'B';
        img[1] = 'M';
        f << img;
    }
    for (auto [create, want] : {std::pair{1, 0}, {1, 3015}, {0, 0}, {0, 0}}) {
        TMpOsdCtl osd{};
        osd.m_bCreate = create;
        std::snprintf(osd.m_szFile, sizeof osd.m_szFile, "%s", bmp.c_str());
        ASSERT_EQ(Post(node, MPEVT_OSDCTL, &osd, sizeof osd), 0);
        TGot g;
        ASSERT_TRUE(g_inbox.Wait(MPEVT_OSDCTL_RSP, &g, 5000));
        EXPECT_EQ(U32At(g.content, 276), static_cast<u32>(want)) << create;
    }

    // Stop: no answer; the worker closes its stream and ends by itself.
    ASSERT_EQ(Post(node, MPEVT_STOP), 0);
    EXPECT_EQ(q.WaitExit(10000), 0) << q.Output();

    // The sound dump is ADTS that names the capture rate, also without the
    // high-quality flag.
    const std::string dump = ProbeCodecs(q.Dir() + "/zorb_audio.m4a");
    EXPECT_NE(dump.find("aac|48000|1"), std::string::npos) << dump;
    // Zep log files in "log" beside the program, named after it.
    EXPECT_FALSE(rig::FilesWithPrefix(q.Dir() + "/log", "qepush-qepush-").empty());

}

// qepush binds the real libnexoplay.so, sets its log and starts it in Init,
// and a push without sound runs to nginx. The library writes "nexoplay.log"
// where qepush asked for it.
TEST_F(QePushRig, PushWithoutSoundAndThePlayingLibrarysLog) {
    QePushProc q(Folder("realplay"), Libs::Real);
    const std::string url = m_url + "/" + UniqueName("realplay");
    std::vector<std::string> args = PushArgs(url);
    args.back() = "0";  // no sound
    ASSERT_TRUE(q.Start(args));
    u32 node = 0;
    ASSERT_EQ(StartAnswer(&node), 0u) << q.Output();
    const std::string live = ProbeCodecs(url);
    EXPECT_NE(live.find("h264"), std::string::npos) << live;
    EXPECT_EQ(live.find("aac"), std::string::npos) << live;
    EXPECT_FALSE(rig::FilesWithPrefix(q.Dir() + "/log/nexoplay", "nexoplay.log").empty());
    ASSERT_NE(ZepDisconnectTcpNode(node), 0u);
    EXPECT_EQ(q.WaitExit(10000), 0) << q.Output();
}

// Without the libraries the start answers 3001; the process stays until the
// node goes.
TEST_F(QePushRig, MissingLibrariesAnswer3001) {
    QePushProc q(Folder("nolibs"), Libs::None);
    ASSERT_TRUE(q.Start(PushArgs(m_url + "/" + UniqueName("nolibs"))));
    u32 node = 0;
    EXPECT_EQ(StartAnswer(&node), 3001u) << q.Output();
    ASSERT_NE(ZepDisconnectTcpNode(node), 0u);
    EXPECT_EQ(q.WaitExit(10000), 0);
}

// A capture library without its start-up entry point fails the start and is
// not used later either: the probe that follows finds no resolution.
TEST_F(QePushRig, CaptureLibraryWithoutStartupIsNeverUsed) {
    QePushProc q(Folder("nostartup"), Libs::NoStartup);
    ASSERT_TRUE(q.Start(PushArgs(m_url + "/" + UniqueName("nostartup"))));
    u32 node = 0;
    EXPECT_EQ(StartAnswer(&node), 3001u) << q.Output();
    ASSERT_EQ(Post(node, MPEVT_GET_CAP_RESOLUTION), 0);
    TGot g;
    ASSERT_TRUE(g_inbox.Wait(MPEVT_GET_CAP_RESOLUTION_RSP, &g, 10000));
    ASSERT_EQ(g.content.size(), sizeof(TMpCapResolution));
    EXPECT_EQ(U32At(g.content, 800), 0u);
    EXPECT_EQ(U32At(g.content, 804), 3016u);
    ASSERT_NE(ZepDisconnectTcpNode(node), 0u);
    EXPECT_EQ(q.WaitExit(10000), 0);
}

// Without arguments qepush answers the probe with camera 0's formats at 30
// frames per second or less.
TEST_F(QePushRig, NoArgumentsAnswersTheProbe) {
    QePushProc q(Folder("probe"), Libs::Real);
    ASSERT_TRUE(q.Start({}));
    TGot g;
    ASSERT_TRUE(g_inbox.Wait(MPEVT_GET_CAP_RESOLUTION_RSP, &g, 20000)) << q.Output();
    EXPECT_FALSE(g_inbox.Has(MPEVT_START_RSP));
    ASSERT_EQ(g.content.size(), sizeof(TMpCapResolution));
    TMpCapResolution r;
    std::memcpy(&r, g.content.data(), sizeof r);
    EXPECT_EQ(r.m_dwError, 0u);
    ASSERT_EQ(r.m_dwCount, 3u);
    EXPECT_EQ(r.m_atRes[0].w, 1280u);
    EXPECT_EQ(r.m_atRes[0].h, 720u);
    EXPECT_EQ(r.m_atRes[1].w, 640u);
    EXPECT_EQ(r.m_atRes[2].h, 240u);
    ASSERT_NE(ZepDisconnectTcpNode(g.node), 0u);
    EXPECT_EQ(q.WaitExit(10000), 0);
}

// A microphone that cannot be opened (no sound server and no sound
// hardware) fails the start with 3003 and tears the publisher down again.
TEST_F(QePushRig, MicrophoneFailureAnswers3003) {
    const char* old = std::getenv("PULSE_SERVER");
    const std::string saved = old ? old : "";
    ::setenv("PULSE_SERVER", ("unix:" + s_dir + "/no-sound-server").c_str(), 1);
    QePushProc q(Folder("nomic"), Libs::Real);
    const bool started = q.Start(PushArgs(m_url + "/" + UniqueName("nomic")));
    if (old) ::setenv("PULSE_SERVER", saved.c_str(), 1); else ::unsetenv("PULSE_SERVER");
    ASSERT_TRUE(started);
    u32 node = 0;
    EXPECT_EQ(StartAnswer(&node), 3003u) << q.Output();
    ASSERT_NE(ZepDisconnectTcpNode(node), 0u);
    EXPECT_EQ(q.WaitExit(10000), 0);
}

namespace {
int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}
}  // namespace

// A stalled camera fails the stream check; one failure followed by a passed
// check is forgotten, two failures in a row report the stream lost.
TEST_F(QePushRig, TwoFailedChecksInARowReportTheLoss) {
    QePushProc q(Folder("stall"), Libs::Real);
    ASSERT_TRUE(q.Start(PushArgs(m_url + "/" + UniqueName("stall"), "0")));
    u32 node = 0;
    ASSERT_EQ(StartAnswer(&node), 0u) << q.Output();
    const std::string pause = s_dir + "/pause";
    const std::string failLine = "CheckStream can not cap video!";
    auto waitFails = [&](int n) {
        for (int i = 0; i < 400; ++i) {
            if (Count(q.Output(), failLine) >= n) return true;
            plat::SleepMs(50);
        }
        return false;
    };

    rig::Run("touch " + pause);
    ASSERT_TRUE(waitFails(1)) << q.Output();
    rig::Run("rm -f " + pause);
    plat::SleepMs(3500);  // one check period with frames: that check passes
    rig::Run("touch " + pause);
    ASSERT_TRUE(waitFails(2)) << q.Output();
    TGot lost;
    EXPECT_FALSE(g_inbox.Wait(MPEVT_RTMPLOST, &lost, 1000)) << "a single failure after a passed check reported";
    // Still stalled: the next check is the second failure in a row.
    EXPECT_TRUE(g_inbox.Wait(MPEVT_RTMPLOST, &lost, 10000)) << q.Output();
    EXPECT_EQ(Count(q.Output(), failLine), 3);
    rig::Run("rm -f " + pause);
    ASSERT_NE(ZepDisconnectTcpNode(node), 0u);
    EXPECT_EQ(q.WaitExit(10000), 0);
}

// nginx goes away mid-push and comes back: the check that rebuilds the RTMP
// session reports the loss (1007) at once, and the stream reaches the server
// again from the same process.
TEST_F(QePushRig, ServerLossIsReportedAndPushResumes) {
    rig::PrivateNginx nginx(Folder("own-nginx"));
    ASSERT_TRUE(nginx.Start());
    QePushProc q(Folder("loss"), Libs::Real);
    const std::string url = nginx.Url() + "/" + UniqueName("loss");
    ASSERT_TRUE(q.Start(PushArgs(url, "0")));
    u32 node = 0;
    ASSERT_EQ(StartAnswer(&node), 0u) << q.Output();
    const std::string before = ProbeCodecs(url);
    EXPECT_NE(before.find("h264"), std::string::npos) << before;

    nginx.Stop();
    // Several checks run while the server is away.
    plat::SleepMs(7000);
    ASSERT_TRUE(nginx.Start(nginx.Port()));
    TGot lost;
    ASSERT_TRUE(g_inbox.Wait(MPEVT_RTMPLOST, &lost, 20000)) << q.Output();
    EXPECT_EQ(lost.node, node);
    const std::string after = ProbeCodecs(url);
    EXPECT_NE(after.find("h264"), std::string::npos) << after;
    EXPECT_NE(after.find("aac"), std::string::npos) << after;

    ASSERT_NE(ZepDisconnectTcpNode(node), 0u);
    EXPECT_EQ(q.WaitExit(10000), 0);
    nginx.Stop();
}

namespace {
// Mean B, G, R of a block of pixels: of the grab (w pixels wide), or of the
// pattern over a block of the desktop.
std::array<double, 3> GrabMean(const std::vector<u8>& img, int w, int x0, int y0, int n) {
    std::array<double, 3> m{};
    for (int y = y0; y < y0 + n; ++y)
        for (int x = x0; x < x0 + n; ++x)
            for (int c = 0; c < 3; ++c) m[c] += rig::Px(img, w, x, y)[c];
    for (double& v : m) v /= n * n;
    return m;
}
std::array<double, 3> PatternMean(int x0, int y0, int n) {
    std::array<double, 3> m{};
    for (int y = y0; y < y0 + n; ++y)
        for (int x = x0; x < x0 + n; ++x) {
            const rig::Bgr p = rig::Pattern(x, y);
            m[0] += p.b;
            m[1] += p.g;
            m[2] += p.r;
        }
    for (double& v : m) v /= n * n;
    return m;
}
}  // namespace

// The local preview (the 16th argument): the real capture library pushes
// the rig's desktop, and the real playing library shows the pushed stream
// scaled into the preview window. A pattern covers the desktop's left half:
// the left half of the preview shows it, block by block (means of 8 x 8
// preview pixels against the pattern's means over the 32 x 32 desktop
// pixels they stand for); the right half (the bare desktop and the preview
// itself) does not.
TEST_F(QePushRig, PreviewWindowShowsThePushedDesktop) {
    const std::string disp = rig::Var("DISPLAY");
    if (disp.empty()) GTEST_SKIP() << "no display in the rig";
    ::setenv("DISPLAY", disp.c_str(), 1);
    rig::XDisplay x;
    ASSERT_TRUE(x.Ok());
    ASSERT_EQ(x.Width(), 1920);
    ASSERT_EQ(x.Height(), 1080);
    constexpr int kScale = 4, kPw = 1920 / kScale, kPh = 1080 / kScale, kBlock = 8;
    const xcb_window_t pattern = x.PatternWindow(0, 0, 960, 1080);
    const xcb_window_t preview = x.Window(1200, 600, kPw, kPh);

    QePushProc q(Folder("preview"), Libs::Desktop);
    std::vector<std::string> args = PushArgs(m_url + "/" + UniqueName("preview"), "0");
    args[3] = "4000";                     // kbit/s: the pattern's fine detail survives the encoder
    args[14] = std::to_string(preview);  // preview window
    args[15] = "0";                       // no sound
    ASSERT_TRUE(q.Start(args));
    u32 node = 0;
    ASSERT_EQ(StartAnswer(&node), 0u) << q.Output();

    // Block PSNR of one half of the preview against the pattern.
    auto halfPsnr = [&](const std::vector<u8>& grab, int x0) {
        double se = 0;
        int cnt = 0;
        for (int by = 0; by + kBlock <= kPh; by += kBlock)
            for (int bx = x0; bx + kBlock <= x0 + kPw / 2; bx += kBlock) {
                const auto g = GrabMean(grab, kPw, bx, by, kBlock);
                const auto p = PatternMean(bx * kScale, by * kScale, kBlock * kScale);
                for (int c = 0; c < 3; ++c, ++cnt) se += (g[c] - p[c]) * (g[c] - p[c]);
            }
        return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * cnt / se);
    };
    double left = 0, right = 0;
    for (int i = 0; i < 200 && left < 30; ++i) {
        const auto grab = x.Read(preview, kPw, kPh);
        if (grab.size() == static_cast<size_t>(kPw) * kPh * 4) {
            left = halfPsnr(grab, 0);
            right = halfPsnr(grab, kPw / 2);
        }
        if (left < 30) plat::SleepMs(50);
    }
    EXPECT_GT(left, 30.0) << q.Output();
    EXPECT_LT(right, 20.0);

    ASSERT_NE(ZepDisconnectTcpNode(node), 0u);
    EXPECT_EQ(q.WaitExit(10000), 0) << q.Output();
    x.Destroy(preview);
    x.Destroy(pattern);
}
