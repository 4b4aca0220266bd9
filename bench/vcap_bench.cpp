// The 1920x1080 desktop at 30 fps through a capture channel into the H.264
// encoder (4000 kbit/s) and out over RTMP to a private nginx, beside ffmpeg's
// x11grab + libx264 veryfast/zerolatency to a null output in the same run.
// Prints CPU seconds per media second, dropped frames, grab time per frame
// and the delay from a picture's grab to its bytes leaving the RTMP socket.
// Run by hand on a 1920x1080 display, e.g. the rig's Xvfb:
//   DISPLAY=:N vcap_bench [seconds]
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "vxmedia/mediatype.h"
#include "nexort/nexolock.h"
#include "platform/clock.h"
#include "streamout/streamout.h"
#include "testing/rigenv.h"
#include "testing/xwindow.h"
#include "vcstreammgr.h"
#include "vxcap/vxvideocap.h"
#include "zep/zepnode.h"

namespace {

constexpr int kFps = 30;

double CpuSeconds(const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Wall clock in milliseconds since 1601, as the capture stamps are, with microseconds.
double WallMs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6 + 11644473600000.0;
}

template <class T>
double Percentile(std::vector<T> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))]);
}

struct TRun {
    std::mutex lock;              // guards everything below
    std::vector<double> grabMs;   // by frame id: capture time of the picture
    std::vector<double> encMs;    // by frame id: the encoded frame in the callback
    std::vector<bool> key;        // by frame id: a key frame
    std::vector<double> sentMs;   // by frame id: its bytes handed to the socket
    u32 encoded = 0;
    u32 sioId = 0;
    bool bSio = false;
};
TRun g_run;

void OnEncoded(TVEEncFrame* f, TVEMD5Info*, void*) {
    u32 id;
    {
        std::lock_guard<std::mutex> g(g_run.lock);
        id = g_run.encoded++;
        g_run.grabMs.push_back(static_cast<double>(f->m_qwCaptureTime));
        g_run.encMs.push_back(WallMs());
        g_run.key.push_back(f->m_dwFrameKind == 3);
        g_run.sentMs.push_back(0);
        if (!g_run.bSio) return;
    }
    FRAMEHDR h{};
    h.m_byMediaType = MEDIA_TYPE_H264;
    h.m_pData = f->m_pData;
    h.m_dwDataSize = f->m_dwLength;
    h.m_byFrameRate = kFps;
    h.m_dwFrameID = id;
    h.m_dwTimeStamp = static_cast<u32>(f->m_qwTimeStamp / 90);
    h.m_bKeyFrame = f->m_dwFrameKind == 3;
    h.m_wVideoWidth = f->m_wWidth;
    h.m_wVideoHeight = f->m_wHeight;
    SIO_InputFrame(g_run.sioId, &h);
}

void OnSent(const FRAMEHDR* f, void*) {
    const double t = WallMs();
    std::lock_guard<std::mutex> g(g_run.lock);
    if (f->m_dwFrameID < g_run.sentMs.size()) g_run.sentMs[f->m_dwFrameID] = t;
}

// A box crossing the screen, so that the encoders see motion.
class Mover {
public:
    explicit Mover(rig::XDisplay& d) : m_d(d) {
        m_win = d.PatternWindow(0, 0, 320, 240);
        m_t = std::thread([this] {
            for (int i = 0; !m_stop; ++i) {
                const u32 xy[] = {static_cast<u32>((i * 13) % 1600), static_cast<u32>((i * 7) % 840)};
                xcb_configure_window(m_d.Conn(), m_win, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, xy);
                xcb_flush(m_d.Conn());
                std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kFps));
            }
        });
    }
    ~Mover() {
        m_stop = true;
        m_t.join();
    }

private:
    rig::XDisplay& m_d;
    xcb_window_t m_win;
    std::atomic<bool> m_stop{false};
    std::thread m_t;
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
    const char* disp = std::getenv("DISPLAY");
    if (!disp) {
        std::fprintf(stderr, "DISPLAY is not set (a 1920x1080 display is needed)\n");
        return 1;
    }
    rig::XDisplay d;
    if (!d.Ok() || d.Width() != 1920 || d.Height() != 1080) {
        std::fprintf(stderr, "display %s is not 1920x1080\n", disp);
        return 1;
    }
    const xcb_window_t back = d.PatternWindow(0, 0, 1920, 1080);
    Mover mover(d);
    const std::string dir = rig::MakeTempDir("vcapbench");
    rig::PrivateNginx nginx(dir + "/nginx");
    if (!nginx.Start()) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }

    // ---- ours ----
    SIO_Init();  // starts Zep too
    rusage b0{}, b1{};
    getrusage(RUSAGE_SELF, &b0);
    const u64 idleStart = plat::MonotonicMs();
    plat::SleepMs(2000);
    getrusage(RUSAGE_SELF, &b1);
    const double idlePerSec = (CpuSeconds(b1) - CpuSeconds(b0)) / ((plat::MonotonicMs() - idleStart) / 1000.0);
    if (SIO_CreatePushObj((nginx.Url() + "/ours").c_str(), &g_run.sioId, nullptr, OnSent) != SIO_OK) {
        std::fprintf(stderr, "publish failed\n");
        return 1;
    }
    g_run.bSio = true;
    if (CaptureVXV_Startup() != 1) return 1;
    std::vector<u32> grabUs;
    grabUs.reserve(static_cast<size_t>(seconds * kFps * 2));
    CVCStreamMgr::Instance().SetGrabTimes(&grabUs);
    TVXDesktopParam in{nullptr, nullptr, 5, kFps, 1}, out{};
    VideoCodecInfo c{};
    c.m_nCodec = 2;
    c.m_nFrameRate = kFps;
    c.m_nBitrate = 4000;
    c.m_nWidth = 1920;
    c.m_nHeight = 1080;
    c.m_nQP = 30;
    c.m_nKeyInterval = 2 * kFps;
    c.m_nProfile = 66;
    c.m_nFlags = 128;
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    const u64 t0 = plat::MonotonicMs();
    if (CaptureVXV_StartDesktop(0, &in, &out) != 1 || CaptureVXV_InitCodecExt(0, &c) != 1 ||
        CaptureVXV_SetEncodeCallbackExt(0, OnEncoded, nullptr) != 1 || CaptureVXV_StartCodecExt(0, &c) != 1) {
        std::fprintf(stderr, "capture or encoder start failed\n");
        return 1;
    }
    const u64 grabs0 = CVCStreamMgr::Instance().GrabCount();
    plat::SleepMs(static_cast<u32>(seconds * 1000));
    // Counted before the stop: the frame that answers the stop handshake is
    // grabbed but, by design, never encoded.
    const u64 grabs = CVCStreamMgr::Instance().GrabCount() - grabs0;
    CaptureVXV_StopDesktop(0);
    plat::SleepMs(300);  // the encoder's last frames
    CaptureVXV_StopCodecExt(0, &c);
    const double elapsed = (plat::MonotonicMs() - t0) / 1000.0;
    getrusage(RUSAGE_SELF, &r1);
    CaptureVXV_Cleanup();  // the grab-time sink is ours again
    SIO_DestroyObj(g_run.sioId);
    const double oursCpu = CpuSeconds(r1) - CpuSeconds(r0) - idlePerSec * elapsed;

    std::vector<double> lat, encLat, keyLat, otherLat;
    u32 encoded, unsent = 0;
    {
        std::lock_guard<std::mutex> g(g_run.lock);
        encoded = g_run.encoded;
        for (size_t i = 0; i < g_run.encMs.size(); ++i) encLat.push_back(g_run.encMs[i] - g_run.grabMs[i]);
        for (size_t i = 0; i < g_run.sentMs.size(); ++i) {
            if (g_run.sentMs[i] <= 0) {
                ++unsent;
                continue;
            }
            lat.push_back(g_run.sentMs[i] - g_run.grabMs[i]);
            (g_run.key[i] ? keyLat : otherLat).push_back(lat.back());
        }
    }
    const double media = encoded / static_cast<double>(kFps);

    // ---- ffmpeg, the same desktop ----
    const std::string log = dir + "/ffmpeg.txt";
    const std::string ffCmd =
              "exec ffmpeg -nostdin -hide_banner -f x11grab -framerate 30 -video_size 1920x1080 -i '" +
                  std::string(disp) + "' -t " + std::to_string(seconds) +
                  " -c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p -b:v 4000k -f null - 2>'" + log +
                  "'";
    // Its own CPU time comes with its reaping.
    rig::Child ff;
    if (!ff.Start({"bash", "-c", ffCmd})) {
        std::fprintf(stderr, "ffmpeg did not start\n");
        return 1;
    }
    rusage rf{};
    const int ffCode = ff.WaitUsage(&rf);
    const double ffCpu = CpuSeconds(rf);
    // The last progress line: "frame=  600 fps= 30 ... drop=N ..." (drop only when non-zero).
    const std::string ffOut = rig::Run("tr '\\r' '\\n' <'" + log + "' | grep 'frame=' | tail -1");
    int ffFrames = 0, ffDrop = 0;
    if (auto p = ffOut.find("frame="); p != std::string::npos) ffFrames = std::atoi(ffOut.c_str() + p + 6);
    if (auto p = ffOut.find("drop="); p != std::string::npos) ffDrop = std::atoi(ffOut.c_str() + p + 5);
    nginx.Stop();
    d.Destroy(back);
    rig::Run("rm -rf '" + dir + "'");

    const u32 asked = static_cast<u32>(seconds * kFps);
    std::printf("\n%-44s %14s %14s\n", "1920x1080 desktop, 30 fps, H.264 4000 kbit/s", "nexovideocap", "ffmpeg x11grab");
    std::printf("%-44s %14.3f %14.3f\n", "CPU s per media second", oursCpu / media, ffCpu / (ffFrames / 30.0));
    std::printf("%-44s %14.3f %14s\n", "  (ours: process total, Zep idle incl.)",
                (CpuSeconds(r1) - CpuSeconds(r0)) / media, "");
    std::printf("%-44s %14u %14d\n", "frames in the run", encoded, ffFrames);
    std::printf("%-44s %14lld %14d\n", "dropped frames (grabbed, not encoded)",
                std::max(0LL, static_cast<long long>(grabs) - static_cast<long long>(encoded)), ffDrop);
    std::printf("%-44s %14llu %14s\n", "  desktop grabs / frames asked",
                static_cast<unsigned long long>(grabs), std::to_string(asked).c_str());
    std::printf("%-44s %14.3f %14s\n", "grab ms per frame, median", Percentile(grabUs, 0.5) / 1000, "n/a");
    std::printf("%-44s %14.3f %14s\n", "grab ms per frame, 99th pct", Percentile(grabUs, 0.99) / 1000, "n/a");
    std::printf("%-44s %14.1f %14s\n", "grab -> encoded frame ms, median", Percentile(encLat, 0.5), "n/a");
    std::printf("%-44s %14.1f %14s\n", "grab -> encoded frame ms, 99th pct", Percentile(encLat, 0.99), "n/a");
    std::printf("%-44s %14.1f %14s\n", "grab -> RTMP socket ms, median", Percentile(lat, 0.5), "n/a");
    std::printf("%-44s %14.1f %14s\n", "grab -> RTMP socket ms, 99th pct", Percentile(lat, 0.99), "n/a");
    std::printf("%-44s %14.1f %14s\n", "  key frames only, median", Percentile(keyLat, 0.5), "");
    std::printf("%-44s %14.1f %14s\n", "  other frames only, 99th pct", Percentile(otherLat, 0.99), "");
    std::printf("%-44s %14u %14s\n", "encoded frames not sent", unsent, "");
    std::printf("(capture stamps are whole milliseconds; ffmpeg exit %d, its null output has no socket)\n",
                ffCode < 256 ? ffCode : -1);
    ZepQuit();
    return 0;
}
