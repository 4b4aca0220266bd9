// Decoder stream: reverse play. Whole groups of pictures are decoded
// forwards by a software codec, their pictures kept newest first in a list,
// and the list shown from its head on the reverse clock.
#include <algorithm>
#include <cstring>
#include <new>

#include "nexort/nexolog.h"
#include "vdclock.h"
#include "vdlog.h"
#include "vdmemtest.h"
#include "vdstream.h"

namespace {
// Starting size of the display buffer; ReadListBuffer grows it for larger pictures.
constexpr u32 kDisplayBytes = 0x2F7600;  // one 1920 x 1080 I420 picture
// Bound on pictures taken from the codec in one loop.
constexpr u32 kDrainMax = 32;
// N, the pictures kept per GOP; the free list is filled with 2N buffers.
constexpr u32 kListLen = 90, kListLenHighRes = 30;
// Below this many free buffers, new pictures are dropped.
constexpr u32 kMinFree = 5;
constexpr u32 kMemBlock = 0x680000;
constexpr int kErrNothingRecorded = 40;
constexpr u32 kModeReverse = 11;  // run-time events of reverse play

// Above 1920 x 1088 only every third non-key picture is kept, and each shown picture lasts three
// intervals.
bool HighRes(u32 w, u32 h) { return w > 1920 && h > 1088; }
// A picture is key when the low 7 bits of its flags are 0.
bool IsKeyPic(const __tVXFrameInfo& p) { return (p.video.m_wFrameFlags & 0x7F) == 0; }

// Positive speeds divide the duration; zero and negative ones multiply it by the negated speed.
// Example: 40 ms at speed 2 gives 20, at -2 gives 80, at 0 gives 0.
u64 ScaleBySpeed(u64 qwMs, i32 nSpeed) {
    if (nSpeed > 0) return qwMs / static_cast<u64>(nSpeed);
    return qwMs * static_cast<u64>(-static_cast<i64>(nSpeed));
}
}  // namespace

// ------------------------------------------------------------------ switching

int CVDStream::GetReverseListCount() {
    // Pictures waiting in the used list; 0 in forward play.
    CAutoLock lk(&m_cs);
    return bReversePlay ? static_cast<int>(m_lYUVUsed.size()) : 0;
}

// Switches the stream between forward and reverse play. Returns VD_ERR_STATUS unless started,
// VD_ERR_HW when the key frame interval is above 80, 0 when the direction does not change, and
// kErrNothingRecorded when reverse is asked for with nothing recorded. On a switch *pdwTs gets the
// timestamp to play from: into reverse the oldest recorded key frame, back to normal a listed key
// picture or the last shown key picture.
int CVDStream::SetReversePlay(int bReverse, u32* pdwTs, int nStreamMode) {
    static constexpr const char* kFn = "SetReversePlay";
    void* const self = static_cast<void*>(this);
    const int flag = bReverse ? 1 : 0;
    {
        CAutoLock lk(&m_cs);
        // 1.
        if (m_nStatus != VD_ST_STARTED) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> status: %d", m_nPort, kFn, m_nStatus.load());
            return VD_ERR_STATUS;
        }
        // An interval of 10 or less counts as 80. Example: 5 gives 80 and passes, 60 passes, 100
        // is refused.
        const u32 interval = m_dwKeyFrameInterval <= 10 ? 80 : m_dwKeyFrameInterval;
        if (interval > 80) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s> key fram interval: %d", m_nPort, kFn,
                         static_cast<int>(interval));
            return VD_ERR_HW;
        }
        // 2.
        if (flag == bReversePlay) {
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p, play status doesn't change,bReversePlay %d\n", m_nPort,
                         self, flag);
            return 0;
        }
        // The loop buffer's own lock is taken here inside m_cs.
        if (flag && m_LoopBuf.ReverseStartTs() == 0) {
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p, SetReversePlay ,Buffer is empty, please retry!\n", m_nPort,
                         self);
            return kErrNothingRecorded;
        }
    }
    // 3. the decode thread stops between steps
    if (PauseVideoDec() != 0) {
        // At most 10 waits of up to 1000 ms each for the decode thread to report paused; the
        // switch goes on even if it never does.
        for (int i = 0; i < 10 && m_nStatus != VD_ST_PAUSED; ++i) {
            const u64 seen = m_wake.StatusGeneration();
            if (m_nStatus == VD_ST_PAUSED) break;
            m_wake.HostWait(seen, 1000);
        }
    }
    // Held from here to the return, apart from around ResumeVideoDec.
    CAutoLock lk(&m_cs);
    // 4.
    bReversePlay = flag;
    // A zero start time makes the next shown picture start a new reverse clock.
    m_u64StartTimeStampReverse = m_u64PlayTimeStampReverse = 0;
    // ~0u marks no picture counted or shown yet.
    m_dwReverseCountedId = m_dwLastShownReverseId = ~0u;
    m_bWaitKeyFrameReverse = 0;
    m_bWaitKeyFrame = 0;
    m_bStartDraw = m_bReverseEOS = m_bEndofStream = 0;
    m_qwRenderStartSys = 0;
    m_llPlayTimeAdjust = 0;
    m_tDisplay = __tVXFrameInfo{};
    // Stream mode 2 picks timestamp pacing in ShowReverse; any other mode the fixed frame
    // interval.
    m_eRenderModeReverse = nStreamMode == 2 ? 2 : 1;
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p, reverse changed %d, iStreamMode %d\n", m_nPort, self, flag,
                 nStreamMode);
    // 5.
    if (flag && pdwTs) {
        *pdwTs = m_LoopBuf.ReverseStartTs();
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p, reverse get ts %u\n", m_nPort, self, *pdwTs);
    }
    // 6. pictures still in the codec belong to the other direction
    if (m_pCodec) {
        // Pictures the codec still holds are read out and discarded, up to 32; 0, VD_ERR_NOT_TAKEN
        // and VD_ERR_DRAINED keep the loop going, any other result ends it.
        for (u32 i = 0; i < kDrainMax; ++i) {
            __tVXFrameInfo pic{};
            const int r = m_pCodec->GetOutputFrame(3, &pic);
            NexoPrintLog(NEXO_LOG_DEBUG, kVdTag,
                         "[%d]SetReverse reset yuv buf,iRet:%d,i:%d,frame id:%d,net ts:%llu,media ts:%llu", m_nPort, r,
                         static_cast<int>(i), static_cast<int>(pic.m_dwFrameId),
                         static_cast<unsigned long long>(pic.m_qwNetTimeStamp),
                         static_cast<unsigned long long>(pic.m_qwMediaTimeStamp));
            if (r != 0 && r != VD_ERR_NOT_TAKEN && r != VD_ERR_DRAINED) break;
        }
    }
    // 7.
    if (!flag) {
        // Back to normal: recording is switched on again and the recorded GOPs freed, so recording
        // starts over from the next key frame. bSearch 1 makes FreeReversePlayResource store a
        // listed key picture's timestamp in m_qwFoundKeyTs.
        m_LoopBuf.Reset();
        m_LoopBuf.SetPlayBufOff(0);
        m_LoopBuf.FreePlayBuf();
        FreeReversePlayResource(1);
        u32 ts = static_cast<u32>(m_qwFoundKeyTs);
        // A listed key picture wins; otherwise, when the last shown picture was key, its timestamp
        // is used. Both are cut to 32 bits.
        if (m_qwFoundKeyTs == 0 && m_bLastReverseKey) ts = static_cast<u32>(m_qwLastReverseNetTs);
        if (pdwTs) *pdwTs = ts;
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p change to normal play ts %u %d, %d", m_nPort, self, ts,
                     static_cast<int>(m_qwFoundKeyTs), m_bLastReverseKey);
        m_dwSinceKeyFrame = 0;
        m_qwLatestRenderedTs = 0;
        m_bReverse2Normal = 1;
    } else {
        // Into reverse: recording stops, so the recorded GOPs stay as they are for
        // DecAFrameReverse to decode.
        m_LoopBuf.SetPlayBufOff(1);
        m_LoopBuf.Reset();
        m_bReverse2Normal = 0;
        m_qwLastReverseNetTs = 0;
        m_bLastReverseKey = 0;
    }
    // 8.
    m_qwFoundKeyTs = 0;
    // m_cs is dropped around ResumeVideoDec and taken back; lk releases it on return.
    m_cs.Unlock();
    ResumeVideoDec();
    m_cs.Lock();
    bReversePlay = flag;
    return 0;
}

// ------------------------------------------------------------------ feeding

int CVDStream::AFrame2CodecReverse(tagRawData* pFrame, int bConsume) {
    // Entered without m_cs; every path returns with it released. Feeds one frame to the software
    // codec. Returns VD_ERR_NEED_KEY when a key frame is needed first; 0 when the codec could not
    // take the frame yet, leaving the last fed id alone, which DecAFrameReverse uses to spot it; 0
    // after a hardware error, which then waits for a key frame; otherwise the codec's result.
    // bConsume 1 consumes the frame after decoding.
    m_cs.Lock();
    // 1. a new format: a new codec, from a key frame
    if (pFrame->m_dwMediaType != m_dwCodecMediaType || pFrame->m_dwSSRC != m_dwCodecSSRC ||
        VDHeight(*pFrame) != m_dwCodecHeight || VDWidth(*pFrame) != m_dwCodecWidth) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag,
                     "[%d]<AFrame2CodecReverse>vdstream,width*height[%d*%d-%d*%d]/encode type[%d-%d]/ssrc[%d-%d] "
                     "changged",
                     m_nPort, static_cast<int>(m_dwCodecWidth), static_cast<int>(m_dwCodecHeight), VDWidth(*pFrame),
                     VDHeight(*pFrame), static_cast<int>(m_dwCodecMediaType), static_cast<int>(pFrame->m_dwMediaType),
                     static_cast<int>(m_dwCodecSSRC), static_cast<int>(pFrame->m_dwSSRC));
        // A change in media type, SSRC or size drops the codec; the new format is stored, so only
        // the next change comes here again.
        m_pCodec.reset();
        m_dwCodecMediaType = pFrame->m_dwMediaType;
        m_dwCodecSSRC = pFrame->m_dwSSRC;
        m_dwCodecWidth = VDWidth(*pFrame);
        m_dwCodecHeight = VDHeight(*pFrame);
        if (!VDIsKey(*pFrame)) {
            m_bWaitKeyFrameReverse = 1;
            m_cs.Unlock();
            return VD_ERR_NEED_KEY;
        }
    }
    // 2. a gap
    if (!VDIsKey(*pFrame) && !m_bWaitKeyFrameReverse && pFrame->m_dwFrameId != m_u32LastFrameIDYUVBufReverse + 1) {
        // Example: with last fed id 100, non-key id 102 waits for a key frame and 101 passes.
        // While already waiting, a non-key frame is not checked here.
        NexoPrintLog(NEXO_LOG_WARN, kVdTag,
                     "[%d]VD:%p,(InputAFrame2CodecR),frame id jumped,last fid:%d,now fid:%d m_bWaitKeyFrameReverse %d!",
                     m_nPort, static_cast<void*>(this), static_cast<int>(m_u32LastFrameIDYUVBufReverse),
                     static_cast<int>(pFrame->m_dwFrameId), m_bWaitKeyFrameReverse);
        m_bWaitKeyFrameReverse = 1;
        m_cs.Unlock();
        return VD_ERR_NEED_KEY;
    }
    // 3. a software codec with pictures in memory
    if (m_pCodec && m_pCodec->Kind() != 0) m_pCodec.reset();
    if (!m_pCodec) {
        const int r = CreateVideoCodec(m_nPort, 0, &m_pCodec);
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]vdstream,ReverseDecode create soft codec,ret:%d,pCodec:%p", m_nPort, r,
                     static_cast<void*>(m_pCodec.get()));
        if (r != 0 || !m_pCodec) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d] vdstream, create soft codec failed\n", m_nPort);
            m_pCodec.reset();
            m_cs.Unlock();
            return r ? r : VD_ERR_CODEC_NOMEM;
        }
        // The parameter 5 result is not checked; a failed parameter 0 leaves no codec.
        if (m_bDecThreadGiven) m_pCodec->SetParam(5, m_adwDecThread);
        const TVxCodecOutParam param{1, nullptr, m_nPort, m_anVppValues, 0};
        if (int p = m_pCodec->SetParam(0, &param)) {
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d] vdstream, soft codec SetParam failed, ret %d\n", m_nPort, p);
            m_pCodec.reset();
            m_cs.Unlock();
            return p;
        }
    }
    // 4.
    const int r = m_pCodec->VideoDecodeProcess(pFrame, 0);
    if (r == VD_ERR_NOT_TAKEN) {
        m_cs.Unlock();
        return 0;
    }
    // ConsumeFrame runs with m_cs released.
    m_cs.Unlock();
    if (bConsume) ConsumeFrame();
    CAutoLock lk(&m_cs);
    // A hardware error is reported outside the lock, a key frame is awaited, and 0 is returned.
    if (r == VD_ERR_HW) {
        m_bWaitKeyFrameReverse = 1;
        m_cs.Unlock();
        SendRunTimeInfo(0, pFrame, VD_ERR_HW, kModeReverse);
        m_cs.Lock();
        return 0;
    }
    m_bWaitKeyFrameReverse = 0;
    // Updated for every other result, errors included, as the base of the next gap check.
    m_u32LastFrameIDYUVBufReverse = pFrame->m_dwFrameId;
    return r;
}

// ------------------------------------------------------------------ the picture lists

int CVDStream::TakeReversePicture(int nReadType) {
    // Caller holds m_cs. Reads one picture with the given read type and lists it when it has data.
    // A 0 result without picture data becomes VD_ERR_NO_PICTURE; other results pass through, and
    // VD_ERR_HW comes back without a codec.
    if (!m_pCodec) return VD_ERR_HW;
    __tVXFrameInfo pic{};
    const int r = m_pCodec->GetOutputFrame(nReadType, &pic);
    if ((r == 0 || r == VD_ERR_NO_PICTURE) && pic.m_pData && pic.m_dwLength) WriteListBuffer(pic);
    return pic.m_pData && pic.m_dwLength ? r : (r == 0 ? VD_ERR_NO_PICTURE : r);
}

// Caller holds m_cs; it is dropped only around SendRunTimeInfo. Copies one decoded I420 picture
// into a free buffer and splices it into m_lYUVUsed, so each GOP reads newest first and whole GOPs
// follow in decode order. Example: into an empty list, K1, P2 and P3 give [P3, P2, K1]; then K4
// and P5 give [P3, P2, K1, P5, K4].
void CVDStream::WriteListBuffer(const __tVXFrameInfo& pic) {
    static constexpr const char* kFn = "WriteListBuffer";
    void* const self = static_cast<void*>(this);
    const u32 w = pic.video.m_wWidth, h = pic.video.m_wHeight, bytes = static_cast<u32>(VDI420Bytes(w, h));
    // 1.
    m_bHighRes = HighRes(w, h) ? 1 : 0;
    // n is 30 above 1920 x 1088, 90 otherwise.
    const u32 n = m_bHighRes ? kListLenHighRes : kListLen;
    // A picture shorter than its I420 size is dropped.
    if (bytes == 0 || pic.m_dwLength < bytes) return;
    // 2. buffers for 2N pictures, after a memory test
    if (m_lYUVFree.empty()) {
        // The test asks for n pictures with headers in kMemBlock units plus one block; 2n buffers
        // are then made. Example: 1920 x 1080 is 3110400 bytes a picture with n 90, so 180
        // buffers.
        const int blocks = static_cast<int>(u64{n} * (bytes + sizeof(TVDReverseHdr)) / kMemBlock + 1);
        const int t = m_pCodec ? m_pCodec->TestMalloc(blocks, VD_ERR_NOMEM)
                               : VDTestMemory(m_nPort, blocks, VD_ERR_NOMEM, "/proc/meminfo");
        if (t != 0) {
            m_cs.Unlock();
            SendRunTimeInfo(0, nullptr, VD_ERR_NOMEM, kModeReverse);
            m_cs.Lock();
            return;
        }
        for (u32 i = 0; i < 2 * n; ++i) {
            CVDReversePic b;
            b.pBuf.reset(new (std::nothrow) u8[sizeof(TVDReverseHdr) + bytes]);
            if (!b.pBuf) {
                NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]<%s>VD:%p, malloc fail %d", m_nPort, kFn, self,
                             static_cast<int>(i));
                // A failed allocation empties the free list, so the next picture starts again from
                // the test.
                m_lYUVFree.clear();
                m_cs.Unlock();
                SendRunTimeInfo(0, nullptr, VD_ERR_NOMEM, kModeReverse);
                m_cs.Lock();
                return;
            }
            b.dwCapacity = bytes;
            m_lYUVFree.push_back(std::move(b));
        }
    }
    if (m_lYUVFree.size() < kMinFree) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p, YUVListFree size %d", m_nPort, self,
                     static_cast<int>(m_lYUVFree.size()));
        return;
    }
    const bool key = IsKeyPic(pic);
    if (!key) {
        // 3. high resolution: every third non-key picture
        ++m_dwGopNonKey;
        // Example: non-key pictures 1 and 2 of a GOP are dropped, 3 is kept, then 6, 9 and so on.
        if (m_bHighRes && m_dwGopNonKey % 3 != 0) {
            NexoPrintLog(NEXO_LOG_DEBUG, kVdTag, "[%d]<%s>VD:%p, high resolution id: %d, bufnum:%d, sum: %d", m_nPort,
                         kFn, self, static_cast<int>(pic.m_dwFrameId), static_cast<int>(m_lYUVUsed.size()),
                         static_cast<int>(m_dwGopNonKey));
            return;
        }
        // 4.
        if (m_dwGopKept >= n) {
            // m_dwGopKept counts the key picture too, so a GOP keeps at most n pictures and the
            // rest of it is dropped.
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]<%s>VD:%p, max key frame interval: %d", m_nPort, kFn, self,
                         static_cast<int>(m_dwGopKept));
            return;
        }
    } else {
        // 5. a new GOP: at the head of an empty list, else behind the list
        ++m_nKeyFrameNumInYUVBuf;
        m_dwGopKept = 0;
        m_dwGopNonKey = 0;
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p, WriteList KeyFrame ID %d, free list size %d\n", m_nPort, self,
                     static_cast<int>(pic.m_dwFrameId), static_cast<int>(m_lYUVFree.size()));
        // Into an empty list the GOP is pushed at the head. Otherwise each new picture goes in
        // front of the one before, starting from the end, so the GOP lands behind the listed ones
        // in reverse order.
        m_bInsertTail = m_lYUVUsed.empty() ? 0 : 1;
        m_itInsert = m_lYUVUsed.end();
    }
    // A buffer made for a smaller picture is made again.
    auto it = m_lYUVFree.begin();
    if (it->dwCapacity < bytes) {
        it->pBuf.reset(new (std::nothrow) u8[sizeof(TVDReverseHdr) + bytes]);
        it->dwCapacity = it->pBuf ? bytes : 0;
        if (!it->pBuf) {
            // A failed remake drops both the buffer and the picture.
            m_lYUVFree.erase(it);
            return;
        }
    }
    // 6. each GOP newest picture first
    TVDReverseHdr& hd = it->Hdr();
    hd = TVDReverseHdr{};
    hd.dwFrameId = pic.m_dwFrameId;
    hd.qwNetTimeStamp = pic.m_qwNetTimeStamp;
    hd.qwMediaTimeStamp = pic.m_qwMediaTimeStamp;
    hd.dwWidth = w;
    hd.dwHeight = h;
    hd.dwFrameRate = pic.video.m_wFrameRate;
    // 0 marks a key picture, 1 any other; ReadListBuffer and FreeReversePlayResource test it.
    hd.dwKeyFlag = key ? 0 : 1;
    std::memcpy(it->Picture(), pic.m_pData, bytes);
    if (m_bInsertTail) {
        m_lYUVUsed.splice(m_itInsert, m_lYUVFree, it);
        m_itInsert = it;
    } else {
        m_lYUVUsed.splice(m_lYUVUsed.begin(), m_lYUVFree, it);
    }
    ++m_dwGopKept;
    // 7.
    if (m_nKeyFrameNumInYUVBuf > 1) m_bStartDraw = 1;
}

// Caller holds m_cs. Copies the head picture into m_pDisplayBuf, describes it in *pRecord and
// moves its buffer to the free list. A GOP's key picture is its last, so reading it lowers the key
// count; below two, drawing stops until the next key picture is listed, unless bForce. Returns
// VD_ERR_NOT_SHOWN while drawing waits, VD_ERR_EMPTY on an empty list, VD_ERR_NOMEM when the
// display buffer cannot grow.
int CVDStream::ReadListBuffer(__tVXFrameInfo* pRecord, int bForce) {
    if (m_lYUVUsed.empty()) return VD_ERR_EMPTY;
    if (m_bStartDraw && m_nKeyFrameNumInYUVBuf < 2) {
        // The list runs short of whole GOPs: drawing waits for the next one
        // and then starts a new reverse clock. At the end of the stream the
        // rest is drawn on the running clock.
        m_bStartDraw = 0;
        if (!bForce) m_u64StartTimeStampReverse = 0;
    }
    if (!m_bStartDraw && !bForce) return VD_ERR_NOT_SHOWN;
    auto it = m_lYUVUsed.begin();
    const TVDReverseHdr hd = it->Hdr();
    const u32 bytes = static_cast<u32>(VDI420Bytes(hd.dwWidth, hd.dwHeight));
    if (m_dwDisplayCap < bytes) {
        // Without memory the old buffer stays, with the snapshot that
        // points into it.
        std::unique_ptr<u8[]> bigger(new (std::nothrow) u8[bytes]);
        if (!bigger) return VD_ERR_NOMEM;
        m_tDisplay = __tVXFrameInfo{};  // pointed into the buffer that goes
        m_pDisplayBuf = std::move(bigger);
        m_dwDisplayCap = bytes;
    }
    *pRecord = __tVXFrameInfo{};
    pRecord->m_pData = m_pDisplayBuf.get();
    pRecord->m_dwLength = bytes;
    pRecord->m_dwKind = VXFRAME_KIND_MEMORY;
    pRecord->m_dwFrameId = hd.dwFrameId;
    pRecord->m_qwNetTimeStamp = hd.qwNetTimeStamp;
    pRecord->m_qwMediaTimeStamp = hd.qwMediaTimeStamp;
    pRecord->m_dwFrameType = 112;
    pRecord->video.m_wFrameRate = static_cast<u16>(hd.dwFrameRate);
    pRecord->video.m_wWidth = static_cast<u16>(hd.dwWidth);
    pRecord->video.m_wHeight = static_cast<u16>(hd.dwHeight);
    pRecord->video.m_wFrameFlags = static_cast<u16>(hd.dwKeyFlag);
    std::memcpy(m_pDisplayBuf.get(), it->Picture(), bytes);
    m_lYUVFree.splice(m_lYUVFree.end(), m_lYUVUsed, it);
    if (hd.dwKeyFlag == 0 && m_nKeyFrameNumInYUVBuf > 0) --m_nKeyFrameNumInYUVBuf;
    return 0;
}

// Resets the reverse clock, frees the display buffer and every listed or free picture, and waits
// for a key frame. With bSearch, when no key timestamp is stored and the last shown picture was
// not key, the net timestamp of the first key picture in list order, the one ending the head GOP,
// goes to m_qwFoundKeyTs.
int CVDStream::FreeReversePlayResource(int bSearch) {
    static constexpr const char* kFn = "FreeReversePlayResource";
    m_u64StartTimeStampReverse = m_u64PlayTimeStampReverse = 0;
    m_qwReversePauseTime = 0;
    m_dwReverseCountedId = m_dwLastShownReverseId = ~0u;
    m_bReverseEOS = m_bEndofStream = m_bStartDraw = 0;
    m_bWaitKeyFrameReverse = 1;
    m_pDisplayBuf.reset();
    m_dwDisplayCap = 0;
    m_tDisplay = __tVXFrameInfo{};
    m_lYUVFree.clear();
    if (m_lYUVUsed.empty()) NexoPrintLog(NEXO_LOG_DEBUG, kVdTag, "[%d]<%s> no listused", m_nPort, kFn);
    for (CVDReversePic& b : m_lYUVUsed) {
        const TVDReverseHdr& hd = b.Hdr();
        if (bSearch && hd.dwKeyFlag == 0 && m_qwFoundKeyTs == 0 && !m_bLastReverseKey) {
            m_qwFoundKeyTs = hd.qwNetTimeStamp;
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p found key frame ID %d, ts %llu", m_nPort,
                         static_cast<void*>(this), static_cast<int>(hd.dwFrameId),
                         static_cast<unsigned long long>(hd.qwNetTimeStamp));
        }
    }
    m_lYUVUsed.clear();
    m_bInsertTail = 0;
    // The insert point pointed into the emptied list, so it is set to its end().
    m_itInsert = m_lYUVUsed.end();
    m_nKeyFrameNumInYUVBuf = 0;
    m_dwGopKept = m_dwGopNonKey = 0;
    return 0;
}

// ------------------------------------------------------------------ the reverse step

int CVDStream::ReversePlayAllRemainFrame() {
    // Entered without m_cs. At end of stream moves up to 32 pictures left in the codec into the
    // list and returns the last codec result; without a codec it sleeps 20 ms unlocked and returns
    // VD_ERR_NOT_YET.
    CAutoLock lk(&m_cs);
    if (!m_pCodec) {
        m_cs.Unlock();
        Snooze(20);
        m_cs.Lock();
        return VD_ERR_NOT_YET;
    }
    int r = 0;
    for (u32 i = 0; i < kDrainMax && m_pCodec; ++i) {
        __tVXFrameInfo pic{};
        r = m_pCodec->GetOutputFrame(3, &pic);
        NexoPrintLog(NEXO_LOG_FRAME, kVdTag,
                     "[%d]<ReversePlayAllRemainFrame>try to get out a frame,ret:%d,frame len:%d,id:%d,ts:%llu,media "
                     "ts=%llu",
                     m_nPort, r, static_cast<int>(pic.m_dwLength), static_cast<int>(pic.m_dwFrameId),
                     static_cast<unsigned long long>(pic.m_qwNetTimeStamp),
                     static_cast<unsigned long long>(pic.m_qwMediaTimeStamp));
        if ((r != 0 && r != VD_ERR_NO_PICTURE) || !pic.m_pData || !pic.m_dwLength) break;
        WriteListBuffer(pic);
    }
    return r;
}

// Caller holds m_cs; it is dropped around DecCallBack. Shows the head picture when due and returns
// true; otherwise returns false with *pnWait set to the milliseconds left, when known. A zero
// start time means the clock is not running: the head is then shown at once and the clock started
// from it.
bool CVDStream::ShowReverse(int* pnWait) {
    void* const self = static_cast<void*>(this);
    *pnWait = 0;
    NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d] VD:%p StartDraw %d, ReverseEOS %d,m_bEndofStream %d LastRenderTS %llu",
                 m_nPort, self, m_bStartDraw, m_bReverseEOS, m_bEndofStream,
                 static_cast<unsigned long long>(m_qwLastReverseNetTs));
    if (!m_bStartDraw && !m_bReverseEOS && !m_bEndofStream) return false;
    // At end of stream the rest is drawn even without two whole GOPs.
    const int force = m_bReverseEOS || m_bEndofStream;
    const u64 now = VDClock().Now();
    bool due = false;
    if (m_u64StartTimeStampReverse == 0) {
        if (m_lYUVUsed.empty()) return false;
        due = true;
    } else {
        if (m_nPlaySpeed != m_nPlaySpeedApplied) {
            m_nPlaySpeedApplied = m_nPlaySpeed;
            // A speed change restarts the clock, so the next call shows the head at once.
            m_u64StartTimeStampReverse = 0;
            return false;
        }
        if (m_lYUVUsed.empty()) return false;
        const TVDReverseHdr& head = m_lYUVUsed.front().Hdr();
        const u64 elapsed = now - m_u64StartTimeStampReverse;
        if (m_eRenderModeReverse == 0) {
            due = true;
        } else if (m_eRenderModeReverse == 1) {
            // Example: 25 fps gives 40 ms, 120 at high resolution since only every third non-key
            // picture is kept, then 60 at speed 2.
            u64 iv = 1000 / (head.dwFrameRate ? head.dwFrameRate : 25);
            if (m_bHighRes) iv *= 3;
            iv = ScaleBySpeed(iv, m_nPlaySpeedApplied);
            // Each picture adds its interval once, however often it is looked at.
            if (head.dwFrameId != m_dwLastShownReverseId && head.dwFrameId != m_dwReverseCountedId) {
                m_u64PlayTimeStampReverse += iv;
                m_dwReverseCountedId = head.dwFrameId;
            }
            // Example: at 20 ms a picture, the third picture after the first is due 60 ms after
            // the clock started.
            due = elapsed >= m_u64PlayTimeStampReverse;
            if (!due) *pnWait = static_cast<int>(m_u64PlayTimeStampReverse - elapsed);
        } else {
            // Pictures are paced by how far their net timestamp lies before the first shown one; a
            // later timestamp is not shown.
            if (m_qwReverseRefTs < head.qwNetTimeStamp) {
                NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d] ReversePlay ts invalid %llu\n", m_nPort,
                             static_cast<unsigned long long>(head.qwNetTimeStamp));
                return false;
            }
            // Example: a timestamp rate of 90000 gives 90 units a millisecond; 9000 units before
            // the reference is 100 ms, 300 at high resolution, 600 at speed -2.
            const u32 perMs = m_dwTsRate / 1000 ? m_dwTsRate / 1000 : 1;
            u64 delta = (m_qwReverseRefTs - head.qwNetTimeStamp) / perMs;
            if (m_bHighRes) delta *= 3;
            delta = ScaleBySpeed(delta, m_nPlaySpeedApplied);
            due = delta <= elapsed;
            if (!due) *pnWait = static_cast<int>(delta - elapsed);
        }
    }
    if (!due) return false;
    const bool first = m_u64StartTimeStampReverse == 0;
    const int r = ReadListBuffer(&m_tDisplay, force);
    if (r != 0) {
        if (r != VD_ERR_NOT_SHOWN)
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d] VD, ReversePlay  ReadListBuffer fail,ERR %d\n", m_nPort, r);
        return false;
    }
    if (first) {
        // A clock reading of 0 is stored as 1, because 0 means not started.
        m_u64StartTimeStampReverse = now ? now : 1;
        m_u64PlayTimeStampReverse = 0;
        // The first shown picture is the reference of timestamp pacing and is marked counted, so
        // it adds no interval.
        m_qwReverseRefTs = m_tDisplay.m_qwNetTimeStamp;
        m_dwReverseCountedId = m_tDisplay.m_dwFrameId;
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD,reverse display first frame ID %d ts %llu ,width %d height %d",
                     m_nPort, static_cast<int>(m_tDisplay.m_dwFrameId),
                     static_cast<unsigned long long>(m_tDisplay.m_qwNetTimeStamp), m_tDisplay.video.m_wWidth,
                     m_tDisplay.video.m_wHeight);
    }
    m_dwLastShownReverseId = m_tDisplay.m_dwFrameId;
    m_qwLastReverseNetTs = m_tDisplay.m_qwNetTimeStamp;
    // Kept for the switch back to normal play.
    m_bLastReverseKey = m_tDisplay.video.m_wFrameFlags == 0 ? 1 : 0;
    NexoPrintLog(NEXO_LOG_DEBUG, kVdTag,
                 "[%d] VD,reverse display frame ID %d ts %llu , width %d height %d,render mode %d ,IsKeyFrame %s",
                 m_nPort, static_cast<int>(m_tDisplay.m_dwFrameId),
                 static_cast<unsigned long long>(m_tDisplay.m_qwNetTimeStamp), m_tDisplay.video.m_wWidth,
                 m_tDisplay.video.m_wHeight, m_eRenderModeReverse, m_bLastReverseKey ? "yes" : "no");
    // The callback gets a copy of the record taken under the lock.
    __tVXFrameInfo shown = m_tDisplay;
    m_cs.Unlock();
    DecCallBack(&shown);
    m_cs.Lock();
    return true;
}

// One step of the decode thread in reverse play. Decodes the recorded GOPs once, feeds one host
// frame, lists what the codec gives out, shows the head when due and then waits. Returns 0, the
// error of a failed feed, or VD_ERR_NOT_YET when there is neither codec nor listed picture.
int CVDStream::DecAFrameReverse() {
    void* const self = static_cast<void*>(this);
    // 1.
    {
        CAutoLock lk(&m_cs);
        if (!m_pDisplayBuf) {
            // Sized for 1920 x 1080; ReadListBuffer grows it for larger pictures.
            m_pDisplayBuf.reset(new (std::nothrow) u8[kDisplayBytes]);
            m_dwDisplayCap = m_pDisplayBuf ? kDisplayBytes : 0;
        }
    }
    // 2. the recorded GOPs, newer first
    bool fromPlayBuf = false;
    for (;;) {
        tagRawData f{};
        if (m_LoopBuf.ReadPlayBuf(&f) != 0) break;
        fromPlayBuf = true;
        NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d]VD:%p, ReversePlay Playbuf len %d", m_nPort, self,
                     static_cast<int>(f.m_dwDataLen));
        int r = AFrame2CodecReverse(&f, 0);
        // After each accepted feed a picture is taken out; while the last fed id differs from this
        // frame's, the codec has not taken it, so it is fed again, at most 4 times.
        for (int again = 0; r == 0 && again < 4; ++again) {
            CAutoLock lk(&m_cs);
            const int t = TakeReversePicture(1);
            if (t != 0 && t != VD_ERR_NO_PICTURE) break;
            // A frame the codec could not take yet goes in again now that
            // its picture is out.
            if (!m_pCodec || m_u32LastFrameIDYUVBufReverse == f.m_dwFrameId) break;
            m_cs.Unlock();
            // AFrame2CodecReverse takes m_cs itself, so it is released around the call.
            r = AFrame2CodecReverse(&f, 0);
            m_cs.Lock();
        }
        if (r != 0) {
            SendRunTimeInfo(1, &f, r, kModeReverse);
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]InputAFrame2CodecReverse Dec PlayBuf error,result:%d", m_nPort, r);
            return r;
        }
    }
    // Once the recorded frames are fed, up to 32 remaining pictures are drained and the play
    // buffer freed; recording stays off in reverse play, so this runs once a switch.
    if (fromPlayBuf) {
        CAutoLock lk(&m_cs);
        for (u32 i = 0; i < kDrainMax && m_pCodec; ++i) {
            const int t = TakeReversePicture(3);
            if (t != 0 && t != VD_ERR_NO_PICTURE) break;
        }
        m_LoopBuf.FreePlayBuf();
    }
    // 3. one frame the host fed
    int wait = 0;
    {
        CAutoLock lk(&m_cs);
        wait = m_bWaitKeyFrameReverse;
    }
    tagRawData f{};
    int rd = 0;
    do {
        // Read type 2 with the wait-key flag; any result but 0 and VD_ERR_EMPTY reads again.
        rd = m_LoopBuf.ReadAFrame(&f, 2, wait);
    } while (rd != 0 && rd != VD_ERR_EMPTY);
    if (rd == 0) {
        // A frame with bit 0x80 of its kind set ends the stream: it is consumed and the codec
        // drained into the list, so the rest is drawn.
        if (VDKind(f) & 0x80) {
            ConsumeFrame();
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD: %p Reverse Play eos ", m_nPort, self);
            {
                CAutoLock lk(&m_cs);
                m_bReverseEOS = 1;
            }
            ReversePlayAllRemainFrame();
        } else if (int r = AFrame2CodecReverse(&f, 1)) {
            SendRunTimeInfo(1, &f, r, kModeReverse);
            NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]InputAFrame2CodecReverse 222 error,result:%d", m_nPort, r);
            return r;
        }
    }
    // 4.
    m_cs.Lock();
    if (!m_pCodec && m_lYUVUsed.empty()) {
        m_cs.Unlock();
        Snooze(20);
        return VD_ERR_NOT_YET;
    }
    // One more picture a step keeps the list filling.
    if (m_pCodec) TakeReversePicture(1);
    // 5.
    int w = 0;
    const bool shown = ShowReverse(&w);
    // Idle when no host frame was read and nothing is listed.
    const bool idle = rd == VD_ERR_EMPTY && m_lYUVUsed.empty();
    m_cs.Unlock();
    // 6.
    if (shown) return 0;
    if (idle)
        m_wake.ThreadWait(100, true);  // nothing to show or decode: a frame or a status ends the wait
    else
        Snooze(w > 0 ? static_cast<u32>(w) : 10);
    return 0;
}
