/*
 * Builds the two stream records the ASF tests share: a 1280x720 H264 video record on stream 1 and
 * a 2-channel 44100 Hz audio record on stream 2. Every field not set here stays zero.
 */
#pragma once
// Stream records of the ASF tests: an H264 video stream and an AAC audio
// stream, 2 channels at 44100 Hz.
#include "vxmfile/vxmfileinterface.h"

// The caller's dwHeaderSize sets both size fields, but the u16 one keeps only its low 16 bits. The
// codec pointer is stored as given, so its buffer must outlive the record.
inline TVxmStreamProperty VideoRecord(u32 dwHeaderSize, u8* pbyCodec) {
    TVxmStreamProperty p{};
    p.m_wStreamType = VXM_STREAM_VIDEO;
    p.m_byStreamNumber = 1;
    p.m_dwReserved = 1;
    auto& v = p.m_tVideo;
    v.m_dwEncodedWidth = 1280;
    v.m_dwEncodedHeight = 720;
    v.m_wFormatDataSize = static_cast<u16>(dwHeaderSize);
    v.m_dwHeaderSize = dwHeaderSize;
    v.m_dwImageWidth = 1280;
    v.m_dwImageHeight = 720;
    v.m_wPlanes = 1;
    v.m_wBitsPerPixel = 24;
    v.m_dwCompression = VxmFourCC("H264");
    v.m_pbyCodecData = pbyCodec;
    return p;
}

// The record points at the caller's codec bytes and takes their count as wSize, so that buffer
// must stay alive while the record is used.
inline TVxmStreamProperty AudioRecord(u8* pbyCodec, u16 wSize) {
    TVxmStreamProperty p{};
    p.m_wStreamType = VXM_STREAM_AUDIO;
    p.m_byStreamNumber = 2;
    auto& a = p.m_tAudio;
    a.m_wFormatTag = 0xFF;
    a.m_wChannels = 2;
    a.m_dwSamplesPerSec = 44100;
    a.m_dwAvgBytesPerSec = 16000;
    a.m_wBlockAlign = 1;
    a.m_wBitsPerSample = 16;
    a.m_wCodecDataSize = wSize;
    a.m_pbyCodecData = pbyCodec;
    return p;
}
