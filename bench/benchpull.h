#pragma once
// Pull delivery through a container file reader beside ffmpeg's copy read of
// the same file: frames per second and CPU seconds of both, and the goal of
// no more CPU than ffmpeg.
#include <cstdio>
#include <string>

#include "benchclock.h"
#include "testing/rigenv.h"
#include "vxmfile/vxmfileinterface.h"

struct TPullFigures {
    double wall = 0, cpu = 0;
    u64 frames = 0, video = 0, bytes = 0;
};

// Every frame from the start, by a new TReader; byVideo: the video stream's number.
template <class TReader>
bool BenchPullOnce(const std::string& path, u8 byVideo, TPullFigures& t) {
    const double t0 = WallSeconds(), c0 = CpuSelf();
    TReader reader;
    if (reader.Open(path.c_str(), nullptr, nullptr, 0) != 0 || reader.SetStartPosition(0, 0, 0) != 0) return false;
    for (;;) {
        u16 wState = 0;
        TVxmFrameData* p = nullptr;
        if (reader.GetNextFrame(&wState, &p) != 0 || !p) return false;
        ++t.frames;
        t.video += p->m_byStreamNumber == byVideo;
        t.bytes += p->m_dwFrameSize;
        if (wState == VXM_STATE_END) break;
    }
    reader.Close();
    t.wall = WallSeconds() - t0;
    t.cpu = CpuSelf() - c0;
    return true;
}

// The better of two reads (the file in the page cache for both), then
// `ffmpeg -i path <peerArgs>`; prints the figures. False when the reader failed.
template <class TReader>
bool BenchPullBeside(const std::string& path, u8 byVideo, const char* szName, const std::string& peerArgs) {
    rig::Run("cat '" + path + "' > /dev/null");
    TPullFigures mine, again;
    if (!BenchPullOnce<TReader>(path, byVideo, mine) || !BenchPullOnce<TReader>(path, byVideo, again)) {
        std::fprintf(stderr, "the reader failed\n");
        return false;
    }
    if (again.cpu < mine.cpu) mine = again;
    int st = -1;
    const double c0 = CpuChildren(), t0 = WallSeconds();
    rig::Run("ffmpeg -nostdin -v error -i '" + path + "' " + peerArgs + " 2>&1", &st);
    const double peerWall = WallSeconds() - t0, peerCpu = CpuChildren() - c0;
    const std::string peer = "ffmpeg " + peerArgs;
    std::printf("%-44s %8.0f frames/s  wall %6.2f s  CPU %6.2f s  %8.0f frames per CPU s  (%llu frames, %llu video, "
                "%.0f MB out)\n",
                szName, static_cast<double>(mine.frames) / mine.wall, mine.wall, mine.cpu,
                static_cast<double>(mine.frames) / mine.cpu, static_cast<unsigned long long>(mine.frames),
                static_cast<unsigned long long>(mine.video), static_cast<double>(mine.bytes) / 1e6);
    std::printf("%-44s %8.0f frames/s  wall %6.2f s  CPU %6.2f s  %8.0f frames per CPU s%s\n", peer.c_str(),
                static_cast<double>(mine.frames) / peerWall, peerWall, peerCpu,
                static_cast<double>(mine.frames) / peerCpu, st == 0 ? "" : "  (FAILED)");
    std::printf("goal: no more CPU than ffmpeg's copy read: %s\n", mine.cpu <= peerCpu ? "met" : "missed");
    return true;
}
