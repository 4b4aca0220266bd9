#pragma once
// The streams of the ASF benchmarks' recordings: 1080p H.264 as "VXH4" on
// stream 1 and AAC LC, 48000 Hz, 2 channels on stream 2.
#include "vxmfile/vxmfileinterface.h"

inline bool AddAsfBenchStreams(IVxmFileWriter& w) {
    static u8 asc[] = {0x11, 0x90};  // AAC LC, 48000 Hz, 2 channels
    TVxmStreamProperty v{}, a{};
    v.m_wStreamType = VXM_STREAM_VIDEO;
    v.m_byStreamNumber = 1;
    v.m_dwBitrate = 8000000;
    v.m_tVideo.m_dwEncodedWidth = v.m_tVideo.m_dwImageWidth = 1920;
    v.m_tVideo.m_dwEncodedHeight = v.m_tVideo.m_dwImageHeight = 1080;
    v.m_tVideo.m_wFormatDataSize = 40;
    v.m_tVideo.m_dwHeaderSize = 40;
    v.m_tVideo.m_wPlanes = 1;
    v.m_tVideo.m_wBitsPerPixel = 24;
    v.m_tVideo.m_dwCompression = VxmFourCC("VXH4");
    a.m_wStreamType = VXM_STREAM_AUDIO;
    a.m_byStreamNumber = 2;
    a.m_dwBitrate = 128000;
    a.m_tAudio.m_wFormatTag = 41222;
    a.m_tAudio.m_wChannels = 2;
    a.m_tAudio.m_dwSamplesPerSec = 48000;
    a.m_tAudio.m_dwAvgBytesPerSec = 16000;
    a.m_tAudio.m_wBlockAlign = 1;
    a.m_tAudio.m_wBitsPerSample = 16;
    a.m_tAudio.m_wCodecDataSize = 2;
    a.m_tAudio.m_pbyCodecData = asc;
    return w.AddStream(&v) == 0 && w.AddStream(&a) == 0;
}
