// One audio decoder port: input checks, codec record and re-open, queue,
// and the port's thread.
#include "addec.h"
#include "audenc/vxaudioencode.h"

#include <cstring>

#include "vxmedia/mediatype.h"
#include "nexort/nexolog.h"

namespace {

constexpr const char* kTag = "AudioDecode";

// Bitrate of the codec record by codec index (G.726 by its media type).
i32 DecBitrate(u32 dwCodecIndex, u32 dwMediaType) {
    switch (dwCodecIndex) {
    case VXAC_CODEC_PCMA:
    case VXAC_CODEC_PCMU:
    case VXAC_CODEC_G722: return 64000;
    case VXAC_CODEC_ADPCM: return 32000;
    case VXAC_CODEC_AACLC: return 48000;
    case VXAC_CODEC_G728:
    case VXAC_CODEC_G7221C: return 24000;
    case VXAC_CODEC_G726:
        switch (dwMediaType) {
        case MEDIA_TYPE_G726_16: return 16000;
        case MEDIA_TYPE_G726_24: return 24000;
        case MEDIA_TYPE_G726_32: return 32000;
        default: return 40000;
        }
    default: return 0;
    }
}

}  // namespace

// Each port keeps a ring of AD_QUEUE_SLOTS frames indexed by m_dwWrite and m_dwRead, plus one
// codec record; m_csInner guards the ring, settings and statistics, and m_csCodec guards the codec
// handle and m_tCurrent.
CAudDecPort::CAudDecPort(int nPort, int nMode, CAudDecStatis::Clock pfnNow)
    : m_nPort(nPort), m_nMode(nMode), m_tStatis(nPort, pfnNow) {}

// In any mode other than 1 no thread is made, and frames are decoded inside ADDecInputAFrame.
int CAudDecPort::Start() {
    if (m_nMode != 1) return 0;
    try {
        m_thDecode = std::thread([this] { ADDecThreadProc(); });
    } catch (const std::system_error&) {
        return VXAD_ERR_THREAD;
    }
    // Start waits until the thread has cleared m_bStop. Otherwise the destructor could set m_bStop
    // before the thread runs, the thread would then clear it again, and join would never return.
    std::unique_lock lk(m_csInner);
    m_cvRunning.wait(lk, [this] { return !m_bStop; });
    return 0;
}

CAudDecPort::~CAudDecPort() {
    if (m_thDecode.joinable()) {
        {
            std::lock_guard lk(m_csInner);
            m_bStop = true;
        }
        m_cvWork.notify_all();
        m_thDecode.join();
    }
    // The codec is closed only after the thread has been joined, so no decode can still be using
    // it.
    std::lock_guard lk(m_csCodec);
    if (m_hCodec) ADDecClose();
}

void CAudDecPort::SetEnabled(bool bEnabled) {
    {
        std::lock_guard lk(m_csInner);
        m_bEnabled = bEnabled;
    }
    // Wakes the port's thread so it rechecks m_bEnabled.
    m_cvWork.notify_all();
}

void CAudDecPort::SetCallBack(PFN_VXAD_AudioCallBack pfn, void* pUser) {
    std::lock_guard lk(m_csInner);
    m_pfnCallBack = pfn;
    m_pUser = pUser;
}

void CAudDecPort::SetDemuxAdpcm(int nDemux) {
    std::lock_guard lk(m_csInner);
    m_nDemux = nDemux;
}

int CAudDecPort::GetDemuxAdpcm() {
    std::lock_guard lk(m_csInner);
    return m_nDemux;
}

void CAudDecPort::QueryStatis(TVxvDecStatisEx* pOut) {
    // Statistics are updated in ADDecInputAFrame under m_csInner, so reading them under that lock
    // gives one consistent record.
    std::lock_guard lk(m_csInner);
    *pOut = m_tStatis.Record();
}

u32 CAudDecPort::DecodedFrames() {
    std::lock_guard lk(m_csCodec);
    return m_dwDecoded;
}

u32 CAudDecPort::FailedFrames() {
    std::lock_guard lk(m_csCodec);
    return m_dwFailed;
}

int CAudDecPort::ADDecInputAFrame(const tagRawData* pFrame) {
    if (!pFrame) return VXAD_ERR_NULL;
    std::unique_lock lk(m_csInner);
    if (!m_bEnabled) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]<%s> StartDec", m_nPort, __func__);
        return VXAD_ERR_NOT_ENABLED;
    }
    m_tStatis.OnReceived();

    const u32 dwMediaType = pFrame->m_dwMediaType;
    const u32 dwCodec = GetAudCodecIndex(dwMediaType);
    const u32 dwChannels = pFrame->audio.m_wChannels;
    const u32 dwRate = pFrame->audio.m_wSampleRate;
    const u32 dwBits = pFrame->audio.m_wBitsPerSample;
    // Accepts only a known codec, a non-null payload and 1 or 2 channels; the rate and bit width
    // are checked only if these pass.
    bool bFormat = dwCodec != VXAC_CODEC_NONE && pFrame->m_pbyData && (dwChannels == 1 || dwChannels == 2);
    if (bFormat && !IsValidSampleRate(dwRate)) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "check sample failed");
        bFormat = false;
    }
    if (bFormat && !IsValidBitWidth(dwBits)) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "check bw failed");
        bFormat = false;
    }
    if (!bFormat) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]check media encode or sample or bitwidth or channel failed", m_nPort);
        return VXAD_ERR_FORMAT;
    }
    const u32 dwLen = pFrame->m_dwDataLen;
    const u32 dwOffset = pFrame->m_dwReserved;  // start offset of the payload
    // The length limit of VXAD_MAX_FRAME keeps the copy into a queue slot within one frame's
    // bytes.
    if (dwLen == 0 || dwLen > VXAD_MAX_FRAME) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]check data size failed", m_nPort);
        m_tStatis.OnSizeLost();
        return VXAD_ERR_LENGTH;
    }
    // The payload starts at dwOffset. For example, with a length of 100 and an offset of 20, 80
    // bytes are queued. An offset equal to or beyond the length would leave nothing to copy.
    if (dwOffset >= dwLen) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]check pre buf size failed", m_nPort);
        return VXAD_ERR_LENGTH;
    }
    if (!m_pfnCallBack) {
        NexoPrintLog(NEXO_LOG_ERROR, kTag, "[%d]not set callback function!", m_nPort);
        return VXAD_ERR_NO_CALLBACK;
    }

    // The record includes the bitrate. Switching from G726_16 to G726_32 therefore changes the
    // bitrate from 16000 to 32000 and re-opens the codec, even though the codec index stays the
    // same.
    const TADCodecRec rec{dwCodec, DecBitrate(dwCodec, dwMediaType), dwBits, dwChannels, dwRate};
    if (rec != m_tRec) {
        std::lock_guard lkCodec(m_csCodec);
        if (m_hCodec) ADDecClose();
        m_tRec = rec;
        // On a failed open the codec index is set to NONE. The next frame then differs from the
        // record and retries the open, and the thread's wait keeps it from decoding meanwhile.
        if (const int r = ADDecOpen(rec); r != 0) {
            m_tRec.dwCodecIndex = VXAC_CODEC_NONE;
            return r;
        }
    }

    // Write catching up with read means the ring is full, so it holds at most AD_QUEUE_SLOTS - 1
    // frames.
    if (m_dwWrite == m_dwRead) {
        NexoPrintLog(NEXO_LOG_INFO, kTag, "[%d]Aud Dec Buf is full.FrameId:%d,FrameLen:%d,EncType:%d,BufSize:%d",
                     m_nPort, pFrame->m_dwFrameId, dwLen, dwMediaType, AD_QUEUE_SLOTS);
        m_tStatis.OnFullLost();
        return VXAD_ERR_QUEUE_FULL;
    }
    TADFrame& slot = m_aQueue[m_dwWrite];
    slot.dwLen = dwLen - dwOffset;
    std::memcpy(slot.abyData.data(), pFrame->m_pbyData + dwOffset, slot.dwLen);
    slot.dwFrameId = pFrame->m_dwFrameId;
    slot.dwTimeStamp = pFrame->m_dwTimeStamp;
    slot.qwRawTimeStamp = pFrame->m_qwRawTimeStamp;
    slot.wChannels = static_cast<u16>(dwChannels);
    slot.wBits = static_cast<u16>(dwBits);
    slot.dwCodecIndex = dwCodec;
    slot.dwSampleRate = dwRate;
    m_dwWrite = (m_dwWrite + 1) % AD_QUEUE_SLOTS;
    // The count logged is (write + N - read - 1) % N. With N = 8, read 0 and write 2, one frame is
    // queued.
    NexoPrintLog(NEXO_LOG_INFO, kTag,
                 "[%d]Aud Dec Input a frame.buf len:%d,FrameId:%d,FrameLen:%d,bitwidth:%d,samplerate:%d,channels:%d,"
                 "timestamp:%d",
                 m_nPort, (m_dwWrite + AD_QUEUE_SLOTS - m_dwRead - 1) % AD_QUEUE_SLOTS, slot.dwFrameId, slot.dwLen,
                 dwBits, dwRate, dwChannels, slot.dwTimeStamp);
    m_tStatis.OnQueued(slot.dwLen);

    // In mode 1 the lock is dropped before notifying, so the woken thread can take it at once.
    if (m_nMode == 1) {
        lk.unlock();
        m_cvWork.notify_one();
        return 0;
    }
    // The callback, user pointer and demux setting are copied while m_csInner is held, so a later
    // SetCallBack cannot change them mid-decode.
    const TDecodeArgs args{m_pfnCallBack, m_pUser, m_nDemux};
    // Locks are always taken m_csInner first, then m_csCodec, both here and in the thread.
    std::lock_guard lkCodec(m_csCodec);
    if (const int r = PopFrame(); r != 0) return r;
    // m_csCodec stays held through the decode so m_tCurrent cannot be overwritten. The callback
    // runs with m_csInner released.
    lk.unlock();
    return ADDecDecodeAFrame(args);
}

// Callers must hold both m_csInner and m_csCodec. m_dwRead names the last slot taken, so the next
// frame is at m_dwRead + 1.
int CAudDecPort::PopFrame() {
    const u32 dwNext = (m_dwRead + 1) % AD_QUEUE_SLOTS;
    if (dwNext == m_dwWrite) return VXAD_ERR_QUEUE_EMPTY;
    const TADFrame& slot = m_aQueue[dwNext];
    // Only the payload's own bytes are copied, not the whole slot.
    std::memcpy(m_tCurrent.abyData.data(), slot.abyData.data(), slot.dwLen);
    m_tCurrent.dwLen = slot.dwLen;
    m_tCurrent.dwFrameId = slot.dwFrameId;
    m_tCurrent.dwTimeStamp = slot.dwTimeStamp;
    m_tCurrent.qwRawTimeStamp = slot.qwRawTimeStamp;
    m_tCurrent.wChannels = slot.wChannels;
    m_tCurrent.wBits = slot.wBits;
    m_tCurrent.dwCodecIndex = slot.dwCodecIndex;
    m_tCurrent.dwSampleRate = slot.dwSampleRate;
    m_dwRead = dwNext;
    return 0;
}

void CAudDecPort::ADDecThreadProc() {
    std::unique_lock lk(m_csInner);
    m_bStop = false;
    m_cvRunning.notify_all();
    for (;;) {
        // The thread waits for stop, or for an open codec, an enabled port and a non-empty ring.
        m_cvWork.wait(lk, [this] {
            return m_bStop || (m_tRec.dwCodecIndex != VXAC_CODEC_NONE && m_bEnabled &&
                               (m_dwRead + 1) % AD_QUEUE_SLOTS != m_dwWrite);
        });
        if (m_bStop) return;
        const TDecodeArgs args{m_pfnCallBack, m_pUser, m_nDemux};
        std::unique_lock lkCodec(m_csCodec);
        if (PopFrame() != 0) continue;
        // Releasing m_csInner during the decode lets input keep queueing frames. m_csInner is
        // re-taken before the next wait.
        lk.unlock();
        ADDecDecodeAFrame(args);
        lkCodec.unlock();
        lk.lock();
    }
}
