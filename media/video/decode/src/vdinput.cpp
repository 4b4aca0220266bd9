// Decoder stream: frame input from the host, buffer resets, the current
// picture and the statistics copy.
#include <cstring>

#include "nexort/nexolog.h"
#include "vdlog.h"
#include "vdstream.h"
#include "vxmedia/mediatype.h"

namespace {
// Largest payload a frame may carry: with its record it fits the 2 MiB out
// frame buffer.
constexpr u32 kMaxFrameLen = 2097076;
constexpr u32 kMediaMjpeg = MEDIA_TYPE_MJPEG;

bool DecodableMediaType(u32 t) {
    return t == MEDIA_TYPE_MJPEG || t == MEDIA_TYPE_MPEG2 || t == MEDIA_TYPE_MPEG4 || t == MEDIA_TYPE_H264 ||
           t == MEDIA_TYPE_SVAC || t == MEDIA_TYPE_H265;
}
}  // namespace

int CVDStream::InputAFrame(tagRawData* pFrame) {
    if (!pFrame) return VD_ERR_NULL;
    ++m_tStatis.dwVideoRecvFrame;
    if (pFrame->m_dwDataLen == 0 || pFrame->m_dwDataLen > kMaxFrameLen) {
        ++m_tStatis.dwSizeLose;
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]vp:%p,data size:%d error", m_nPort, static_cast<void*>(this),
                     static_cast<int>(pFrame->m_dwDataLen));
        return VD_ERR_PARAM;
    }
    if (!DecodableMediaType(pFrame->m_dwMediaType)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]vp:%p,codec type:%d error", m_nPort, static_cast<void*>(this),
                     static_cast<int>(pFrame->m_dwMediaType));
        return VD_ERR_MEDIA_TYPE;
    }
    const bool key = VDIsKey(*pFrame) || pFrame->m_dwMediaType == kMediaMjpeg;
    if (m_bFormatCheck) {
        if (pFrame->m_dwMediaType != m_dwLastInMediaType || pFrame->m_dwSSRC != m_dwLastInSSRC ||
            VDHeight(*pFrame) != m_dwLastInHeight || VDWidth(*pFrame) != m_dwLastInWidth) {
            NexoPrintLog(NEXO_LOG_WARN, kVdTag,
                         "[%d]<CVDStream::InputAFrame> width*height[%d*%d-%d*%d]/encode type[%d-%d]/ssrc[%d-%d] "
                         "changged",
                         m_nPort, static_cast<int>(m_dwLastInWidth), static_cast<int>(m_dwLastInHeight),
                         VDWidth(*pFrame), VDHeight(*pFrame), static_cast<int>(m_dwLastInMediaType),
                         static_cast<int>(pFrame->m_dwMediaType), static_cast<int>(m_dwLastInSSRC),
                         static_cast<int>(pFrame->m_dwSSRC));
            m_dwLastInMediaType = pFrame->m_dwMediaType;
            m_dwLastInSSRC = pFrame->m_dwSSRC;
            m_dwLastInWidth = VDWidth(*pFrame);
            m_dwLastInHeight = VDHeight(*pFrame);
            if (!key) {
                m_bInputReset = 1;
                return VD_ERR_NEED_KEY;
            }
        }
        if ((pFrame->m_dwFrameId != m_dwLastInputId + 1 || m_bInputReset) && !key) {
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]<CVDStream::InputAFrame> frame id jumped,last fid:%d,now fid:%d!",
                         m_nPort, static_cast<int>(m_dwLastInputId), static_cast<int>(pFrame->m_dwFrameId));
            m_bInputReset = 1;
            return VD_ERR_NEED_KEY;
        }
    }
    if (VDWidth(*pFrame) < 1 || VDWidth(*pFrame) > 6000 || VDHeight(*pFrame) < 1 || VDHeight(*pFrame) > 6000) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]vp:%p,video size[%d %d] error", m_nPort, static_cast<void*>(this),
                     VDWidth(*pFrame), VDHeight(*pFrame));
        return VD_ERR_PARAM;
    }
    const int status = m_nStatus;
    if (status != VD_ST_STARTED && status != VD_ST_PAUSED) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]vp:%p,inputvideo status:%d error", m_nPort,
                     static_cast<void*>(this), status);
        return VD_ERR_STATUS;
    }
    if (pFrame->m_dwMediaType == kMediaMjpeg) VDKind(*pFrame) = 0;
    m_tStatis.dwDecdWidth = VDWidth(*pFrame);
    m_tStatis.dwDecdHeight = VDHeight(*pFrame);
    const int r = m_LoopBuf.WriteAFrame(pFrame);
    if (r != 0) {
        if (r == VD_ERR_FULL) {
            ++m_tStatis.dwFullLose;
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]Video buffer is full, total lost frames num : %d", m_nPort,
                         static_cast<int>(m_tStatis.dwFullLose));
        }
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]Video buf ,InputAFrame:%d", m_nPort, r);
        return r;
    }
    m_wake.Frame();
    m_dwLastInputId = pFrame->m_dwFrameId;
    m_bInputReset = 0;
    return 0;
}

int CVDStream::ResetBuffer(int nType) {
    static constexpr const char* kFn = "ResetBuffer";
    CAutoLock lk(&m_cs);
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d] ResetBuffer type:%d", m_nPort, nType);
    if (m_nStatus == VD_ST_STARTED) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> status: %d", m_nPort, kFn, m_nStatus.load());
        return VD_ERR_STATUS;
    }
    if (nType == 1) {
        m_LoopBuf.Reset();
        m_qwRenderStartSys = 0;
        m_bWaitKeyFrame = 1;
        return 0;
    }
    if (nType == 3) {
        if (!m_pCodec) return 0;
        for (int i = 0; i < 32; ++i) {
            __tVXFrameInfo pic{};
            const int r = m_pCodec->GetOutputFrame(3, &pic);
            if (r != 0 && r != VD_ERR_NOT_TAKEN && r != VD_ERR_DRAINED) break;
            NexoPrintLog(NEXO_LOG_DEBUG, kVdTag,
                         "[%d]reset yuv buf,iRet:%d,i:%d,frame id:%d,net ts:%llu,media ts:%llu", m_nPort, r, i,
                         static_cast<int>(pic.m_dwFrameId), static_cast<unsigned long long>(pic.m_qwNetTimeStamp),
                         static_cast<unsigned long long>(pic.m_qwMediaTimeStamp));
        }
        return m_pCodec->RequestVppReset();
    }
    NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> case not allow: %d", m_nPort, kFn, nType);
    return VD_ERR_NOT_SUPPORT;
}

int CVDStream::GetCurrentFrame(__tVXFrameInfo* pFrame) {
    CAutoLock lk(&m_cs);
    if (m_nStatus != VD_ST_STARTED && m_nStatus != VD_ST_PAUSING && m_nStatus != VD_ST_PAUSED) return VD_ERR_STATUS;
    if (!m_pCodec) return VD_ERR_HW;
    if (!pFrame) return VD_ERR_NULL;
    const int r = m_pCodec->GetOutputFrame(0, pFrame);
    return r;
}

int CVDStream::GetDecoderStatis(TVxvDecStatisEx* pStatis) {
    if (!pStatis) return VD_ERR_NULL;
    CAutoLock lk(&m_cs);
    m_tStatis.dwWaitKeyFrame = static_cast<u32>(m_bWaitKeyFrame);
    std::memcpy(pStatis, &m_tStatis, sizeof(TVxvDecStatisEx));
    return 0;
}
