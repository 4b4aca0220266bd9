#pragma once
// The streams of the MP4 benchmarks' recordings: 1080p H.264 as stream 1,
// AAC-LC 48 kHz stereo as stream 2.
#include <string>
#include <vector>

#include "testing/media.h"
#include "vxmfile/vxmmp4writer.h"

// Makes a clip of 1080p30 H.264 at 8 Mbit/s (a key frame a second) with
// AAC-LC 48 kHz stereo in work ("clip.h264", "clip.adts"), and its
// repetitions as the peer's input ("v.h264", "a.adts"). The clip's frames in
// presentation order; empty when ffmpeg fails.
inline std::vector<rig::TMediaFrame> MakeBenchClip(const std::string& work, int seconds, int repeats) {
    int st = -1;
    const std::string secs = std::to_string(seconds);
    rig::Run("ffmpeg -nostdin -v error -y -t " + secs + " -f lavfi -i testsrc2=size=1920x1080:rate=30 -t " + secs +
                 " -f lavfi -i sine=frequency=440:sample_rate=48000 -map 0:v -c:v libx264 -preset ultrafast -b:v 8M -maxrate 8M -bufsize 8M -bf 0 -g 30 -pix_fmt yuv420p "
                 "-x264-params repeat-headers=1:aud=1 -f h264 '" + work + "/clip.h264' -map 1:a -c:a aac -ac 2 -b:a 128k "
                 "-f adts '" + work + "/clip.adts'",
             &st);
    if (st != 0) return {};
    // Both cover the clip length; audio stops at its last whole frame.
    std::vector<rig::TMediaFrame> clip =
        rig::Interleave(rig::LoadH264(work + "/clip.h264", 30), rig::LoadAac(work + "/clip.adts", 48000));
    rig::Run("cd '" + work + "' && for i in $(seq " + std::to_string(repeats) +
             "); do cat clip.h264; done > v.h264 && for i in $(seq " + std::to_string(repeats) +
             "); do cat clip.adts; done > a.adts");
    return clip;
}

inline bool AddBenchStreams(CVxmMp4FileWriter& w) {
    static const u8 kAsc[] = {0x11, 0x90};
    TVxmStreamProperty v{}, a{};
    v.m_wStreamType = VXM_STREAM_VIDEO;
    v.m_byStreamNumber = 1;
    v.m_tVideo.m_dwImageWidth = 1920;
    v.m_tVideo.m_dwImageHeight = 1080;
    v.m_tVideo.m_dwCompression = VxmFourCC("VXH4");
    a.m_wStreamType = VXM_STREAM_AUDIO;
    a.m_byStreamNumber = 2;
    a.m_tAudio.m_wFormatTag = 41222;
    a.m_tAudio.m_wChannels = 2;
    a.m_tAudio.m_dwSamplesPerSec = 48000;
    a.m_tAudio.m_wBitsPerSample = 16;
    a.m_tAudio.m_wCodecDataSize = 2;
    a.m_tAudio.m_pbyCodecData = const_cast<u8*>(kAsc);
    return w.AddStream(&v) == 0 && w.AddStream(&a) == 0;
}
