// Camera capture: 1080p MJPEG camera frames (ffmpeg-made, 4:2:2 at the
// quality of a typical webcam) decoded to I420 as the capture thread does,
// cost per frame (median, 99th percentile), beside
// "ffmpeg -f mjpeg -i frames.mjpeg -pix_fmt yuv420p -f null -" on the same
// file in the same run; then a 1080p30 test camera through the library
// while the channel encodes, with the frames the camera had to drop.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchclock.h"
#include "mjpegdec.h"
#include "testcam.h"
#include "testing/rigenv.h"
#include "vcstreammgr.h"
#include "vxcapchannel.h"
#include "vxcap/vxvideocap.h"

namespace {
constexpr int kW = 1920, kH = 1080, kFrames = 150, kSeconds = 10;

double Pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::atomic<int> g_nEncoded{0};
void OnEncoded(TVEEncFrame*, TVEMD5Info*, void*) { ++g_nEncoded; }
}  // namespace

int main() {
    char tmpl[] = "/tmp/camcap_bench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string file = dir + "/frames.mjpeg";
    if (!testcam::MakeFrames(file, "yuvj422p", kW, kH, kFrames, 3)) {
        std::fprintf(stderr, "ffmpeg could not make the frames\n");
        return 1;
    }
    const auto jpegs = testcam::SplitMjpeg(testcam::ReadFile(file));
    size_t bytes = 0;
    for (const auto& j : jpegs) bytes += j.size();
    std::printf("frames: %zu of %dx%d MJPEG 4:2:2, %.0f KiB each on average\n", jpegs.size(), kW, kH,
                static_cast<double>(bytes) / 1024.0 / static_cast<double>(jpegs.size()));

    // The capture path's decode, one frame after another, three passes.
    CMjpegDecoder dec;
    std::vector<double> ms;
    const double cpu0 = CpuSelf();
    for (int pass = 0; pass < 3; ++pass)
        for (const auto& j : jpegs) {
            const auto t0 = std::chrono::steady_clock::now();
            if (dec.Decode(j.data(), j.size(), kW, kH, VE_FRAME_I420) != CMjpegDecoder::MJPEG_OK) return 1;
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
    const double cpuOurs = (CpuSelf() - cpu0) * 1000.0 / static_cast<double>(ms.size());

    // ffmpeg on the same file, three runs; its wall and CPU time per frame.
    std::vector<double> ffWall;
    double ffCpu = 0;
    for (int run = 0; run < 3; ++run) {
        const double c0 = CpuChildren(), w0 = WallSeconds();
        const std::string cmd = "ffmpeg -nostdin -v error -f mjpeg -i '" + file + "' -pix_fmt yuv420p -f null -";
        if (rig::Shell(cmd) != 0) return 1;
        ffWall.push_back((WallSeconds() - w0) * 1000.0 / static_cast<double>(jpegs.size()));
        ffCpu += (CpuChildren() - c0) * 1000.0 / static_cast<double>(jpegs.size());
    }
    std::printf("capture path decode to I420: median %.2f ms, p99 %.2f ms, CPU %.2f ms per frame\n", Pct(ms, 0.5),
                Pct(ms, 0.99), cpuOurs);
    std::printf("ffmpeg -f mjpeg ... -pix_fmt yuv420p -f null -: median run %.2f ms wall, %.2f ms CPU per frame "
                "(start-up included)\n",
                Pct(ffWall, 0.5), ffCpu / 3);

    // A 1080p30 test camera through the library while the channel encodes.
    testcam::TNodeConf cam;
    cam.card = "Bench Cam";
    cam.node = dir + "/video0";
    cam.sizes.push_back(testcam::TSize{V4L2_PIX_FMT_MJPEG, kW, kH, {{1, 30}}, file});
    std::ofstream(cam.node).put('\n');
    testcam::CInstalled inst({cam});
    plat::V4l2SetFolder(dir);
    if (!inst.Ok() || CaptureVXV_Startup() != 1 || CaptureVXV_GetNumberOfCaptureDevices() != 1) return 1;
    TVXCameraParam p{kW, kH, 30, 0, 0, 2};
    VideoCodecInfo info{};
    info.m_nCodec = 2;
    info.m_nFrameRate = 30;
    info.m_nBitrate = 4000;
    info.m_nWidth = kW;
    info.m_nHeight = kH;
    info.m_nQP = 26;
    info.m_nKeyInterval = 60;
    info.m_nProfile = 77;
    if (CaptureVXV_InitCodecExt(0, &info) != 1 || CaptureVXV_SetEncodeCallbackExt(0, &OnEncoded, nullptr) != 1 ||
        CaptureVXV_StartCodecExt(0, &info) != 1 || CaptureVXV_StartCapture(0, &p) != 1)
        return 1;
    const double c0 = CpuSelf();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    const double cpu = CpuSelf() - c0;
    const testcam::TStats st = inst.Cams().Stats(cam.node);
    const CVXVideoCap::TFrameCounts fc = VXCapChannel(0)->FrameCounts();
    CaptureVXV_StopCodecExt(0, &info);
    CaptureVXV_StopCapture(0);
    std::printf("1080p30 camera for %d s while encoding: the camera put %llu frames into buffers (%llu due while "
                "no buffer was free); the channel got %llu, gave %llu to the encoder, %llu were refused; %d came "
                "out encoded; process CPU %.0f%% of a core\n",
                kSeconds, static_cast<unsigned long long>(st.delivered), static_cast<unsigned long long>(st.dropped),
                static_cast<unsigned long long>(fc.qwDelivered), static_cast<unsigned long long>(fc.qwEncoded),
                static_cast<unsigned long long>(fc.qwDropped), g_nEncoded.load(), cpu * 100.0 / kSeconds);
    CaptureVXV_Cleanup();
    std::filesystem::remove_all(dir);
    return 0;
}
