// Decoder stream: frame input from the host with the ring's growth, buffer
// resets, the post-processing selection, the current picture and the
// statistics copy.
#include <cstring>

#include "nexort/nexolog.h"
#include "vdclock.h"
#include "vdfrc.h"
#include "vdlog.h"
#include "vdstream.h"
#include "vxmedia/mediatype.h"

namespace {
// Largest payload a frame may carry: with its record it fits the 2 MiB out
// frame buffer.
constexpr u32 kMaxFrameLen = 2097076;
constexpr u32 kMediaMjpeg = MEDIA_TYPE_MJPEG;
constexpr u32 kMiB = 0x100000;
// The ring never grows beyond this on input unless a larger maximum is set.
constexpr u32 kGrowthCeiling = 0xA00000;

bool DecodableMediaType(u32 t) {
    return t == MEDIA_TYPE_MJPEG || t == MEDIA_TYPE_MPEG2 || t == MEDIA_TYPE_MPEG4 || t == MEDIA_TYPE_H264 ||
           t == MEDIA_TYPE_SVAC || t == MEDIA_TYPE_H265;
}
}  // namespace

// Checks run in a fixed order: null, size, media type, then the format and continuity tests when
// m_bFormatCheck is set, dimensions and stream status. Only after these does the frame get changed
// and stored. A refused frame leaves the ring untouched, but state set before the refusal point
// stays set: the received counter, and the stored format on a format change.
int CVDStream::InputAFrame(tagRawData* pFrame) {
    if (!pFrame) return VD_ERR_NULL;
    // The counter is raised before any check, so it also counts every frame refused below.
    ++m_tStatis.dwVideoRecvFrame;
    // A frame is refused when its length is 0 or above kMaxFrameLen. Only this refusal adds to the
    // size-loss counter.
    if (pFrame->m_dwDataLen == 0 || pFrame->m_dwDataLen > kMaxFrameLen) {
        ++m_tStatis.dwSizeLose;
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]vp:%p,data size:%d error", m_nPort, static_cast<void*>(this),
                     static_cast<int>(pFrame->m_dwDataLen));
        return VD_ERR_PARAM;
    }
    // The media-type and later refusals change no counter.
    if (!DecodableMediaType(pFrame->m_dwMediaType)) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]vp:%p,codec type:%d error", m_nPort, static_cast<void*>(this),
                     static_cast<int>(pFrame->m_dwMediaType));
        return VD_ERR_MEDIA_TYPE;
    }
    // Every MJPEG frame counts as a key frame, whatever VDIsKey reports. This lets it pass both
    // continuity tests below.
    const bool key = VDIsKey(*pFrame) || pFrame->m_dwMediaType == kMediaMjpeg;
    if (m_bFormatCheck) {
        // A change in any one of media type, SSRC, height or width counts as a new format.
        if (pFrame->m_dwMediaType != m_dwLastInMediaType || pFrame->m_dwSSRC != m_dwLastInSSRC ||
            VDHeight(*pFrame) != m_dwLastInHeight || VDWidth(*pFrame) != m_dwLastInWidth) {
            NexoPrintLog(NEXO_LOG_WARN, kVdTag,
                         "[%d]<CVDStream::InputAFrame> width*height[%d*%d-%d*%d]/encode type[%d-%d]/ssrc[%d-%d] "
                         "changged",
                         m_nPort, static_cast<int>(m_dwLastInWidth), static_cast<int>(m_dwLastInHeight),
                         VDWidth(*pFrame), VDHeight(*pFrame), static_cast<int>(m_dwLastInMediaType),
                         static_cast<int>(pFrame->m_dwMediaType), static_cast<int>(m_dwLastInSSRC),
                         static_cast<int>(pFrame->m_dwSSRC));
            // The stored format is updated even when the frame is then refused. The next non-key
            // frame of the same format passes this test, but m_bInputReset holds it at the id test
            // until a key frame arrives.
            m_dwLastInMediaType = pFrame->m_dwMediaType;
            m_dwLastInSSRC = pFrame->m_dwSSRC;
            m_dwLastInWidth = VDWidth(*pFrame);
            m_dwLastInHeight = VDHeight(*pFrame);
            if (!key) {
                m_bInputReset = 1;
                return VD_ERR_NEED_KEY;
            }
        }
        // A non-key frame must carry the id one past the last stored frame while no reset is
        // pending. For example, after id 100, a non-key frame with id 102 is refused and sets the
        // reset. A key frame with id 102 is accepted.
        if ((pFrame->m_dwFrameId != m_dwLastInputId + 1 || m_bInputReset) && !key) {
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]<CVDStream::InputAFrame> frame id jumped,last fid:%d,now fid:%d!",
                         m_nPort, static_cast<int>(m_dwLastInputId), static_cast<int>(pFrame->m_dwFrameId));
            m_bInputReset = 1;
            return VD_ERR_NEED_KEY;
        }
    }
    // Each dimension must lie in 1..6000.
    if (VDWidth(*pFrame) < 1 || VDWidth(*pFrame) > 6000 || VDHeight(*pFrame) < 1 || VDHeight(*pFrame) > 6000) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]vp:%p,video size[%d %d] error", m_nPort, static_cast<void*>(this),
                     VDWidth(*pFrame), VDHeight(*pFrame));
        return VD_ERR_PARAM;
    }
    // The status is read once into a local, so the test and the log report the same value. The
    // format state above has already been updated by the time a stopped stream is refused here.
    const int status = m_nStatus;
    if (status != VD_ST_STARTED && status != VD_ST_PAUSED) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]vp:%p,inputvideo status:%d error", m_nPort,
                     static_cast<void*>(this), status);
        return VD_ERR_STATUS;
    }
    // 7. every JPEG picture stands alone; the end-of-stream and pass
    // markers (0x80, 0x40) stay, or an MJPEG stream could not be ended
    if (pFrame->m_dwMediaType == kMediaMjpeg) VDKind(*pFrame) &= 0xC0;
    // 8. frame-rate conversion doubles the rate (saturating: the byte
    // must not wrap to 0, which reads as "unknown, 25")
    if (m_bFrcSelected) {
        // For example, rate 0 becomes 50, 30 becomes 60, and 200 is capped at 255. The doubling is
        // computed in a u32 before narrowing, so it cannot overflow.
        const u32 rate = VDFrameRate(*pFrame);
        VDFrameRate(*pFrame) = static_cast<u8>(rate == 0 ? 50 : rate * 2 > 255 ? 255 : rate * 2);
    }
    // 9.
    m_tStatis.dwDecdWidth = VDWidth(*pFrame);
    // The size statistics come from the latest frame that passed the checks. A frame later refused
    // by the growth step or by the ring still updates them.
    m_tStatis.dwDecdHeight = VDHeight(*pFrame);
    // 10. growth, only when a maximum is known
    if (int r = GrowForInput(pFrame->m_dwDataLen + CVDVideoLoopBuf::kFrameOverhead)) return r;
    // 11. arrival timing for the expected delay
    if (!m_bMrtcMode && m_nClockType == 0) TuneExpectedDelay(*pFrame);
    // 12.
    const int r = m_LoopBuf.WriteAFrame(pFrame);
    // On a write error, m_dwLastInputId and m_bInputReset stay as they were. The next frame is
    // then still compared with the last stored frame.
    if (r != 0) {
        // Only a full ring adds to the full-loss counter here. Refusals inside GrowForInput count
        // themselves and return before the write.
        if (r == VD_ERR_FULL) {
            ++m_tStatis.dwFullLose;
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]Video buffer is full, total lost frames num : %d", m_nPort,
                         static_cast<int>(m_tStatis.dwFullLose));
        }
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]Video buf ,InputAFrame:%d", m_nPort, r);
        return r;
    }
    // m_wake is signalled only after the frame is in the ring; every refused frame returns before
    // this point.
    m_wake.Frame();
    // 13.
    m_dwLastInputId = pFrame->m_dwFrameId;
    // A pending reset can reach this line only through a key frame, since non-key frames are
    // turned back at the id test while it is set. Clearing it ends the wait for a key frame.
    m_bInputReset = 0;
    return 0;
}

// GrowForInput returns 0 without change when the frame fits or no maximum is set (m_dwLoopBufMax
// 0). Otherwise it replaces the ring with a larger one, or returns VD_ERR_FULL.
int CVDStream::GrowForInput(u32 dwNeed) {
    const u32 max = m_dwLoopBufMax;
    const u32 canWrite = m_LoopBuf.AvailableWrite();
    if (canWrite >= dwNeed || max == 0) return 0;
    // The held bytes (unread frames and the frame kept behind the read
    // position), this frame and 1 MiB more.
    const u64 held = u64{m_LoopBuf.RingBytes()} - canWrite;
    u64 size = held + dwNeed + kMiB;
    // Above the ceiling, growth is refused only when the maximum cannot hold the unread bytes plus
    // this frame.
    bool refuse = max > kGrowthCeiling && max < u64{m_LoopBuf.AvailableRead()} + dwNeed;
    if (max <= kGrowthCeiling) {
        // A small maximum bounds the ring at the ceiling: a paused live
        // stream is still fed and would grow without end.
        if (size > kGrowthCeiling) size = kGrowthCeiling;
        // After the clamp, the ring is refused growth when it still could not hold the held bytes
        // and the frame. Example: held 9.5 MiB and need 1 MiB clamp size to 10 MiB, which is under
        // 10.5 MiB, so the frame is refused.
        refuse = size < held + dwNeed;
    }
    // A size beyond what a u32 ring length can express is refused as well.
    if (refuse || size > 0xFFFFFFFFull) {
        ++m_tStatis.dwFullLose;
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]Video buffer full , new buf size %d, MaxBufSize %d", m_nPort,
                     static_cast<int>(size), static_cast<int>(max));
        return VD_ERR_FULL;
    }
    // A failed resize returns its own code without counting a loss. Resize keeps the old ring in
    // that case.
    if (int r = m_LoopBuf.Resize(static_cast<u32>(size))) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]Video buf ,InputAFrame:%d, buf increase failed\n", m_nPort, r);
        return r;
    }
    // m_dwLoopBufSize tracks the current ring size. SetMrtcRecvState reads it when deciding to
    // grow or shrink.
    m_dwLoopBufSize = static_cast<u32>(size);
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]Video buf ,InputAFrame:%d, buf inc ok  %d bytes\n", m_nPort, 0,
                 static_cast<int>(size));
    return 0;
}

// TuneExpectedDelay stores each arrival interval in a circular window of m_adwArrival. Now and
// then it sets the expected delay from the largest interval in the window. The first call only
// records the arrival time.
void CVDStream::TuneExpectedDelay(const tagRawData& frame) {
    const u64 now = VDClock().Now();
    if (m_qwLastArrival == 0) {
        m_qwLastArrival = now;
        return;
    }
    // A clock that reads earlier than the last arrival gives an interval of 0 instead of a wrapped
    // value.
    const u32 interval = now > m_qwLastArrival ? static_cast<u32>(now - m_qwLastArrival) : 0;
    m_qwLastArrival = now;
    constexpr u32 kWindow = sizeof(m_adwArrival) / sizeof(m_adwArrival[0]);
    const u32 before = m_dwArrivalCount++;
    m_adwArrival[before % kWindow] = interval;
    const u32 rate = VDFrameRate(frame) ? VDFrameRate(frame) : 25;
    // The delay is recomputed only when the slot just written is a multiple of the frame rate. At
    // rate 25 that is slots 0, 25, 50 and so on within the window.
    if ((before % kWindow) % rate != 0) return;
    // Until the window has filled, only the slots written so far are scanned.
    const u32 filled = m_dwArrivalCount < kWindow ? m_dwArrivalCount : kWindow;
    u32 largest = 0;
    for (u32 i = 0; i < filled; ++i) largest = m_adwArrival[i] > largest ? m_adwArrival[i] : largest;
    // A calmer network lowers the delay by a third of the gap; a rougher
    // one raises it at once.
    const u32 e = m_dwExpectedDelay;
    // Example: with expected 300 and largest 120, the result is 300 − 180/3 = 240. With largest
    // 400, it is 400.
    const u32 tuned = largest < e ? e - (e - largest) / 3 : largest;
    m_dwExpectedDelay = tuned;
    NexoPrintLog(NEXO_LOG_DEBUG, kVdTag, "[%d]adjust dwExpectedDelay:%d", m_nPort, static_cast<int>(tuned));
}

// ResetBuffer is refused while the stream is started. ClearOrderStamps runs for every type that
// gets past that test, including types that are then rejected as unsupported.
int CVDStream::ResetBuffer(int nType) {
    static constexpr const char* kFn = "ResetBuffer";
    CAutoLock lk(&m_cs);
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d] ResetBuffer type:%d", m_nPort, nType);
    if (m_nStatus == VD_ST_STARTED) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> status: %d", m_nPort, kFn, m_nStatus.load());
        return VD_ERR_STATUS;
    }
    ClearOrderStamps();
    if (nType == 1) {
        // Type 1 empties the compressed ring and the play buffer.
        m_LoopBuf.Reset();
        m_LoopBuf.FreePlayBuf();
        // A render start of 0 makes PaceAndShow send the next picture at once and restart the
        // render clock.
        m_qwRenderStartSys = 0;
        m_bWaitKeyFrame = 1;
        return 0;
    }
    if (nType == 3) {
        if (!m_pCodec) return 0;
        // At most 32 pictures are taken back from the codec with mode 3. The loop goes on while
        // the result is 0, VD_ERR_NOT_TAKEN or VD_ERR_DRAINED, and stops at any other error.
        for (int i = 0; i < 32; ++i) {
            __tVXFrameInfo pic{};
            const int r = m_pCodec->GetOutputFrame(3, &pic);
            if (r != 0 && r != VD_ERR_NOT_TAKEN && r != VD_ERR_DRAINED) break;
            NexoPrintLog(NEXO_LOG_DEBUG, kVdTag,
                         "[%d]reset yuv buf,iRet:%d,i:%d,frame id:%d,net ts:%llu,media ts:%llu", m_nPort, r, i,
                         static_cast<int>(pic.m_dwFrameId), static_cast<unsigned long long>(pic.m_qwNetTimeStamp),
                         static_cast<unsigned long long>(pic.m_qwMediaTimeStamp));
        }
        // The post-processing reset's result is returned. Reverse-play resources are freed
        // whatever it is.
        const int r = m_pCodec->RequestVppReset();
        FreeReversePlayResource(0);
        return r;
    }
    NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> case not allow: %d", m_nPort, kFn, nType);
    return VD_ERR_NOT_SUPPORT;
}

int CVDStream::GetSourceBufferRemain() { return static_cast<int>(m_LoopBuf.AvailableRead()); }

// ------------------------------------------------------------------ post-processing selection

void CVDStream::NoteVppSelection() {
    // Slot 2 of the value array holds the frame-rate conversion mode. InputAFrame doubles the
    // announced rate only while this selection holds.
    const i32 mode = m_anVppValues[2];
    m_bFrcSelected = (m_dwVppFlags & VD_MODU_FRC) && (mode == 1 || mode == 2);
}

// Disabling clears only the denoise, conversion, stabilisation and sharpen bits named in dwFlags,
// and keeps the stored values. The adjust bit is not in that mask.
int CVDStream::SetModuConfig(const TModuConfig* pConfig, u32 dwFlags, int nEnable) {
    static constexpr const char* kFn = "SetModuConfig";
    CAutoLock lk(&m_cs);
    if (m_nStatus == VD_ST_NONE) return VD_ERR_STATUS;
    if (nEnable != 1) {
        m_dwVppFlags &= ~(dwFlags & (VD_MODU_DENOISE | VD_MODU_FRC | VD_MODU_STAB | VD_MODU_SHARPEN));
        NoteVppSelection();
        return 0;
    }
    // The software codec runs frame-rate conversion only.
    if (m_pCodec && m_pCodec->Kind() == 0 && !(dwFlags & VD_MODU_FRC)) return VD_ERR_NOT_SUPPORT;
    if (!pConfig) return VD_ERR_NULL;
    const TModuConfig& c = *pConfig;
    auto in = [](i32 v, i32 lo, i32 hi) { return v >= lo && v <= hi; };
    // The modules are checked and applied in turn: denoise, conversion, stabilisation, adjust,
    // sharpen. A later bad value returns VD_ERR_PARAM but leaves the earlier ones applied. For
    // example, denoise 10 with stab mode 5 stores the denoise value and sets its flag. Each exit
    // recomputes the conversion selection for that reason.
    auto bad = [&](bool withAdjust) {
        if (withAdjust)
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag,
                         "[%d]<%s> param error denoise: %d; frc: %d; stab: %d; sharp: %d; %d-%d-%d-%d", m_nPort, kFn,
                         c.nDenoise, c.nFrcMode, c.nStabMode, c.nSharpen, c.nBrightness, c.nSaturation, c.nContrast,
                         c.nHue);
        else
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> param error denoise: %d; frc: %d; stab: %d; sharp: %d",
                         m_nPort, kFn, c.nDenoise, c.nFrcMode, c.nStabMode, c.nSharpen);
        NoteVppSelection();
        return VD_ERR_PARAM;
    };
    // The stream keeps the selection as the eight values in TModuConfig's order.
    i32* mine = m_anVppValues;
    if (dwFlags & VD_MODU_DENOISE) {
        if (!in(c.nDenoise, 0, 255)) return bad(false);
        mine[0] = c.nDenoise;
        m_dwVppFlags |= VD_MODU_DENOISE;
    }
    if (dwFlags & VD_MODU_FRC) {
        if (!in(c.nFrcMode, 1, 2)) return bad(false);
        // Conversion channels exist for ports 0..63 only; above them the
        // input would double the announced rate with nothing to fill it.
        if (static_cast<u32>(m_nPort) >= VD_FRC_CHANNELS) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> no frame-rate conversion channel for this port", m_nPort,
                         kFn);
            NoteVppSelection();
            return VD_ERR_NOT_SUPPORT;
        }
        // Frame-rate conversion is accepted only in render mode 1.
        if (m_nRenderMode != 1) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> render mode fail :%d, need fps mode", m_nPort, kFn,
                         m_nRenderMode);
            NoteVppSelection();
            return VD_ERR_STATUS;
        }
        mine[2] = c.nFrcMode;
        m_dwVppFlags |= VD_MODU_FRC;
    }
    if (dwFlags & VD_MODU_STAB) {
        if (!in(c.nStabMode, 1, 2)) return bad(true);
        mine[3] = c.nStabMode;
        m_dwVppFlags |= VD_MODU_STAB;
    }
    if (dwFlags & VD_MODU_ADJUST) {
        if (!in(c.nBrightness, -256, 255) || !in(c.nSaturation, -256, 255) || !in(c.nContrast, -256, 255) ||
            !in(c.nHue, -256, 255))
            return bad(true);
        mine[4] = c.nBrightness;
        mine[5] = c.nSaturation;
        mine[6] = c.nContrast;
        mine[7] = c.nHue;
        m_dwVppFlags |= VD_MODU_ADJUST;
    }
    if (dwFlags & VD_MODU_SHARPEN) {
        if (!in(c.nSharpen, 0, 255)) return bad(false);
        mine[1] = c.nSharpen;
        m_dwVppFlags |= VD_MODU_SHARPEN;
    }
    NoteVppSelection();
    return 0;
}

int CVDStream::GetModuConfig(TModuConfig* pConfig, u32* pdwFlags) {
    CAutoLock lk(&m_cs);
    if (m_nStatus == VD_ST_NONE) return VD_ERR_STATUS;
    if (!pConfig || !pdwFlags) return VD_ERR_NULL;
    // The copy takes sizeof(TModuConfig) bytes straight from the value array. It relies on the
    // stored slots being in TModuConfig's field order.
    std::memcpy(pConfig, m_anVppValues, sizeof(TModuConfig));
    *pdwFlags = m_dwVppFlags;
    return 0;
}

// In reverse play the caller supplies a buffer in m_pData with its capacity in m_dwLength. This
// path skips the status test. Otherwise the current picture comes from the codec's output with
// mode 0.
int CVDStream::GetCurrentFrame(__tVXFrameInfo* pFrame) {
    CAutoLock lk(&m_cs);
    if (bReversePlay) {
        // The last picture shown in reverse, from the display buffer.
        if (!pFrame || !pFrame->m_pData) return VD_ERR_NULL;
        const __tVXFrameInfo& d = m_tDisplay;
        if (!d.m_pData || !d.m_dwLength) return VD_ERR_NO_PICTURE;
        // The caller's capacity must be at least the display picture's length.
        if (pFrame->m_dwLength < d.m_dwLength) return VD_ERR_PARAM;
        std::memcpy(pFrame->m_pData, d.m_pData, d.m_dwLength);
        // The whole record is copied over the caller's, then the caller's data pointer is put
        // back. m_dwLength thus ends up as the picture's length.
        u8* const data = pFrame->m_pData;
        *pFrame = d;
        pFrame->m_pData = data;
        return 0;
    }
    if (m_nStatus != VD_ST_STARTED && m_nStatus != VD_ST_PAUSING && m_nStatus != VD_ST_PAUSED) return VD_ERR_STATUS;
    if (!m_pCodec) return VD_ERR_HW;
    if (!pFrame) return VD_ERR_NULL;
    const int r = m_pCodec->GetOutputFrame(0, pFrame);
    return r;
}

int CVDStream::GetDecoderStatis(TVxvDecStatisEx* pStatis) {
    if (!pStatis) return VD_ERR_NULL;
    CAutoLock lk(&m_cs);
    // The wait-for-key flag is copied into the statistics only when they are read.
    m_tStatis.dwWaitKeyFrame = static_cast<u32>(m_bWaitKeyFrame);
    std::memcpy(pStatis, &m_tStatis, sizeof(TVxvDecStatisEx));
    return 0;
}
