// Publishing a 1080p30 H.264 + AAC stream, prepared in memory, to a local
// nginx-rtmp: the stream output's CPU time per second of media and the added
// latency from SIO_InputFrame to the frame's bytes handed to the socket,
// beside ffmpeg publishing the same input with -c copy -f flv.
// Run by hand: rtmp_publish_bench [seconds]   (nginx and ffmpeg from Debian)
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "medianet/mediatype.h"
#include "platform/clock.h"
#include "streamout/streamout.h"
#include "testing/media.h"
#include "zep/zepnode.h"

namespace {

// Adds user and system time; the two microsecond parts are summed before dividing by 1e6.
double CpuSeconds(const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double NowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// inUs is written by the feeding loop and outUs by OnSent on the library's side, both indexed by
// frame ID. Both are sized to the frame count before publishing starts.
struct TLatency {
    std::mutex lock;
    std::vector<double> inUs;    // guarded by lock; by frame index
    std::vector<double> outUs;
};
TLatency g_lat;

// IDs past the vector are ignored. If one frame is reported more than once, the last time wins.
void OnSent(const FRAMEHDR* f, void*) {
    const double t = NowUs();
    std::lock_guard<std::mutex> g(g_lat.lock);
    if (f->m_dwFrameID < g_lat.outUs.size()) g_lat.outUs[f->m_dwFrameID] = t;
}

// Rounded nearest rank, clamped to the last element. For example, n=300 and q=0.99 gives
// 296.01+0.5, which truncates to index 296. Empty input gives 0.
double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    const std::string dir = rig::MakeTempDir("rtmpbench");
    rig::TMediaParams params;
    params.width = 1920;
    params.height = 1080;
    params.seconds = seconds;
    std::printf("making %.0f s of 1080p30 H.264 + AAC 48 kHz stereo with ffmpeg...\n", seconds);
    if (!rig::MakeMedia(dir, params)) { std::fprintf(stderr, "ffmpeg failed\n"); return 1; }
    auto frames = rig::Interleave(rig::LoadH264(dir + "/in.h264", params.fps), rig::LoadAac(dir + "/in.aac", params.sampleRate));
    size_t bytes = 0;
    for (auto& f : frames) bytes += f.data.size();
    // The media length is taken from the last frame's time, so frames must not be empty here.
    const double media = frames.back().ptsMs / 1000.0;
    std::printf("%zu frames, %.1f MB, %.1f s of media (%.1f Mbit/s)\n", frames.size(), bytes / 1e6, media,
                bytes * 8 / 1e6 / media);

    rig::PrivateNginx nginx(dir + "/nginx");
    if (!nginx.Start()) { std::fprintf(stderr, "nginx did not start\n"); return 1; }

    // ---- ours ----
    SIO_Init();  // starts Zep too
    // Zep's own tasks (the timer task polls every 3 ms) run whether or not
    // anything is published: measure that background first.
    rusage b0{}, b1{};
    // Measures the process's CPU per wall second over a 3 s idle sleep. This background rate is
    // subtracted from the published figure below.
    getrusage(RUSAGE_SELF, &b0);
    const u64 idleStart = plat::MonotonicMs();
    plat::SleepMs(3000);
    getrusage(RUSAGE_SELF, &b1);
    const double idlePerSec = (CpuSeconds(b1) - CpuSeconds(b0)) / ((plat::MonotonicMs() - idleStart) / 1000.0);
    g_lat.inUs.assign(frames.size(), 0);
    g_lat.outUs.assign(frames.size(), 0);
    u8 mode = 0;
    AudioModeFromFormat(MEDIA_TYPE_AACLC, 48000, 2, &mode);
    u32 id = 0;
    if (SIO_CreatePushObj((nginx.Url() + "/ours").c_str(), &id, nullptr, OnSent) != SIO_OK) {
        std::fprintf(stderr, "publish failed\n");
        return 1;
    }
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    const u64 start = plat::MonotonicMs();
    // Each frame waits until start plus its pts, so input arrives in real time. A late frame goes
    // out at once, with no catch-up.
    for (size_t i = 0; i < frames.size(); ++i) {
        const u64 due = start + frames[i].ptsMs;
        const u64 now = plat::MonotonicMs();
        if (due > now) plat::SleepMs(static_cast<u32>(due - now));
        auto& f = frames[i];
        FRAMEHDR h{};
        h.m_pData = f.data.data();
        h.m_dwDataSize = static_cast<u32>(f.data.size());
        h.m_dwFrameID = static_cast<u32>(i);
        // The stamp comes from the tick counter at send time, not from the frame's pts.
        h.m_dwTimeStamp = plat::TickCount32();
        if (f.video) {
            h.m_byMediaType = MEDIA_TYPE_H264;
            h.m_byFrameRate = 30;
            h.m_bKeyFrame = f.key;
        } else {
            h.m_byMediaType = MEDIA_TYPE_AACLC;
            h.m_byAudioMode = mode;
        }
        {
            // The input time is stored before SIO_InputFrame, since the send callback may run
            // before that call returns.
            std::lock_guard<std::mutex> g(g_lat.lock);
            g_lat.inUs[i] = NowUs();
        }
        SIO_InputFrame(id, &h);
    }
    // This grace period lets trailing frames reach the socket, so their CPU time and latencies are
    // counted before the object is destroyed.
    plat::SleepMs(200);
    getrusage(RUSAGE_SELF, &r1);
    SIO_DestroyObj(id);
    const double oursCpu = CpuSeconds(r1) - CpuSeconds(r0);

    std::vector<double> lat;
    size_t missing = 0;
    {
        std::lock_guard<std::mutex> g(g_lat.lock);
        for (size_t i = 0; i < frames.size(); ++i) {
            // A zero out-time means no send callback came for that frame.
            if (g_lat.outUs[i] > 0) lat.push_back((g_lat.outUs[i] - g_lat.inUs[i]) / 1000.0);
            else ++missing;
        }
    }

    // ---- ffmpeg, the same input from its FLV file ----
    rig::Child ff;
    // -re makes ffmpeg read at the input's native rate, matching the paced feed above.
    ff.Start({"ffmpeg", "-nostdin", "-v", "error", "-re", "-i", dir + "/in.flv", "-c", "copy", "-f", "flv",
              nginx.Url() + "/ffmpeg"});
    rusage rf{};
    const int ffCode = ff.WaitUsage(&rf);
    const double ffCpu = CpuSeconds(rf);
    nginx.Stop();
    rig::Run("rm -rf " + dir);
    ZepQuit();

    std::printf("\n%-34s %14s %14s\n", "1080p30 H.264 + AAC to nginx-rtmp", "stream output", "ffmpeg copy");
    // Our figure has the idle background taken off, while ffmpeg's is its whole child process.
    std::printf("%-34s %14.2f %14.2f\n", "CPU ms per second of media", oursCpu * 1000 / media - idlePerSec * 1000,
                ffCpu * 1000 / media);
    std::printf("%-34s %14.2f %14s\n", "  (process total, Zep tasks incl.)", oursCpu * 1000 / media, "");
    std::printf("%-34s %14.3f %14s\n", "added latency median (ms)", Percentile(lat, 0.5), "n/a");
    std::printf("%-34s %14.3f %14s\n", "added latency 99th pct (ms)", Percentile(lat, 0.99), "n/a");
    std::printf("%-34s %14zu %14s\n", "frames without a send", missing, "");
    std::printf("(ffmpeg exit %d; its latency from its input to the socket is not observable from outside)\n",
                ffCode < 256 ? ffCode : -1);
    return 0;
}
