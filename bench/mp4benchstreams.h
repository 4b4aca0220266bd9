#pragma once
// The streams of the MP4 benchmarks' recordings: 1080p H.264 as stream 1,
// AAC-LC 48 kHz stereo as stream 2.
#include "vxmfile/vxmmp4writer.h"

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
