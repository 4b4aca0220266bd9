// The program-stream and transport-stream readers on ten minutes of 1080p
// H.264 at 8 Mbit/s with AAC, read from a file in 64 KiB blocks (the
// transport stream 188 bytes per call), beside `ffmpeg -i x.ps -c copy -f
// null -` and the same for x.ts on the same files, and the bare file read as
// the floor: MB/s and CPU seconds.
//   tsps_read_bench [folder]   (default /tmp; needs about 1.3 GB there)
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "benchclock.h"
#include "testing/rigenv.h"
#include "tsps/tspsread.h"

namespace {

struct TCount {
    u64 frames = 0, bytes = 0;
};

void OnFrame(FRAMEHDR* f, void* ctx) {
    auto* c = static_cast<TCount*>(ctx);
    ++c->frames;
    c->bytes += f->m_dwDataSize;
}

struct TRun {
    double wall = 0, cpu = 0;
    TCount count;
};

constexpr size_t kBlock = 65536;

// Reads the file in blocks, each handed to feed (nullptr: the floor).
template <class F>
TRun ReadFile(const std::string& path, F feed) {
    TRun r;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return r;
    std::vector<u8> buf(kBlock);
    const double w0 = WallSeconds(), c0 = CpuSelf();
    size_t n;
    while ((n = std::fread(buf.data(), 1, kBlock, f)) > 0) feed(buf.data(), n);
    r.wall = WallSeconds() - w0;
    r.cpu = CpuSelf() - c0;
    std::fclose(f);
    return r;
}

TRun Ffmpeg(const std::string& path) {
    TRun r;
    const double w0 = WallSeconds(), c0 = CpuChildren();
    rig::Shell("ffmpeg -nostdin -v error -i " + path + " -c copy -f null -");
    r.wall = WallSeconds() - w0;
    r.cpu = CpuChildren() - c0;
    return r;
}

long long FileSize(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    std::fseek(f, 0, SEEK_END);
    const long long n = std::ftell(f);
    std::fclose(f);
    return n;
}

void Print(const char* name, const TRun& r, long long size) {
    std::printf("  %-34s %8.1f MB/s  wall %6.2f s  cpu %6.2f s", name, static_cast<double>(size) / 1e6 / r.wall,
                r.wall, r.cpu);
    if (r.count.frames) std::printf("  frames %llu", static_cast<unsigned long long>(r.count.frames));
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = std::string(argc > 1 ? argv[1] : "/tmp") + "/tsps_read_bench";
    rig::Shell("mkdir -p " + dir);
    const std::string clip = dir + "/clip.mp4", longMp4 = dir + "/long.mp4", ps = dir + "/x.ps", ts = dir + "/x.ts";
    if (FileSize(ps) == 0 || FileSize(ts) == 0) {
        std::printf("making ten minutes of 1080p 8 Mbit/s H.264 + AAC (a 10 s clip looped) ...\n");
        const int st =
            rig::Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i "
                       "sine=frequency=440:sample_rate=48000 -t 10 -c:v libx264 -threads 2 -preset ultrafast -b:v 8M -maxrate 8M "
                       "-bufsize 8M -g 50 -c:a aac -ac 2 " + clip +
                       " && ffmpeg -nostdin -v error -y -stream_loop 59 -i " + clip + " -c copy " + longMp4 +
                       " && gst-launch-1.0 -q filesrc location=" + longMp4 +
                       " ! qtdemux name=d d.video_0 ! queue ! h264parse ! mux. d.audio_0 ! queue ! aacparse ! mux. "
                       "mpegpsmux name=mux ! filesink location=" + ps +
                       " && ffmpeg -nostdin -v error -y -i " + longMp4 + " -c copy -f mpegts " + ts);
        if (st != 0) {
            std::printf("could not make the streams\n");
            return 1;
        }
    }
    const long long psSize = FileSize(ps), tsSize = FileSize(ts);
    std::printf("program stream %.1f MB, transport stream %.1f MB\n", psSize / 1e6, tsSize / 1e6);

    // Warm the page cache for both files.
    ReadFile(ps, [](const u8*, size_t) {});
    ReadFile(ts, [](const u8*, size_t) {});

    std::printf("program stream:\n");
    Print("file read alone (floor)", ReadFile(ps, [](const u8*, size_t) {}), psSize);
    {
        TCount count;
        TSPSREADHANDLE h = TspsReadOpen(&count, 0x200000, OnFrame);
        TRun r = ReadFile(ps, [&](const u8* p, size_t n) { TspsReadInputStream(h, p, static_cast<u32>(n), 0); });
        TspsReadClose(h);
        r.count = count;
        Print("TspsReadInputStream (PS)", r, psSize);
    }
    Print("ffmpeg -i x.ps -c copy -f null -", Ffmpeg(ps), psSize);

    std::printf("transport stream:\n");
    Print("file read alone (floor)", ReadFile(ts, [](const u8*, size_t) {}), tsSize);
    {
        TCount count;
        TSPSREADHANDLE h = TspsReadOpenTs(&count, OnFrame);
        // 64 KiB is not a multiple of 188: the packets that straddle two blocks are joined here.
        std::vector<u8> carry;
        TRun r = ReadFile(ts, [&](const u8* p, size_t n) {
            size_t pos = 0;
            if (!carry.empty()) {
                const size_t need = 188 - carry.size();
                carry.insert(carry.end(), p, p + std::min(need, n));
                pos = std::min(need, n);
                if (carry.size() < 188) return;
                TspsReadInputStream(h, carry.data(), 188, 0);
                carry.clear();
            }
            for (; pos + 188 <= n; pos += 188) TspsReadInputStream(h, p + pos, 188, 0);
            carry.assign(p + pos, p + n);
        });
        TspsReadClose(h);
        r.count = count;
        Print("TspsReadInputStream (TS, 188 B)", r, tsSize);
    }
    Print("ffmpeg -i x.ts -c copy -f null -", Ffmpeg(ts), tsSize);
    return 0;
}
