#pragma once
// The frame records a host hands to a port for the frames of a test clip
// (H.264 video at 30 frames per second, mono AAC).
#include "testing/media.h"
#include "vxmedia/mediatype.h"
#include "vxmedia/vxmediarec.h"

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
    r.video.m_byFrameRate = 30;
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
