// Decoder stream: the decode thread, codec choice with the hardware to
// software fall-back, and the normal decode step.
#include <cstring>

#include "nexort/nexolog.h"
#include "vdclock.h"
#include "vdlog.h"
#include "vdstream.h"

namespace {
constexpr u32 kForever = ~0u;
// Caps the number of pictures one drain pulls.
constexpr u32 kDrainMax = 32;
// A drain keeps pulling while the codec answers 0, VD_ERR_NOT_TAKEN or VD_ERR_DRAINED; any other
// code ends it.
bool DrainGoesOn(int r) { return r == 0 || r == VD_ERR_NOT_TAKEN || r == VD_ERR_DRAINED; }
}  // namespace

// Sleeps on the module clock with the stream's wake, so a status change can end the wait early.
void CVDStream::Snooze(u32 dwMs) { VDClock().Sleep(dwMs, &m_wake); }

void CVDStream::SnoozeUntil(u64 qwMs) { VDClock().SleepUntil(qwMs, &m_wake); }

int CVDStream::RenderMode() {
    CAutoLock lk(&m_cs);
    return m_nRenderMode;
}

// ------------------------------------------------------------------ thread

void CVDStream::CodecThreadProc() {
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "VD:%p,in codec thread ", static_cast<void*>(this));
    // Each pass takes the lock, reads the status and leaves through a branch that releases it;
    // only VD_ST_EXITING returns.
    for (;;) {
        m_cs.Lock();
        const int status = m_nStatus;
        switch (status) {
            case VD_ST_CREATING: {
                // The factory runs outside the lock: a slow probe must not
                // hold the host's calls.
                const int port = m_nPort, type = m_nDecodeType;
                m_cs.Unlock();
                std::unique_ptr<CVxBaseCodec> codec;
                // The result is not checked. A null codec is stored as is, and CreateCodec builds
                // one when a frame is fed.
                CreateVideoCodec(port, type, &codec);
                m_cs.Lock();
                // The status may have moved while the lock was free. In that case the new codec is
                // not kept and is destroyed when codec goes out of scope.
                if (m_nStatus == VD_ST_CREATING) {
                    m_pCodec = std::move(codec);
                    SetStatusLocked(VD_ST_CREATED);
                }
                NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]vd,vd stream change to CREATED status.status:%d", m_nPort,
                             m_nStatus.load());
                m_cs.Unlock();
                break;
            }
            case VD_ST_STARTING:
                NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p,changed to started status", m_nPort,
                             static_cast<void*>(this));
                SetStatusLocked(VD_ST_STARTED);
                m_dwStartDecTimeLen = m_dwDecodeDelay;
                m_cs.Unlock();
                break;
            case VD_ST_STARTED:
                // Reverse play has its own step; the normal path goes through the start gate.
                if (bReversePlay) {
                    m_cs.Unlock();
                    DecAFrameReverse();
                    break;
                }
                m_cs.Unlock();
                // Nothing changes the start gate but a frame or a status.
                if (CanStartDecode() == VD_ERR_NOT_YET)
                    m_wake.ThreadWait(kForever, true);
                else
                    DecAFrame();
                break;
            case VD_ST_STOPPING: {
                if (bReversePlay) {
                    // Reverse play ends with the stream; its pictures go.
                    m_cs.Unlock();
                    // Reverse play shows what it still holds, frees its resources and goes
                    // straight to OPENED without the end-of-stream callbacks.
                    ReversePlayAllRemainFrame();
                    m_cs.Lock();
                    FreeReversePlayResource(0);
                    bReversePlay = 0;
                    SetStatusLocked(VD_ST_OPENED);
                    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p,changed to opened status", m_nPort,
                                 static_cast<void*>(this));
                    m_cs.Unlock();
                    break;
                }
                m_cs.Unlock();
                // A normal stop drains and shows the codec's pictures, then sends the
                // end-of-stream callbacks before moving to OPENED.
                const int r = GetOutputFrameFromCodecAndShowFrame();
                NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p,changed to opened status,iRet:%d", m_nPort,
                             static_cast<void*>(this), r);
                SendEndOfStream();
                m_cs.Lock();
                SetStatusLocked(VD_ST_OPENED);
                NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p,changed to opened status", m_nPort,
                             static_cast<void*>(this));
                m_cs.Unlock();
                break;
            }
            case VD_ST_EXITING:
                NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]vd,in codec thread loop1,status:%d", m_nPort, status);
            {
                // The codec goes outside the lock: its end may take a while.
                std::unique_ptr<CVxBaseCodec> codec = std::move(m_pCodec);
                m_cs.Unlock();
                codec.reset();
                NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]vd,exit codec thread loop,status:%d", m_nPort, status);
                return;
            }
            case VD_ST_PAUSING:
                // The pause instant goes to the reverse or the normal field, whichever mode is
                // playing.
                SetStatusLocked(VD_ST_PAUSED);
                if (bReversePlay)
                    m_qwReversePauseTime = VDClock().Now();
                else
                    m_qwPauseTime = VDClock().Now();
                NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]changed to PAUSD status", m_nPort);
                m_cs.Unlock();
                break;
            default:
                m_cs.Unlock();
                // Other statuses have no work, so the thread sleeps until woken.
                m_wake.ThreadWait(kForever, false);
                break;
        }
    }
}

// ------------------------------------------------------------------ codec

int CVDStream::CreateCodec() {
    // Makes m_pCodec match the settings and configures it. It is called with the stream lock held.
    static constexpr const char* kFn = "CreateCodec";
    if (m_pCodec) {
        const int kind = m_pCodec->Kind();
        // An existing codec is dropped when its kind disagrees with the request. This happens for
        // type 1 running on kind 0 while hardware has not failed, or type 0 running on kind 1.
        // Type 3 keeps any codec.
        if (kind != m_nDecodeType && m_nDecodeType != 3 &&
            ((m_nDecodeType == 1 && kind == 0 && !m_bHwFailed) || (m_nDecodeType == 0 && kind == 1))) {
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]<%s> gettype: %d; settype: %d, hwfail: %d", m_nPort, kFn, kind,
                         m_nDecodeType, m_bHwFailed);
            m_pCodec.reset();
        }
    }
    // A new output mode always rebuilds the codec.
    if (m_dwOutputModeReq != m_dwOutputMode) {
        m_pCodec.reset();
        m_dwOutputMode = m_dwOutputModeReq;
    }
    if (!m_pCodec) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]vdstream,create codec", m_nPort);
        int r = 0;
        // Type 3, and type 1 before a hardware failure, ask for that type. VD_ERR_HW marks
        // hardware as failed. Type 1 falls back to type 0 on any error; type 3 never does.
        if (m_nDecodeType == 3 || (m_nDecodeType == 1 && !m_bHwFailed)) {
            r = CreateVideoCodec(m_nPort, m_nDecodeType, &m_pCodec);
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]vdstream,create hw codec,ret:%d,pCodec:%p", m_nPort, r,
                         static_cast<void*>(m_pCodec.get()));
            if (r == VD_ERR_HW) m_bHwFailed = 1;
            if (r != 0 && m_nDecodeType == 1) {
                r = CreateVideoCodec(m_nPort, 0, &m_pCodec);
                NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]vdstream,create soft codec,ret:%d", m_nPort, r);
            }
        } else {
            r = CreateVideoCodec(m_nPort, 0, &m_pCodec);
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]vdstream,create soft codec,ret:%d,pCodec:%p", m_nPort, r,
                         static_cast<void*>(m_pCodec.get()));
        }
        if (r != 0) return r;
        // Success without a codec counts as out of memory.
        if (!m_pCodec) return VD_ERR_CODEC_NOMEM;
    }
    const TVxCodecOutParam param{m_dwOutputMode, m_hWnd, m_nPort, m_anVppValues, m_dwVppFlags};
    // If parameter 0 fails, the codec is dropped so the next frame creates it again. VD_ERR_HW
    // also marks hardware as failed, so the rebuild for a type 1 stream asks for type 0.
    if (int r = m_pCodec->SetParam(0, &param)) {
        m_pCodec.reset();
        if (r == VD_ERR_HW) m_bHwFailed = 1;
        return r;
    }
    m_pCodec->SetVppCallBack(m_pfnDisplay, m_pDecUser);
    // The results of these later settings are ignored.
    if (m_bDecThreadGiven) m_pCodec->SetParam(5, m_adwDecThread);
    m_pCodec->SetParam(4, &m_dwCodecParam);
    m_pCodec->SetVerticalSync(m_nVerticalSync);
    return 0;
}

// Reads the loop buffer's front frame with mode 1 into a record that is thrown away. The feed path
// calls it once a fed frame is taken or discarded.
void CVDStream::ConsumeFrame() {
    tagRawData f{};
    m_LoopBuf.ReadAFrame(&f, 1, 0);
}

int CVDStream::InputAFrame2Codec(tagRawData* pFrame) {
    // 1. a new format: drain the old codec, start again at a key frame
    bool formatChanged = false;
    {
        CAutoLock lk(&m_cs);
        // The codec's format is the media type, SSRC, width and height recorded from the frame
        // that last started it; any difference counts as a change.
        formatChanged = pFrame->m_dwMediaType != m_dwCodecMediaType || pFrame->m_dwSSRC != m_dwCodecSSRC ||
                        VDHeight(*pFrame) != m_dwCodecHeight || VDWidth(*pFrame) != m_dwCodecWidth;
        if (formatChanged)
            NexoPrintLog(NEXO_LOG_WARN, kVdTag,
                         "[%d]<AFrame2Codec>vdstream,width*height[%d*%d-%d*%d]/encode type[%d-%d]/ssrc[%d-%d] changged",
                         m_nPort, static_cast<int>(m_dwCodecWidth), static_cast<int>(m_dwCodecHeight),
                         VDWidth(*pFrame), VDHeight(*pFrame), static_cast<int>(m_dwCodecMediaType),
                         static_cast<int>(pFrame->m_dwMediaType), static_cast<int>(m_dwCodecSSRC),
                         static_cast<int>(pFrame->m_dwSSRC));
    }
    if (formatChanged) {
        // The old codec's pictures are drained and shown before anything else changes.
        const int r = GetOutputFrameFromCodecAndShowFrame();
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p,remove all frame in old codec,iRet:%d", m_nPort,
                     static_cast<void*>(this), r);
        bool backToHw = false;
        {
            CAutoLock lk(&m_cs);
            m_u32StrmBitrate = 0;
            m_dwLoopBufMax = 0;
            backToHw = m_pCodec && m_pCodec->Kind() == 0 && m_nDecodeType == 1;
        }
        // A software stand-in for a hardware stream tries hardware again.
        if (backToHw) SendCodecSwitch();
        CAutoLock lk(&m_cs);
        if (backToHw) {
            m_pCodec.reset();
            m_bHwFailed = 0;
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD,set create hw failed flag to false", m_nPort);
        }
        m_dwCodecMediaType = pFrame->m_dwMediaType;
        m_dwCodecSSRC = pFrame->m_dwSSRC;
        m_dwCodecWidth = VDWidth(*pFrame);
        m_dwCodecHeight = VDHeight(*pFrame);
        // A new format must begin at a key frame. Otherwise the stream waits for one and this
        // frame is refused with VD_ERR_NEED_KEY.
        if (!VDIsKey(*pFrame)) {
            m_bWaitKeyFrame = 1;
            return VD_ERR_NEED_KEY;
        }
    }
    m_cs.Lock();
    const int r = FeedLocked(pFrame);
    m_cs.Unlock();
    return r;
}

// Steps after the format check; entered and left with the stream lock held
// once, so that it can be released around callbacks and sleeps.
int CVDStream::FeedLocked(tagRawData* pFrame) {
    static constexpr const char* kFn = "InputAFrame2Codec";
    // 2. a gap in the frame ids
    if (!m_bWaitKeyFrame && pFrame->m_dwFrameId != m_dwLastDecodedId + 1) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p,(InputAFrame2Codec),frame id jumped,last fid:%d,now fid:%d!",
                     m_nPort, static_cast<void*>(this), static_cast<int>(m_dwLastDecodedId),
                     static_cast<int>(pFrame->m_dwFrameId));
        m_bWaitKeyFrame = 1;
        if (static_cast<i32>(pFrame->m_dwFrameId - m_dwLastDecodedId) > 0)
            ++m_tStatis.dwIndexLose;
        else
            ++m_tStatis.dwOutOfOrder;
        return VD_ERR_NEED_KEY;
    }
    // 3. a new play speed restarts the render clock
    if ((m_nRenderMode == 1 || m_nRenderMode == 2) && m_nPlaySpeed != m_nPlaySpeedApplied) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p,(InputAFrame2Codec),play speed changed,last:%d,now:%d!",
                     m_nPort, static_cast<void*>(this), m_nPlaySpeedApplied, m_nPlaySpeed);
        m_qwRenderStartSys = 0;
        // Leaving speed 1 under clock type 1 resets the first media stamp to the video start time.
        // Coming back to speed 1 under clock type 1 or 2 sets the video start pending again.
        if (m_nPlaySpeedApplied == 1 && m_nClockType == 1) m_qwFirstMediaTs = m_qwVideoStartTime;
        if (m_nPlaySpeed == 1 && (m_nClockType == 1 || m_nClockType == 2)) {
            m_bVideoStartPending = 1;
            m_bSpeedChanged = 1;
        }
        m_nPlaySpeedApplied = m_nPlaySpeed;
    }
    // 4. the codec, created or re-created as the settings ask
    NexoPrintLog(NEXO_LOG_DEBUG, kVdTag, "[%d]VD:%p,decode process", m_nPort, static_cast<void*>(this));
    // A failed creation drops the frame, unless the error is VD_ERR_HW; then the frame is kept,
    // and with m_bHwFailed set the retry for a type 1 stream asks for type 0. Either way, 20 ms
    // pass without the lock.
    if (int r = CreateCodec()) {
        m_cs.Unlock();
        if (r != VD_ERR_HW) {
            ConsumeFrame();
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p,remove a frame in loopbuf", m_nPort,
                         static_cast<void*>(this));
        }
        Snooze(20);
        m_cs.Lock();
        return r;
    }
    // 5. whether and how to decode
    bool decode = false;
    u32 outFlags = 0;
    if (m_nDecFrameType == 0) {
        decode = true;
        // At speeds above 1, fast skip tags frames with 0x10 until m_dwFedSinceOutput reaches the
        // speed, then lets one through untagged and restarts the count. With the increment after
        // feeding, at speed 4 one frame in four is untagged after the first round.
        if (m_bFastSkip && m_nPlaySpeed > 1) {
            if (m_dwFedSinceOutput < static_cast<u32>(m_nPlaySpeed)) {
                outFlags = 0x10;
            } else {
                m_dwFedSinceOutput = 0;
            }
        }
    } else if (m_nDecFrameType == 1) {
        // Type 1 decodes only key frames and frames with kind bits 0xC0, and tags every frame with
        // 0x20. Other types decode nothing. A frame that is not decoded still goes through the
        // steps below with r at 0.
        decode = VDIsKey(*pFrame) || (VDKind(*pFrame) & 0xC0);
        VDKind(*pFrame) |= 0x20;
    }
    // 6. key-frame interval
    ++m_dwSinceKeyFrame;
    // The interval counts frames from the previous key frame up to and including this one, so key
    // frames 25 frames apart give 25.
    if (VDIsKey(*pFrame)) {
        m_dwKeyFrameInterval = m_dwSinceKeyFrame;
        m_dwSinceKeyFrame = 0;
        NexoPrintLog(NEXO_LOG_DEBUG, kVdTag, "[%d]VD:%p KeyFrameInterval %d", m_nPort, static_cast<void*>(this),
                     static_cast<int>(m_dwKeyFrameInterval));
    }
    // 7.
    int r = 0;
    if (decode) {
        NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "[%d]VD:%p,decode frame id:%u,ts:%u,len:%u,kind:0x%x,flags:0x%x", m_nPort,
                     static_cast<void*>(this), pFrame->m_dwFrameId, pFrame->m_dwTimeStamp, pFrame->m_dwDataLen,
                     VDKind(*pFrame), outFlags);
        r = m_pCodec->VideoDecodeProcess(pFrame, outFlags);
    }
    // 8. the codec's answer
    if (r == VD_ERR_NEED_KEY) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]<%s> bs full", m_nPort, kFn);
        m_qwRenderStartSys = 0;
        m_bWaitKeyFrame = 1;
        return r;
    }
    // Returns 0 before ConsumeFrame, after a 5 ms pause with the lock free.
    if (r == VD_ERR_NOT_TAKEN) {
        m_cs.Unlock();
        Snooze(5);
        m_cs.Lock();
        return 0;
    }
    if (r == VD_ERR_HW || r == VD_ERR_HW_PROC) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]VD:%p,hw codec proc failed,iRet:%d, change dec mode,dectype:%d",
                     m_nPort, static_cast<void*>(this), r, m_nDecodeType);
        if (r == VD_ERR_HW) m_bHwFailed = 1;
        // A type 1 stream switches codec: first the switch callback, then a rebuild. A failed
        // rebuild sets the media type to 255, so the next frame's format check sees a change
        // unless that frame's type is 255. The frame is not consumed.
        if (m_nDecodeType == 1) {
            m_cs.Unlock();
            SendCodecSwitch();
            m_cs.Lock();
            m_pCodec.reset();
            if (CreateCodec() != 0) m_dwCodecMediaType = 255;
            return r;
        }
        // Other types drop the frame, wait for a key frame and report the error.
        m_cs.Unlock();
        ConsumeFrame();
        m_cs.Lock();
        m_bWaitKeyFrame = 1;
        m_cs.Unlock();
        SendRunTimeInfo(0, pFrame, r);
        m_cs.Lock();
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d] HW_FORCE ", m_nPort);
        return r;
    }
    ConsumeFrame();
    // Frames received between the last decoded frame and this one count as lost: 100 received at
    // the last decode and 105 now give 4.
    if (m_bWaitKeyFrame && m_bStatisStarted) {
        // Frames received while waiting for this key frame are lost.
        const u32 recv = m_tStatis.dwVideoRecvFrame;
        const u32 lost = recv > m_dwRecvAtLastDecode + 1 ? recv - m_dwRecvAtLastDecode - 1 : 0;
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]calc lose frames######### id1 %d id2 %d", m_nPort,
                     static_cast<int>(m_dwLastDecodedId), static_cast<int>(pFrame->m_dwFrameId));
        m_tStatis.dwVideoLoseFrame += lost;
        m_Statis.AddWindowLost(lost);
    }
    m_bWaitKeyFrame = 0;
    m_bStatisStarted = 1;
    m_dwLastDecodedId = pFrame->m_dwFrameId;
    m_dwRecvAtLastDecode = m_tStatis.dwVideoRecvFrame;
    UpdateStatis(*pFrame);
    ++m_dwFedSinceOutput;
    // Only frames decoded without error and without the 0x10 tag add a stamp for reordering.
    if (r == 0 && decode && !(outFlags & 0x10)) NoteDecodeOrderStamp(pFrame->m_qwRawTimeStamp);
    // Errors not handled above still leave the frame consumed and counted as decoded; they are
    // only reported.
    if (r != 0) {
        m_cs.Unlock();
        SendRunTimeInfo(0, pFrame, r);
        m_cs.Lock();
    }
    return r;
}

int CVDStream::DecAFrame() {
    // 1. the oldest frame, past non-key frames while a key frame is awaited
    tagRawData frame{};
    int wait = 0;
    {
        CAutoLock lk(&m_cs);
        wait = m_bWaitKeyFrame;
    }
    int rd = 0;
    // Any read result other than 0 or VD_ERR_EMPTY is retried at once.
    do {
        rd = m_LoopBuf.ReadAFrame(&frame, 2, wait);
    } while (rd != 0 && rd != VD_ERR_EMPTY);
    // 2. feed it
    if (rd == 0) {
        // A frame with kind bit 0x80 is not fed. The codec is drained and shown, and the frame
        // consumed.
        if (VDKind(frame) & 0x80) {
            const int r = GetOutputFrameFromCodecAndShowFrame();
            NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]VD:%p,changed to opened status,iRet:%d", m_nPort,
                         static_cast<void*>(this), r);
            ConsumeFrame();
        } else {
            // The start gate comes first. Its refusal, or a feed error, is reported with sub-kind
            // 1 and returned, and the output step is skipped.
            int r = CanStartDecode();
            if (r == 0) r = InputAFrame2Codec(&frame);
            if (r != 0) {
                SendRunTimeInfo(1, &frame, r);
                NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "[%d]InputAFrame2Codec error,result:%d", m_nPort, r);
                return r;
            }
        }
    }
    // 3. the next picture
    m_cs.Lock();
    if (!m_pCodec) {
        m_cs.Unlock();
        // After a failed creation the next try waits 20 ms; with nothing
        // fed there is nothing to try until a frame or a status comes.
        if (rd == VD_ERR_EMPTY)
            m_wake.ThreadWait(kForever, true);
        else
            Snooze(20);
        return VD_ERR_NOT_YET;
    }
    __tVXFrameInfo pic{};
    int r = m_pCodec->GetOutputFrame(2, &pic);
    NexoPrintLog(NEXO_LOG_FRAME, kVdTag,
                 "[%d]<DecAFrame>try to get out a frame,ret:%d,frame len:%d,id:%d,ts:%llu,media ts=%llu", m_nPort, r,
                 static_cast<int>(pic.m_dwLength), static_cast<int>(pic.m_dwFrameId),
                 static_cast<unsigned long long>(pic.m_qwNetTimeStamp),
                 static_cast<unsigned long long>(pic.m_qwMediaTimeStamp));
    // A picture goes on only when it has a length and the answer is 0 or VD_ERR_NO_PICTURE. The
    // wait below happens only when nothing remains to feed, so a waiting frame is fed on the next
    // pass.
    if ((r != 0 && r != VD_ERR_NO_PICTURE) || pic.m_dwLength == 0) {
        m_cs.Unlock();
        // Nothing decoded and nothing to feed: sleep until a frame or a
        // status arrives.
        if (rd == VD_ERR_EMPTY || m_LoopBuf.AvailableRead() <= CVDVideoLoopBuf::kFrameOverhead)
            m_wake.ThreadWait(kForever, true);
        return r;
    }
    // 4. shown when due; the codec lets it go after the showing
    DisplayOrderStamp(&pic);
    // PaceAndShow gets the picture after DisplayOrderStamp may have replaced its media stamp.
    return PaceAndShow(&pic);
}

// Collects made-up stamps in decode order so that DisplayOrderStamp can hand them to pictures as
// they come out. At most kReorderMax are held; once there are more, pop() drops the element top()
// would give.
void CVDStream::NoteDecodeOrderStamp(u64 qwStamp) {
    // Interpolated pictures of the conversion carry stamps of their own.
    if (!m_LoopBuf.MadeUpStamps() || m_bFrcSelected) return;
    // Made-up stamps only grow in decode order: a smaller one starts a new count.
    if (qwStamp <= m_qwLastOrderStamp) ClearOrderStamps();
    m_qwLastOrderStamp = qwStamp;
    m_qOrderStamps.push(qwStamp);
    if (m_qOrderStamps.size() > kReorderMax) m_qOrderStamps.pop();
}

// Gives the output picture the stamp at top() of m_qOrderStamps. The same picture id asked for
// again gets the same stamp, so a picture seen twice does not use up two. With no stamps, the
// picture keeps its own.
void CVDStream::DisplayOrderStamp(__tVXFrameInfo* pPic) {
    if (m_bStampGiven && pPic->m_dwFrameId == m_dwStampGivenId) {
        pPic->m_qwMediaTimeStamp = m_qwStampGiven;  // peeked again
        return;
    }
    if (m_qOrderStamps.empty()) return;
    m_bStampGiven = true;
    m_dwStampGivenId = pPic->m_dwFrameId;
    m_qwStampGiven = pPic->m_qwMediaTimeStamp = m_qOrderStamps.top();
    m_qOrderStamps.pop();
}

// Empties the stamps and forgets the last noted and the last given one, so the next stamp starts a
// fresh count.
void CVDStream::ClearOrderStamps() {
    m_qOrderStamps = {};
    m_qwLastOrderStamp = 0;
    m_bStampGiven = false;
}

// Drains the codec: up to kDrainMax pictures in mode 3. Each picture with data is shown through
// DecCallBack, with the lock free, when a callback exists. Returns VD_ERR_HW without a codec, else
// the last answer.
int CVDStream::GetOutputFrameFromCodecAndShowFrame() {
    m_cs.Lock();
    if (!m_pCodec) {
        NexoPrintLog(NEXO_LOG_WARN, kVdTag, "[%d]GetOutputFrameFromCodecAndShowFrame ,m_pCodec == NULL", m_nPort);
        m_cs.Unlock();
        return VD_ERR_HW;
    }
    int r = 0;
    // m_pCodec is checked again each round because the lock is released around the callback.
    for (u32 i = 0; i < kDrainMax && m_pCodec; ++i) {
        __tVXFrameInfo pic{};
        r = m_pCodec->GetOutputFrame(3, &pic);
        if (!DrainGoesOn(r)) break;
        if (pic.m_pData && pic.m_dwLength && (m_pfnDisplay || m_pfnUserDec)) {
            DisplayOrderStamp(&pic);
            m_cs.Unlock();
            DecCallBack(&pic);
            m_cs.Lock();
        }
    }
    ClearOrderStamps();  // the codec holds no picture now
    m_cs.Unlock();
    return r;
}

// ------------------------------------------------------------------ statistics

void CVDStream::UpdateStatis(const tagRawData& frame) {
    bool report = false;
    // Without a codec the kind is 0.
    const u32 kind = static_cast<u32>(m_pCodec ? m_pCodec->Kind() : 0);
    // A failure of the list only stops this update; decoding goes on.
    if (m_Statis.Update(m_tStatis, frame, kind, &report) != 0 || !report) return;
    const TVxvDecStatisEx& t = m_tStatis;
    NexoPrintLog(NEXO_LOG_WARN, kVdTag,
                 "[%d]VD:%p,decode fps:%d,dec bitrate: %d,codec type:%d,stream ctrl type:%d, wait key: %d.fast2: %d, "
                 "fast4: %d,speed %d,clocktype: %d",
                 m_nPort, static_cast<void*>(this), t.byVideoFrameRate, t.wVideoBitRate,
                 static_cast<int>(frame.m_dwMediaType), m_nRenderMode, m_bWaitKeyFrame, static_cast<int>(m_dwDrop2),
                 static_cast<int>(m_dwDrop4), m_nPlaySpeed, m_nClockType.load());
    NexoPrintLog(NEXO_LOG_INFO, kVdTag,
                 "[%d]dwVideoRecvFrame %d dwVideoLoseFrame %d wVideoLoseRatio %d dwIndexLose %d dwSizeLose %d  "
                 "dwFullLose %d dwAvrVideoBitRate %d dwDecdWidth %d dwDecdHeight %d",
                 m_nPort, static_cast<int>(t.dwVideoRecvFrame), static_cast<int>(t.dwVideoLoseFrame),
                 t.wVideoLoseRatio, static_cast<int>(t.dwIndexLose), static_cast<int>(t.dwSizeLose),
                 static_cast<int>(t.dwFullLose), static_cast<int>(t.dwAvrVideoBitRate),
                 static_cast<int>(t.dwDecdWidth), static_cast<int>(t.dwDecdHeight));
}

// ------------------------------------------------------------------ callbacks

int CVDStream::DecCallBack(__tVXFrameInfo* pFrame) {
    // Records the last stamps and id even for a picture that is then refused. CatchUpDrop and the
    // reverse-to-normal rule may refuse it with VD_ERR_NOT_SHOWN. Both callbacks then run outside
    // the lock with copies taken under it, and each call adds one to m_dwShownCount.
    PFN_VD_UserDecCallBack user = nullptr;
    PFN_VD_DisplayCallBack display = nullptr;
    void* pUser = nullptr;
    {
        CAutoLock lk(&m_cs);
        m_qwLastMediaTs = pFrame->m_qwMediaTimeStamp;
        m_dwLastRenderedId = pFrame->m_dwFrameId;
        m_qwLastNetTs = pFrame->m_qwNetTimeStamp;
        if (CatchUpDrop(*pFrame) != 0) return VD_ERR_NOT_SHOWN;
        // After reverse play, pictures older than the point where it stopped are not shown.
        if (m_bReverse2Normal && pFrame->m_qwNetTimeStamp < m_qwLastReverseNetTs) {
            NexoPrintLog(NEXO_LOG_DEBUG, kVdTag, "[%d]<%s>Reverse2NormalPlay ,now: %llu, end: %llu", m_nPort,
                         "DecCallBack", static_cast<unsigned long long>(pFrame->m_qwNetTimeStamp),
                         static_cast<unsigned long long>(m_qwLastReverseNetTs));
            return VD_ERR_NOT_SHOWN;
        }
        // Normal play has reached where reverse play stopped: a later step
        // or seek backwards shows its pictures again.
        m_bReverse2Normal = 0;
        user = m_pfnUserDec;
        display = m_pfnDisplay;
        pUser = m_pDecUser;
    }
    if (user) {
        user(m_nPort, pFrame, 0, pUser, 0);
        ++m_dwShownCount;
    }
    if (display) {
        display(m_nPort, pFrame, pUser);
        ++m_dwShownCount;
    }
    return 0;
}

void CVDStream::SendEndOfStream() {
    PFN_VD_UserDecCallBack user = nullptr;
    PFN_VD_DisplayCallBack display = nullptr;
    void* pUser = nullptr;
    {
        CAutoLock lk(&m_cs);
        user = m_pfnUserDec;
        display = m_pfnDisplay;
        pUser = m_pDecUser;
    }
    // Port -1 with no frame tells each callback that the stream ended; display is called before
    // user.
    if (display) display(-1, nullptr, pUser);
    if (user) user(-1, nullptr, 0, pUser, 0);
}

void CVDStream::SendCodecSwitch() {
    PFN_VD_DisplayCallBack display = nullptr;
    void* pUser = nullptr;
    {
        CAutoLock lk(&m_cs);
        display = m_pfnDisplay;
        pUser = m_pDecUser;
    }
    // Port -2 with no frame announces a codec switch, to the display callback only.
    if (display) display(-2, nullptr, pUser);
}

void CVDStream::SendRunTimeInfo(u32 dwSubKind, const tagRawData* pFrame, int nCode, u32 dwMode) {
    PFN_VD_RunTimeInfoCallBack fn = nullptr;
    void* pUser = nullptr;
    {
        CAutoLock lk(&m_cs);
        fn = m_pfnRunTime;
        pUser = m_pRunTimeUser;
    }
    // The callback and user pointer are copied under the lock and used after it. Without a frame,
    // the id and stamp are 0.
    if (!fn) return;
    TVxRunTimeInfo info{};
    info.dwMode = dwMode;
    info.dwSubKind = dwSubKind;
    info.dwFrameId = pFrame ? pFrame->m_dwFrameId : 0;
    info.dwTimeStamp = pFrame ? pFrame->m_dwTimeStamp : 0;
    info.dwErrCode = static_cast<u32>(nCode);
    fn(m_nPort, &info, pUser);
}
