// The built-in back end's trick play: speed, pause and resume, single steps
// forward and back, the frame types to decode, the decode state, reverse
// play, and the seek and step engine of a file (AsfReadFrames).
#include <vector>

#include "audplay/vxaudioplay.h"
#include "devproxy.h"
#include "nexort/nexolog.h"
#include "platform/clock.h"
#include "portframe.h"
#include "vdstream.h"
#include "vxdecode/vxvideodecode.h"

namespace {

constexpr const char* kSource = "CVXDevProxy";
// File steps wait far longer than stream steps: a seek has to read and decode from a key frame up
// to the target, and a stream step only resumes the decoder for one picture.
constexpr u32 kStepWaitMs = 6000;      // a file step's wait for its picture
constexpr u32 kStreamStepWaitMs = 250;  // a stream step's wait for its picture
constexpr u32 kStreamStepHoldMs = 200;  // the decode thread's hold after a stream step's picture

// Reader mode and multiplier of a speed index 0..8 (4 normal).
struct TSpeedMode {
    u16 wMode;
    u32 dwFactor;
};
// Indexed by the speed index: 0 reads at a sixteenth of normal speed, 4 at normal speed and 8
// sixteen times faster. For example, index 6 gives the faster mode with factor 4.
constexpr TSpeedMode kSpeedModes[9] = {
    {VXM_SPEED_SLOWER, 16}, {VXM_SPEED_SLOWER, 8}, {VXM_SPEED_SLOWER, 4}, {VXM_SPEED_SLOWER, 2}, {VXM_SPEED_NORMAL, 1},
    {VXM_SPEED_FASTER, 2},  {VXM_SPEED_FASTER, 4}, {VXM_SPEED_FASTER, 8}, {VXM_SPEED_FASTER, 16},
};

}  // namespace

#define PROXY_FAIL(code) Fail((code), __PRETTY_FUNCTION__, __LINE__)

// ---------------------------------------------------------------- the decode thread's side

int CVXDevProxy::StepShows(const __tVXFrameInfo& pic) {
    // Called by the decode thread for each picture. Outside a file step every picture shows
    // normally.
    if (!m_bFileMode || !m_bOneBack) return kShowNormal;
    const i64 target = m_nStepTarget.load();
    // While AsfReadFrames has not yet chosen a frame the target is -1, so every picture of the
    // catch-up decode is hidden. After that, only the picture whose stamp equals the target is
    // shown.
    if (target < 0 || static_cast<u64>(target) != pic.m_qwNetTimeStamp) return kShowNot;
    // Clearing the target means a later picture with the same stamp is not taken as the step
    // again.
    m_nStepTarget = -1;
    return kShowStep;
}

void CVXDevProxy::StepShown(int nShow) {
    // Only the step's own picture ends a file step: a picture shown just
    // before the step began must not.
    if (nShow == kShowStep) {
        {
            // The flag is changed under m_csStep, so a waiter in WaitStepShown cannot check the
            // predicate, miss the change and then sleep through the notify.
            std::lock_guard lk(m_csStep);
            m_bOneBack = 0;
        }
        m_cvStep.notify_all();
        return;
    }
    // A stream step ends on the first normally shown picture after OneByOne set its flag.
    if (nShow != kShowNormal || !m_bOneByOne) return;
    {
        std::lock_guard lk(m_csStep);
        m_bOneByOne = 0;
    }
    m_cvStep.notify_all();
    // Holds the decode thread so that the stepping call pauses the decoder
    // before the next picture.
    plat::SleepMs(kStreamStepHoldMs);
}

bool CVXDevProxy::WaitStepShown(std::atomic<BOOL32>& flag, u32 dwMs) {
    std::unique_lock lk(m_csStep);
    // Returns true as soon as the flag is 0, including when it was already 0 before the wait
    // began, and false when dwMs runs out first.
    return m_cvStep.wait_for(lk, std::chrono::milliseconds(dwMs), [&] { return flag.load() == 0; });
}

// ---------------------------------------------------------------- speed and pause

BOOL32 CVXDevProxy::SetPlaySpeed(i32 nIndex) {
    if (m_bFileMode && m_bAudioOnly) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> only audio stream\n", m_nPort, "SetPlaySpeed");
        return PROXY_FAIL(25);
    }
    if (m_nVdPort == -1) return PROXY_FAIL(32);
    // The decoder is not open yet while playing or paused, so the index is only stored, as given,
    // for later use.
    if (!m_bVidDecOpen && (m_nPlayState == 1 || m_nPlayState == 2)) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]<%s>[%d] no videodata record speed %d; state: %d", m_nPort,
                     "SetPlaySpeed", __LINE__, nIndex, m_nPlayState);
        m_nSpeed = nIndex;
        return 1;
    }
    // The decoder takes the speed first. If it refuses, neither m_nSpeed nor the reader changes.
    if (const int r = VXVD_SetPlaySpeed(m_nVdPort, nIndex); r != 0) return PROXY_FAIL(static_cast<u32>(r));
    m_nSpeed = nIndex;
    // Live streams have no reader, so the decoder speed is all they need.
    if (!m_bFileMode) return 1;
    std::lock_guard lk(m_csFile);
    if ((m_nPlayState != 1 && m_nPlayState != 2) || !m_pcAsfReader) return PROXY_FAIL(2);
    // The sink sees the mode before the reader delivers at the new speed.
    const TSpeedMode& sm = kSpeedModes[nIndex];
    // 0 is normal, 1 faster and 2 slower. For example, index 2 gives mode 2, and the reader is set
    // to the slower mode with factor 4.
    m_nFileSpeedMode = nIndex == 4 ? 0 : nIndex > 4 ? 1 : 2;
    m_pcAsfReader->SetPlaySpeed(sm.wMode, sm.dwFactor);
    m_nFileSpeedIndex = nIndex;
    return 1;
}

BOOL32 CVXDevProxy::Fast() {
    if (m_nVdPort == -1) return PROXY_FAIL(32);
    // Index 8 is the fastest. At 8, Fast fails with code 1 and the speed is left unchanged.
    if (m_nSpeed + 1 > 8) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>[L%d] Out of range :%d", m_nPort, "Fast", __LINE__,
                     m_nSpeed + 1);
        return PROXY_FAIL(1);
    }
    return SetPlaySpeed(m_nSpeed + 1);
}

BOOL32 CVXDevProxy::Slow() {
    if (m_nVdPort == -1) return PROXY_FAIL(32);
    // Index 0 is the slowest, so Slow fails at 0.
    if (m_nSpeed - 1 < 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>[L%d] Out of range :%d", m_nPort, "Slow", __LINE__,
                     m_nSpeed - 1);
        return PROXY_FAIL(1);
    }
    return SetPlaySpeed(m_nSpeed - 1);
}

BOOL32 CVXDevProxy::SetPlayPause(BOOL32 bPause) {
    if (m_nVdPort == -1) return PROXY_FAIL(32);
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]set pause:%d", m_nPort, bPause);
    if (!m_bWndSet) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d] Play not started", m_nPort);
        return PROXY_FAIL(2);
    }
    // Only the value 1 pauses; any other value resumes.
    const bool pause = bPause == 1;
    // Audio follows the request before the file state is checked, so it changes even when the
    // reader call below fails.
    AudioPause(pause ? 1 : 0);
    if (m_bFileMode) {
        std::lock_guard lk(m_csFile);
        if (!m_pcAsfReader) return PROXY_FAIL(2);
        // A file resumes only from state 2 and pauses only from state 1. Asking for the state it
        // is already in fails with code 2.
        if (!pause && m_nPlayState == 2) {
            m_nPlayState = 1;
            if (const u16 r = m_pcAsfReader->Resume(); r != 0) return PROXY_FAIL(r);
            return 1;
        }
        if (pause && m_nPlayState == 1) {
            m_nPlayState = 2;
            if (const u16 r = m_pcAsfReader->Pause(); r != 0) return PROXY_FAIL(r);
            return 1;
        }
        return PROXY_FAIL(2);
    }
    int r = 0;
    // A decoder that is not open yet is left alone, but the play state still records the request.
    if (m_bVidDecOpen) r = pause ? VXVD_PauseVideoDec(m_nVdPort) : VXVD_ResumeVideoDec(m_nVdPort);
    m_nPlayState = pause ? 2 : 1;
    if (r != 0) return PROXY_FAIL(static_cast<u32>(r));
    return 1;
}

// ---------------------------------------------------------------- decode settings

BOOL32 CVXDevProxy::SetDecodeFrameType(i32 nType) {
    if (m_nVdPort == -1) return PROXY_FAIL(32);
    if (!m_bOpen) return PROXY_FAIL(2);
    int nNow = -1;
    // If the decoder already uses this type, nothing is paused or changed.
    if (VXVD_GetDecodeFrameType(m_nVdPort, &nNow) == 0 && nNow == nType) return 1;
    bool paused = false;
    // The decoder is paused around the change unless it is already paused or not open. It is
    // resumed only if this call paused it.
    if (m_nPlayState != 2 && m_bVidDecOpen) paused = VXVD_PauseVideoDec(m_nVdPort) == 0;
    const int rSet = VXVD_SetDecodeFrameType(m_nVdPort, nType);
    const int rResume = paused ? VXVD_ResumeVideoDec(m_nVdPort) : 0;
    // The resume above has already run, so a failed set does not leave the decoder paused. A set
    // error is reported ahead of a resume error.
    if (rSet != 0) return PROXY_FAIL(static_cast<u32>(rSet));
    if (rResume != 0) return PROXY_FAIL(static_cast<u32>(rResume));
    return 1;
}

BOOL32 CVXDevProxy::GetDecodeFrameType(i32* pnType) {
    if (m_nVdPort == -1) return PROXY_FAIL(32);
    if (!pnType) return PROXY_FAIL(36);
    int n = 0;
    // *pnType is written only when the decoder answers without error.
    if (const int r = VXVD_GetDecodeFrameType(m_nVdPort, &n); r != 0) return PROXY_FAIL(static_cast<u32>(r));
    *pnType = n;
    return 1;
}

BOOL32 CVXDevProxy::SetDecodeState(i32 nType, void* pRecord) {
    if (m_nVdPort == -1) return PROXY_FAIL(32);
    if (!pRecord) return PROXY_FAIL(36);
    CVDStream* pStream = nullptr;
    // Code 1025 means the decoder port has no stream object.
    if (VXVD_GetStream(m_nVdPort, &pStream) != 0 || !pStream) return PROXY_FAIL(1025);
    if (const int r = pStream->SetDecodeState(nType, static_cast<const u32*>(pRecord)); r != 0)
        return PROXY_FAIL(static_cast<u32>(r));
    return 1;
}

BOOL32 CVXDevProxy::SetReversePlay(BOOL32 bOn, i32 nValue, BOOL32 /*bAllFrames*/, i32 nStreamMode) {
    CVDStream* pStream = nullptr;
    if (m_nVdPort == -1 || VXVD_GetStream(m_nVdPort, &pStream) != 0 || !pStream) return PROXY_FAIL(1025);
    u32 dwValue = static_cast<u32>(nValue);
    if (const int r = pStream->SetReversePlay(bOn, &dwValue, nStreamMode); r != 0)
        return PROXY_FAIL(static_cast<u32>(r));
    // The reverse flag is recorded only after the stream accepts the change.
    m_bReversePlay = bOn;
    return 1;
}

// ---------------------------------------------------------------- steps

BOOL32 CVXDevProxy::OneByOne() {
    // A step always runs at normal speed. The result is ignored, and the step then requires the
    // paused state.
    SetPlaySpeed(4);
    if (m_nPlayState != 2) return PROXY_FAIL(2);
    if (m_bFileMode) {
        std::lock_guard lk(m_csFile);
        if (!m_pcAsfReader) return PROXY_FAIL(2);
        if (m_bAudioOnly) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> no video file", m_nPort, "OneByOne");
            return PROXY_FAIL(25);
        }
        // Both stamps are cut to 32 bits so they can be compared with the 32-bit file times.
        const u64 input = static_cast<u32>(m_qwLastInputTs);
        const u64 shown = static_cast<u32>(m_qwPlayTime.load());
        // A forward step is possible only while both the last frame put in and the last picture
        // shown lie before the last video frame.
        if (input < m_dwLastVideoTime && shown < m_dwLastVideoTime) {
            NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d]<%s> CurrentPlayPos[%d] dec:%lld-%lld-%lld;input:%d-%d-%d",
                         m_nPort, "OneByOne", static_cast<int>(shown), static_cast<long long>(m_qwPrevPlayTime.load()),
                         static_cast<long long>(shown), static_cast<long long>(m_dwLastVideoTime),
                         static_cast<int>(m_qwPrevInputTs), static_cast<int>(input),
                         static_cast<int>(m_dwLastVideoTime));
            // The target is one tick past the shown picture, so the reader stops at the next video
            // frame. For example, if 4000 is shown, the target is 4001.
            return AsfReadFrames(static_cast<u32>(shown + 1), 0);
        }
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag,
                     "[%d]<%s> CurrentPlayPos[%d] dec:%lld-%lld-%lld;input:%lld-%lld-%lld;videoend:%d", m_nPort,
                     "OneByOne", static_cast<int>(shown), static_cast<long long>(m_qwPrevPlayTime.load()),
                     static_cast<long long>(shown), static_cast<long long>(m_dwLastVideoTime),
                     static_cast<long long>(m_qwPrevInputTs), static_cast<long long>(input),
                     static_cast<long long>(m_dwLastVideoTime), static_cast<int>(m_dwLastVideoTime));
        return PROXY_FAIL(31);
    }
    CVDStream* pStream = nullptr;
    if (VXVD_GetStream(m_nVdPort, &pStream) != 0 || !pStream) return PROXY_FAIL(1025);
    // The flag is set before resuming, so the decode thread's StepShown can clear it on the very
    // first picture.
    m_bOneByOne = 1;
    if (const int r = pStream->ResumeVideoDec(); r != 0) {
        m_bOneByOne = 0;
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "OneByOne ResumeDecode failed[port %d]\n", m_nPort);
        return PROXY_FAIL(static_cast<u32>(r));
    }
    // The decoder runs for at most 250 ms, waiting for one picture.
    const bool shown = WaitStepShown(m_bOneByOne, kStreamStepWaitMs);
    if (shown)
        NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "DecCallback done[port %d]\n", m_nPort);
    else
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]wait DecCallback failed.\n", m_nPort);
    // The flag is cleared even on timeout, so a late picture does not start the decode thread's
    // hold.
    m_bOneByOne = 0;
    // The decode thread's 200 ms hold in StepShown gives this pause time to take effect before a
    // second picture is shown.
    if (const int r = pStream->PauseVideoDec(); r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]OneByOne PauseDecode failed\n", m_nPort);
        return PROXY_FAIL(static_cast<u32>(r));
    }
    // Code 1103 reports a step that showed no picture, and the decoder is paused again either way.
    return shown ? 1 : PROXY_FAIL(1103);
}

BOOL32 CVXDevProxy::PlayOneBack() {
    SetPlaySpeed(4);
    // m_csFile stays held across the whole backward seek and its wait.
    std::lock_guard lk(m_csFile);
    if (m_nPlayState != 2 || !m_pcAsfReader || !m_bFileMode) return PROXY_FAIL(2);
    if (m_bAudioOnly) return PROXY_FAIL(25);
    const u64 input = static_cast<u32>(m_qwLastInputTs);
    const u64 shown = static_cast<u32>(m_qwPlayTime.load());
    // The first video frame has nothing before it, so the step fails with code 31.
    if (input == m_dwFirstVideoTime || shown == m_dwFirstVideoTime) return PROXY_FAIL(31);
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d]<%s> CurrentPlayPos[%d] dec:%lld-%lld-%lld;input:%d-%d-%d", m_nPort,
                 "PlayOneBack", static_cast<int>(shown), static_cast<long long>(m_qwPrevPlayTime.load()),
                 static_cast<long long>(shown), static_cast<long long>(m_dwFirstVideoTime),
                 static_cast<int>(m_qwPrevInputTs), static_cast<int>(input), static_cast<int>(m_dwFirstVideoTime));
    // Backward mode stops at the first frame at or past shown - 1 and shows the frame delivered
    // before it.
    const BOOL32 r = AsfReadFrames(static_cast<u32>(shown - 1), 1);
    // When AsfReadFrames returns 1 it has already cleared m_bOneBack, so this wait ends on its
    // first check.
    if (r == 1) WaitStepShown(m_bOneBack, 10000);
    m_bOneBack = 0;
    return r;
}

BOOL32 CVXDevProxy::AsfReadFrames(u32 dwTarget, BOOL32 bBackward) {
    // A target past the file's total time fails with code 1 before anything is touched.
    if (dwTarget > m_dwTotalTime) return PROXY_FAIL(1);
    const bool bVideo = !m_bAudioOnly;
    if (bVideo) {
        auto clamp = [&](u32 v) {
            NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]<%s> CutOffTime:%d; videotime:%d-%d\n", m_nPort,
                         "AsfReadFrames", static_cast<int>(dwTarget), static_cast<int>(m_dwFirstVideoTime),
                         static_cast<int>(m_dwLastVideoTime));
            dwTarget = v;
        };
        // For a video file the target is clamped into the video range, and the log shows the
        // target as requested. For example, with video from 1000 to 9000, a target of 500 becomes
        // 1000.
        if (dwTarget < m_dwFirstVideoTime) clamp(m_dwFirstVideoTime);
        if (dwTarget > m_dwLastVideoTime) clamp(m_dwLastVideoTime);
    }
    IVxmFileReader& rd = *m_pcAsfReader;
    m_dwVideoFrameNo = 0;
    u16 rr = rd.Stop();
    // The reader has to be stopped before it is moved. The last argument asks for a video-based
    // seek.
    if (rr == 0) rr = rd.SetStartPosition(dwTarget, 0, bVideo ? 1 : 0);
    if (rr != 0) return PROXY_FAIL(rr);
    if (m_bOneBack) return PROXY_FAIL(2);
    // The target is reset before the step flag is raised, so StepShows hides every picture decoded
    // while frames are read up to the target.
    m_nStepTarget = -1;
    m_bOneBack = 1;
    auto resumeReader = [&](const char* szFmt) {
        // A paused file stays stopped after the seek; only a playing file is resumed.
        if (m_nPlayState != 1) return;
        const u16 r = rd.Resume();
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, szFmt, m_nPort, "AsfReadFrames", r);
    };
    if (bVideo) {
        int r = VXVD_PauseVideoDec(m_nVdPort);
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> pause ret:%d", m_nPort, "AsfReadFrames", r);
        // Buffers 1 and 3 are flushed only if the pause succeeded, so no picture from before the
        // seek reaches the screen ahead of the new ones.
        if (r == 0) {
            r = VXVD_ResetBuffer(m_nVdPort, 1);
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> reset 1 ret:%d", m_nPort, "AsfReadFrames", r);
            r = VXVD_ResetBuffer(m_nVdPort, 3);
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> reset 3 ret:%d", m_nPort, "AsfReadFrames", r);
            r = VXVD_ResumeVideoDec(m_nVdPort);
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> resume ret:%d", m_nPort, "AsfReadFrames", r);
        }
    }
    // Used when no frame can end the step. It flushes buffer 1, ends the step and fails with code
    // 31.
    auto endNoFrame = [&](const char* szFmt, int a, int b) {
        VXVD_ResetBuffer(m_nVdPort, 1);
        m_bOneBack = 0;
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, szFmt, m_nPort, "AsfReadFrames", a, b);
        return PROXY_FAIL(31);
    };
    BOOL32 bResult = 0;
    bool bDelivered = false;
    bool bDone = false;
    // The last frame given to the sink, with its own copy of the bytes: the
    // reader's buffer is reused by its next read.
    TVxmFrameData last{};
    std::vector<u8> lastBytes;
    for (;;) {
        u16 wState = 0;
        TVxmFrameData* pFrame = nullptr;
        const u16 r = rd.GetNextFrame(&wState, &pFrame);
        // A read error or a missing frame ends the step with code 31.
        if (r != 0 || !pFrame) {
            m_bOneBack = 0;
            VXVD_ResetBuffer(m_nVdPort, 1);
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> GetNextFrame eos:%d %d", m_nPort, "AsfReadFrames", r,
                         wState);
            return PROXY_FAIL(31);
        }
        const TFileStream* st = FindFileStream(pFrame->m_byStreamNumber);
        // Frames of streams not in the file's stream table are skipped.
        if (!st) continue;
        const u32 t = pFrame->m_dwTimeStamp;
        if (st->bAudio) {
            // In a video file, audio frames met during the seek are only logged and are not
            // played.
            if (bVideo) {
                NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag, "[%d]<%s> mediatype:%d \n", m_nPort, "AsfReadFrames",
                             st->byMediaType);
            } else if (t >= dwTarget || t >= m_dwLastAudioTime) {
                OnFileFrame(wState, t, pFrame);
                m_bOneBack = 0;
                resumeReader("[%d]<%s> resume ret:%d\n");
                return 1;
            }
        } else if (bBackward && t >= dwTarget) {
            if (!bDelivered) return endNoFrame("[%d]<%s> no time back:%d<=%d\n", static_cast<int>(t),
                                               static_cast<int>(dwTarget));
            m_nStepTarget = last.m_dwTimeStamp;
            bResult = 1;
            bDone = true;
        } else {
            // The end status of the last frame is the sink's only when it is
            // the picture already put in last.
            const u16 wSinkState =
                wState == VXM_STATE_END && t != static_cast<u32>(m_qwLastInputTs) ? static_cast<u16>(VXM_STATE_TIMED) : wState;
            OnFileFrame(wSinkState, t, pFrame);
            bDelivered = true;
            last = *pFrame;
            lastBytes.assign(pFrame->m_pbyFrame, pFrame->m_pbyFrame + pFrame->m_dwFrameSize);
            last.m_pbyFrame = lastBytes.data();
            // Moving forward, the first frame at or past the target, or the last video frame,
            // becomes the picture to show.
            if (t >= dwTarget || t >= m_dwLastVideoTime) {
                m_nStepTarget = t;
                bResult = 1;
                bDone = true;
            }
        }
        if (bDone) break;
        // This is checked after bDone, so a final frame that completes the step is not treated as
        // a stream end that came too soon.
        if (wState == VXM_STATE_END)
            return endNoFrame("[%d]<%s> mediatype:%d GetNextFrame eos:%d %d\n", st->byMediaType, wState);
    }
    if (m_bOneBack) {
        // The decode thread may not have shown the target yet; the last frame delivered is handed
        // to SetVideoDecodeEos. If the picture does not appear within 6 s, the step fails with
        // code 3.
        SetVideoDecodeEos(last, 0);
        if (!WaitStepShown(m_bOneBack, kStepWaitMs)) {
            NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]ASFReadCallBack mediatype:%d time:%d; key:%d len:%d; time:%d\n",
                         m_nPort, m_wLastVideoType.load(), static_cast<int>(last.m_dwTimeStamp),
                         static_cast<int>(last.m_dwKeyFrame), static_cast<int>(last.m_dwFrameSize),
                         static_cast<int>(kStepWaitMs));
            bResult = PROXY_FAIL(3);
        }
        // The flag is cleared on timeout as well, so a late picture is not counted as the next
        // step's picture.
        m_bOneBack = 0;
        resumeReader("[%d]<%s> Resume ret:%d\n");
    }
    return bResult;
}
