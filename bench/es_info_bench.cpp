// Elementary-stream info parsers per 1080p access unit (median, 99th
// percentile) beside the CPU per frame of ffmpeg's stream copy of the same
// stream (its start-up taken off with a one-frame run), and the stream
// cache's input of a 100 KiB video frame beside a memcpy of the frame.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "benchclock.h"
#include "benchpeer.h"
#include "nexoplay/esinfo.h"
#include "nexoplay/streamcache.h"
#include "nexoplay/tsconvert.h"
#include "testing/media.h"
#include "testing/rigenv.h"

namespace {

using Bytes = std::vector<u8>;

// ffmpeg's copy of the stream told forty times over, so that its work per
// frame stands well above the spread of its start-up.
constexpr size_t kFfmpegRepeats = 40;

// Writes the stream 40 times into one file and times ffmpeg's copy twice, once stopped after one
// frame and once in full; the difference counts every frame but the first. For 250 access units
// that is (all − one) / 9999.
double FfmpegCpuPerFrame(const std::string& path, const char* fmt, size_t frames) {
    const Bytes once = rig::ReadFile(path);
    Bytes many;
    for (size_t i = 0; i < kFfmpegRepeats; ++i) many.insert(many.end(), once.begin(), once.end());
    const std::string longPath = path + ".long";
    std::ofstream(longPath, std::ios::binary).write(reinterpret_cast<const char*>(many.data()),
                                                    static_cast<std::streamsize>(many.size()));
    const std::string base = std::string("ffmpeg -nostdin -v error -f ") + fmt + " -i " + longPath;
    const double one = LeastCpu(base + " -frames:v 1 -c copy -f null -");
    const double all = LeastCpu(base + " -c copy -f null -");
    return (all - one) / double(frames * kFfmpegRepeats - 1);
}

// Parses every access unit 20 times over, timing each call alone; the parser's return value is not
// checked. With fewer than two units it reports and skips both the parser and ffmpeg.
void BenchParser(const char* name, int (*f)(const u8*, u32, i32*), const std::string& path, const char* fmt,
                 bool h265) {
    const auto units = rig::SplitAccessUnits(rig::ReadFile(path), h265);
    if (units.size() < 2) {
        std::printf("%s: no access units in %s\n", name, path.c_str());
        return;
    }
    std::vector<double> us;
    for (int rep = 0; rep < 20; ++rep) {
        for (const Bytes& u : units) {
            // Zeroed before each call so no call starts from the previous call's output.
            i32 r[3] = {};
            const double t0 = WallSeconds();
            f(u.data(), static_cast<u32>(u.size()), r);
            us.push_back((WallSeconds() - t0) * 1e6);
        }
    }
    const SampleFigures s = SampleStats(us);
    // Passes the number of access units as the frame count, so ffmpeg's figure is per frame of the
    // same stream.
    const double ff = FfmpegCpuPerFrame(path, fmt, units.size()) * 1e6;
    std::printf("%-12s %zu AUs: median %.2f us, p99 %.2f us | ffmpeg -c copy CPU per frame %.2f us\n", name,
                units.size(), s.median, s.p99, ff);
}

u64 g_qwNow = 0;
// Each read of the clock moves it on by 40, so the cache sees time advance at a fixed step however
// long a call takes.
u64 FakeNow() { return g_qwNow += 40; }

void BenchCache() {
    // Installed before Init so the cache sees only the fake clock; it is reset to nullptr once
    // timing ends.
    TsSetClock(&FakeNow);
    CStreamCache cache;
    cache.Init(10000, 0);
    Bytes payload(100 * 1024, 0x5A), dst(payload.size());
    tagRawData f{};
    f.m_pbyData = payload.data();
    f.m_dwDataLen = static_cast<u32>(payload.size());
    f.m_dwSSRC = 1;
    std::vector<double> in, cp;
    for (int i = 0; i < 3000; ++i) {
        double t0 = WallSeconds();
        cache.InputFrame(&f, 1, 0);
        in.push_back((WallSeconds() - t0) * 1e6);
        t0 = WallSeconds();
        std::memcpy(dst.data(), payload.data(), payload.size());
        cp.push_back((WallSeconds() - t0) * 1e6);
        // Makes each round's payload depend on the previous copy, so the memcpy result is used.
        payload[static_cast<size_t>(i) % payload.size()] ^= dst[0];
    }
    TsSetClock(nullptr);
    const SampleFigures a = SampleStats(in), b = SampleStats(cp);
    std::printf("cache InputFrame 100 KiB: median %.2f us, p99 %.2f us | memcpy: median %.2f us, p99 %.2f us\n",
                a.median, a.p99, b.median, b.p99);
}

}  // namespace

int main() {
    const std::string dir = rig::MakeTempDir("esinfo_bench");
    const std::string src = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 250 "
                            "-pix_fmt yuv420p -g 25 ";
    // Both encoders emit 250 frames at 1080p25, a key frame every 25, with access unit delimiters;
    // if either encode fails, the program exits with 1 before any timing.
    if (rig::Shell(src + "-c:v libx264 -preset ultrafast -x264-params aud=1 -f h264 " + dir + "/in.h264") != 0 ||
        rig::Shell(src + "-c:v libx265 -preset ultrafast -x265-params aud=1:info=0:log-level=error -f hevc " + dir +
                   "/in.h265") != 0) {
        std::printf("ffmpeg failed\n");
        return 1;
    }
    BenchParser("GetH264Info", GetH264Info, dir + "/in.h264", "h264", false);
    BenchParser("GetH265Info", GetH265Info, dir + "/in.h265", "hevc", true);
    BenchCache();
    rig::Shell("rm -rf " + dir);
    return 0;
}
