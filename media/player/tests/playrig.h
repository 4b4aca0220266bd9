#pragma once
// Helpers of the rig tests that play frames through a port: the input
// records of made media, the picture comparison and the GL driver kept loaded.
#include <dlfcn.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "nexoplay/portcalls.h"
#include "testing/media.h"
#include "vxmedia/mediatype.h"

// Mesa's software driver keeps two allocations in its globals that it does
// not free when libGL unloads it at the display's close; the sanitizer then
// reports them from an unknown module. Kept loaded, they stay reachable.
inline void KeepGlDriverLoaded() {
    ::dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_LAZY | RTLD_NODELETE);
}

namespace playrig {

constexpr int kFps = 30;

template <class F>
PFN_DUDOVO_Callback Cb(F f) {
    return reinterpret_cast<PFN_DUDOVO_Callback>(f);
}

inline tagRawData VideoRecord(const rig::TMediaFrame& f, u32 id, u16 w, u16 h) {
    tagRawData r{};
    r.m_pbyData = const_cast<u8*>(f.data.data());
    r.m_dwDataLen = static_cast<u32>(f.data.size());
    r.m_dwMediaType = MEDIA_TYPE_H264;
    r.m_dwFrameId = id;
    r.m_dwTimeStamp = f.ptsMs;
    r.m_qwRawTimeStamp = f.ptsMs;
    r.m_dwSSRC = 7;
    r.video.m_byFrameType = f.key ? 0 : 1;
    r.video.m_byFrameRate = kFps;
    r.video.m_wWidth = w;
    r.video.m_wHeight = h;
    return r;
}

inline tagRawData AudioRecord(const rig::TMediaFrame& f, u32 id, u16 rate) {
    tagRawData r{};
    r.m_pbyData = const_cast<u8*>(f.data.data());
    r.m_dwDataLen = static_cast<u32>(f.data.size());
    r.m_dwMediaType = MEDIA_TYPE_AACLC;
    r.m_dwFrameId = id;
    r.m_dwTimeStamp = f.ptsMs;
    r.m_qwRawTimeStamp = f.ptsMs;
    r.audio.m_wChannels = 1;
    r.audio.m_wSampleRate = rate;
    r.audio.m_wBitsPerSample = 16;
    return r;
}

inline double Psnr(const u8* a, const u8* b, size_t n, size_t step = 1) {
    double se = 0;
    size_t cnt = 0;
    for (size_t i = 0; i < n; i += step, ++cnt) {
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(cnt) / se);
}

// Makes dir (and its parents) with ffmpeg's clip in it: dir/in.h264 of
// w x h at kFps and dir/in.aac, a 440 Hz tone at 48000 Hz mono.
inline bool MakeMonoClip(const std::string& dir, int w, int h, double seconds) {
    std::filesystem::create_directories(dir);
    rig::TMediaParams p;
    p.width = w;
    p.height = h;
    p.fps = kFps;
    p.seconds = seconds;
    p.sampleRate = 48000;
    p.channels = 1;
    return rig::MakeMedia(dir, p);
}

}  // namespace playrig
