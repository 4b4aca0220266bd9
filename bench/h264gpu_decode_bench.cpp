// A 1080p High-profile clip decoded through the GPU decoder and the decode
// accelerator (the in-house parsing, picture buffer, buffer building and the
// accelerator's stream re-forming, decoding with libavcodec on one thread),
// in CPU seconds, beside `ffmpeg -threads 1 -i clip.h264 -f null -` (the same
// libavcodec, one thread; its start-up taken off with a one-frame run) and
// the bare floor: libavcodec decoding the clip's access units in this
// process, one thread. Least of three runs each.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstdio>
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

// Ours: CPU seconds for the clip, and the pictures output.
double Ours(const std::vector<Bytes>& units, int* pPictures) {
    TH264GPUDecParam p{3, 0, 1920, 1080, nullptr};
    std::unique_ptr<TH264GPUContext> ctx;
    if (H264GPUNewContext(p, &ctx) != 0 || H264GPUUseMemoryAccel(*ctx, 1, false) != 0) return -1;
    int pictures = 0;
    const double c0 = CpuSelf();
    for (const Bytes& u : units) {
        TH264GPUInput in{u.data(), static_cast<u32>(u.size())};
        TH264GPUOutput out{};
        const int r = H264GPUDecoderProcess(ctx.get(), &in, &out);
        if (r == H264GPU_OUT) ++pictures;
        else if (r != H264GPU_NO_OUT) return -1;
    }
    TH264GPUOutput out{};
    while (H264GPUDecoderFlush(ctx.get(), &out) == H264GPU_OUT) ++pictures;
    const double t = CpuSelf() - c0;
    *pPictures = pictures;
    return t;
}

// libavcodec alone on the access units, one thread.
double Bare(const std::vector<Bytes>& units) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->thread_count = 1;
    c->thread_type = 0;
    if (avcodec_open2(c, codec, nullptr) < 0) return -1;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    const double c0 = CpuSelf();
    for (const Bytes& u : units) {
        pkt->data = const_cast<u8*>(u.data());
        pkt->size = static_cast<int>(u.size());
        avcodec_send_packet(c, pkt);
        while (avcodec_receive_frame(c, f) == 0) av_frame_unref(f);
    }
    avcodec_send_packet(c, nullptr);
    while (avcodec_receive_frame(c, f) == 0) av_frame_unref(f);
    const double t = CpuSelf() - c0;
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&c);
    return t;
}

}  // namespace

int main() {
    const std::string dir = rig::MakeTempDir("h264gpudecbench");
    const std::string path = dir + "/clip.h264";
    constexpr int kFrames = 100;
    if (rig::Shell("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
                   std::to_string(kFrames) +
                   " -c:v libx264 -profile:v high -preset veryfast -b:v 8M -bf 2 -pix_fmt yuv420p -f h264 " + path) != 0) {
        std::printf("ffmpeg could not make the clip\n");
        return 1;
    }
    const std::vector<Bytes> units = CutAccessUnits(path);
    if (units.size() != static_cast<size_t>(kFrames)) {
        std::printf("ffprobe found %zu access units\n", units.size());
        return 1;
    }
    double ours = 1e9, bare = 1e9;
    int pictures = 0;
    for (int i = 0; i < 3; ++i) {
        const double t = Ours(units, &pictures);
        if (t < 0) {
            std::printf("the GPU decoder failed\n");
            return 1;
        }
        ours = std::min(ours, t);
        bare = std::min(bare, Bare(units));
    }
    const std::string base = "ffmpeg -nostdin -v error -threads 1 -i " + path;
    const double all = LeastCpu(base + " -f null -");
    const double one = LeastCpu(base + " -frames:v 1 -f null -");
    const double theirs = all - one;
    std::printf("1080p High, %d frames, %d pictures output\n", kFrames, pictures);
    std::printf("GPU decoder + accelerator:          %7.3f s CPU\n", ours);
    std::printf("ffmpeg -threads 1 -f null (whole):  %7.3f s CPU\n", all);
    std::printf("ffmpeg -threads 1, start-up off:    %7.3f s CPU\n", theirs);
    std::printf("libavcodec alone in process:        %7.3f s CPU\n", bare);
    std::printf("ours over ffmpeg (start-up off):    %+6.1f %%\n", 100.0 * (ours / theirs - 1));
    std::printf("ours over the bare floor:           %+6.1f %%\n", 100.0 * (ours / bare - 1));
    rig::Shell("rm -rf " + dir);
    return 0;
}
