// The GPU decoder's per-access-unit path (copy, NAL split and unescape,
// parameter sets, slice headers, picture order count) on a 1080p High
// stream, in access units per second of CPU, beside libavcodec's own header
// parsing of the same stream: ffmpeg's h264_metadata copy, its start-up
// taken off with a one-frame run.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "benchclock.h"
#include "benchpeer.h"
#include "h264units.h"
#include "gpu/h264gpuctx.h"
#include "testing/media.h"
#include "testing/rigenv.h"

namespace {

using Bytes = std::vector<u8>;

}  // namespace

int main() {
    const std::string dir = rig::MakeTempDir("h264gpubench");
    const std::string path = dir + "/s.h264";
    constexpr int kFrames = 250;
    if (rig::Shell("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
                   std::to_string(kFrames) +
                   " -c:v libx264 -profile:v high -preset veryfast -b:v 8M -bf 2 -pix_fmt yuv420p -f h264 " + path) != 0) {
        std::printf("ffmpeg could not make the stream\n");
        return 1;
    }
    const std::vector<Bytes> units = CutAccessUnits(path);
    if (units.size() != static_cast<size_t>(kFrames)) {
        std::printf("ffprobe found %zu access units\n", units.size());
        return 1;
    }
    size_t bytes = 0;
    for (const Bytes& u : units) bytes += u.size();

    // Ours: the whole stream, twenty times, through one decoder context.
    TH264GPUDecParam p{3, 0, 1920, 1080, nullptr};
    std::unique_ptr<TH264GPUContext> ctx;
    if (H264GPUNewContext(p, &ctx) != 0) return 1;
    constexpr int kPasses = 20;
    int bad = 0;
    const double c0 = CpuSelf();
    for (int pass = 0; pass < kPasses; ++pass) {
        for (const Bytes& u : units) {
            TH264GPUInput in{u.data(), static_cast<u32>(u.size())};
            TH264GPUOutput out{};
            const int r = H264GPUDecoderProcess(ctx.get(), &in, &out);
            if (r != H264GPU_NO_OUT && r != H264GPU_OUT) ++bad;
        }
    }
    const double ours = CpuSelf() - c0;
    const double oursRate = kPasses * units.size() / ours;

    // libavcodec's header parsing: the stream told ten times over.
    const std::string longPath = dir + "/long.h264";
    {
        std::ofstream f(longPath, std::ios::binary);
        for (int i = 0; i < 10; ++i)
            for (const Bytes& u : units) f.write(reinterpret_cast<const char*>(u.data()), static_cast<std::streamsize>(u.size()));
    }
    const std::string base = "ffmpeg -nostdin -v error -i " + longPath;
    const double one = LeastCpu(base + " -frames:v 1 -c copy -bsf:v h264_metadata -f null -");
    const double all = LeastCpu(base + " -c copy -bsf:v h264_metadata -f null -");
    const double theirRate = (10.0 * units.size() - 1) / std::max(all - one, 1e-6);
    // The floor: a copy of every access unit.
    Bytes sink(1 << 22);
    const double m0 = CpuSelf();
    for (int pass = 0; pass < kPasses; ++pass)
        for (const Bytes& u : units) std::copy(u.begin(), u.end(), sink.begin());
    const double floorRate = kPasses * units.size() / std::max(CpuSelf() - m0, 1e-9);

    std::printf("1080p High, %zu access units, %.1f KiB mean, %d failed\n", units.size(), bytes / 1024.0 / units.size(), bad);
    std::printf("GPU decoder parse:            %10.0f AU/s\n", oursRate);
    std::printf("ffmpeg -bsf:v h264_metadata:  %10.0f AU/s\n", theirRate);
    std::printf("memcpy floor:                 %10.0f AU/s\n", floorRate);
    rig::Shell("rm -rf " + dir);
    return 0;
}
