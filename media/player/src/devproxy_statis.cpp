// The built-in back end: statistics, buffer fill and reset, the decode
// delays and the periodic status line.
#include <array>
#include <cstring>
#include <span>

#include "auddec/vxaudiodecode.h"
#include "audplay/vxaudioplay.h"
#include "devproxy.h"
#include "nexort/nexolog.h"
#include "platform/clock.h"
#include "portframe.h"
#include "vdstream.h"
#include "vxdecode/vxvideodecode.h"
#include "vxplay/vxvideoplay.h"

// Expands to Fail with the code, the function signature and the line; callers return what Fail
// returns.
#define PROXY_FAIL(code) Fail((code), __PRETTY_FUNCTION__, __LINE__)

namespace {

// Callers must put this size in dwSize before asking for the extended statistics.
constexpr u32 kStatisSize = sizeof(TVxvDecStatisEx);
// StatusLine writes its lines at most once per this many milliseconds.
constexpr u64 kStatusIntervalMs = 10000;
constexpr u32 kAudioMaxAboveStart = 360;  // ms of the audio players' maximum delay above the start delay

// A field of the statistics record: offset in TVxvDecStatisEx and width. The
// older record holds the same field 4 bytes earlier.
struct TField {
    // Offset and width in bytes within TVxvDecStatisEx; every field fits below offset 256.
    u8 off, width;
};
// Passed as the shift when filling the older TVxvDecStatis.
constexpr size_t kOlderShift = 4;
// Filled by the video decoder stream.
constexpr std::array<TField, 14> kVideoFields{{{4, 1},
                                               {6, 2},
                                               {12, 4},
                                               {20, 4},
                                               {28, 2},
                                               {32, 4},
                                               {36, 4},
                                               {40, 4},
                                               {44, 4},
                                               {56, 4},
                                               {64, 4},
                                               {68, 4},
                                               {72, 4},
                                               {76, 4}}};
// Filled by the audio decoder port.
constexpr std::array<TField, 7> kAudioFields{{{8, 2}, {16, 4}, {24, 4}, {30, 2}, {48, 4}, {52, 4}, {60, 4}}};
// Pins two offsets used in the tables, so a layout change in TVxvDecStatisEx stops the build
// instead of copying the wrong bytes.
static_assert(offsetof(TVxvDecStatisEx, dwDecodeType) == 76 && offsetof(TVxvDecStatisEx, dwAvrAudioBitRate) == 60);

// Copies the fields from a full record into pDst, each nShift bytes earlier.
void CopyFields(const TVxvDecStatisEx& src, void* pDst, std::span<const TField> fields, size_t nShift) {
    // Copies field by field, not the whole record. For example, field {12,4} with shift 4 lands at
    // offset 8 of the older record. The destination must reach the last field's end minus the
    // shift.
    const auto* s = reinterpret_cast<const u8*>(&src);
    auto* d = static_cast<u8*>(pDst);
    for (const TField& f : fields) std::memcpy(d + f.off - nShift, s + f.off, f.width);
}

}  // namespace

// ---------------------------------------------------------------- player counts

i32 CVXDevProxy::PlayerCount(int (*pfnGet)(int, int*), i32 nNoPlayer, bool bLogNoPlayer, const char* szOp,
                             int nLine) {
    // Without a player port the error is 32, logged through Fail only when asked, and nNoPlayer is
    // returned: 0 for the frame rate, -1 for played frames. A failed query returns -1 with its
    // code as the error.
    if (m_nVpPort == -1) {
        if (bLogNoPlayer)
            Fail(32, szOp, nLine);
        else
            m_dwLastError = 32;
        return nNoPlayer;
    }
    int n = 0;
    if (const int r = pfnGet(m_nVpPort, &n); r != 0) {
        Fail(static_cast<u32>(r), szOp, nLine);
        return -1;
    }
    return n;
}

i32 CVXDevProxy::GetCurrentFrameRate() {
    return PlayerCount(&VXVP_GetCurrentFrameRate, 0, true, __PRETTY_FUNCTION__, __LINE__);
}

i32 CVXDevProxy::GetPlayedFrames() {
    return PlayerCount(&VXVP_GetPlayedFrames, -1, false, __PRETTY_FUNCTION__, __LINE__);
}

// ---------------------------------------------------------------- buffers

i32 CVXDevProxy::GetSourceBufferRemain(i32 nKind) {
    // Without a decoder port this sets error 32 and answers 0.
    if (m_nVdPort == -1) {
        PROXY_FAIL(32);
        return 0;
    }
    CVDStream* pStream = nullptr;
    // A failed stream lookup counts as no stream. Kinds 0, 2 and 4 then answer 1025, while kinds 1
    // and 3 come from the stream cache either way. An unknown kind answers 0 without setting an
    // error.
    if (VXVD_GetStream(m_nVdPort, &pStream) != 0) pStream = nullptr;
    switch (nKind) {
        case 0:
            return pStream ? pStream->GetBufFrameNum() : 1025;
        case 1:
            return static_cast<i32>(m_tStreamCache.FramesHeld(CStreamCache::kVideo));
        case 2:
            return pStream ? pStream->GetSourceBufferRemain() : 1025;
        case 3:
            return static_cast<i32>(m_tStreamCache.BytesHeld(CStreamCache::kVideo));
        case 4:
            return pStream ? pStream->GetReverseListCount() : 1025;
        default:
            return 0;
    }
}

BOOL32 CVXDevProxy::SetMrtcRecvState(TMrtcRecvState* pState) {
    CVDStream* pStream = nullptr;
    // No decoder port or stream gives 1025; otherwise the stream's nonzero answer becomes the
    // error.
    if (m_nVdPort == -1 || VXVD_GetStream(m_nVdPort, &pStream) != 0 || !pStream) return PROXY_FAIL(1025);
    if (const int r = pStream->SetMrtcRecvState(pState); r != 0) return PROXY_FAIL(static_cast<u32>(r));
    return 1;
}

BOOL32 CVXDevProxy::DenoiseFilter(BOOL32 /*bEnable*/, i32 nLevel) {
    if (m_nVdPort == -1) return PROXY_FAIL(32);
    // Every call fails: levels 0..4 give 34 and other levels give 1.
    return PROXY_FAIL(nLevel >= 0 && nLevel <= 4 ? 34 : 1);
}

BOOL32 CVXDevProxy::ResetBuffer(i32 nKind) {
    if (m_nVdPort == -1) return PROXY_FAIL(32);
    // Only a playing port is paused around the reset: a stopped one has
    // nothing to pause, and its pause would only fail.
    const bool bPause = m_nPlayState == 1;
    if (bPause) SetPlayPause(1);
    int r = 0;
    // Kinds 1 and 3 go to the decoder and kind 2 resets the audio buffers. Kind 0 sets 34 and
    // unknown kinds set 1.
    switch (nKind) {
        case 0:
            m_dwLastError = 34;
            break;
        case 1:
        case 3:
            r = VXVD_ResetBuffer(m_nVdPort, nKind);
            break;
        case 2:
            r = AudioResetBuf();
            break;
        default:
            m_dwLastError = 1;
            break;
    }
    // Play resumes before any return, so the port keeps playing even when the reset failed.
    if (bPause) SetPlayPause(0);
    // Kind 0 and unknown kinds return 0 with the error already set in the switch, without going
    // through Fail.
    if (nKind < 1 || nKind > 3) return 0;
    if (r != 0) return PROXY_FAIL(static_cast<u32>(r));
    return 1;
}

BOOL32 CVXDevProxy::SetDecodeDelay(i32 nVideoStart, i32 /*nVideoFast*/, i32 nAudioStart, i32 /*nAudioMax*/) {
    // Delays can be set only while stopped; otherwise the error is 2.
    if (!m_bStop) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]already play", m_nPort);
        m_dwLastError = 2;
        return 0;
    }
    if (m_nVdPort == -1) return PROXY_FAIL(32);
    CVDStream* pStream = nullptr;
    if (VXVD_GetStream(m_nVdPort, &pStream) != 0 || !pStream) return PROXY_FAIL(1025);
    // Only the video start delay reaches the stream; the video fast and audio maximum arguments
    // are ignored.
    if (const int r = pStream->SetDecodeDelay(static_cast<u32>(nVideoStart)); r != 0)
        return PROXY_FAIL(static_cast<u32>(r));
    // -1 leaves the audio delays alone. Otherwise each started port gets the start delay and
    // start+360 as its maximum, so 200 gives 200..560. The players' results are ignored.
    if (nAudioStart != -1) {
        const auto start = static_cast<unsigned>(nAudioStart);
        for (const i32 ap : m_anApPort) {
            if (ap != -1 && APIsStarted()) APMgrSetPlayDelay(ap, start, start + kAudioMaxAboveStart);
        }
    }
    return 1;
}

// ---------------------------------------------------------------- statistics

void CVXDevProxy::GetVerticalSync(u32 dwDecodeType, u32* pdwValue) {
    // Decode type 1 reads the decoder stream and maps 2 to 0. Other types read the video player
    // and map 2 to 1. Other values pass through, and on error *pdwValue is left untouched.
    if (m_nVdPort == -1) {
        PROXY_FAIL(32);
        return;
    }
    if (dwDecodeType == 1) {
        CVDStream* pStream = nullptr;
        if (VXVD_GetStream(m_nVdPort, &pStream) != 0 || !pStream) {
            PROXY_FAIL(1025);
            return;
        }
        const int v = pStream->GetVerticalSync();
        *pdwValue = v == 2 ? 0 : static_cast<u32>(v);
        return;
    }
    if (m_nVpPort == -1) {
        PROXY_FAIL(32);
        return;
    }
    int v = 0;
    if (const int r = VXVP_GetVerticalSync(m_nVpPort, &v); r != 0) {
        PROXY_FAIL(static_cast<u32>(r));
        return;
    }
    *pdwValue = v == 2 ? 1 : static_cast<u32>(v);
}

int CVXDevProxy::QueryAudioStatis(TVxvDecStatisEx* pOut) {
    *pOut = TVxvDecStatisEx{};
    pOut->dwSize = kStatisSize;
    return ADMgrIsStarted() ? ADMgrQueryAudioDecStatis(m_nAdPort, pOut) : VXAD_ERR_NOT_STARTED;
}

BOOL32 CVXDevProxy::GetDecoderStatisEx(TVxvDecStatisEx* pStatis) {
    static constexpr const char* kOp = "CVXDevProxy::GetDecoderStatisEx";
    if (!pStatis) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>[L%d] pVxvDecStatis null", m_nPort, kOp, __LINE__);
        m_dwLastError = 36;
        return 0;
    }
    // The caller must have set dwSize; any other size gives error 1.
    if (pStatis->dwSize != kStatisSize) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>[L%d] pVxvDecStatis size fail:%d != %d", m_nPort, kOp,
                     __LINE__, static_cast<int>(pStatis->dwSize), static_cast<int>(kStatisSize));
        m_dwLastError = 1;
        return 0;
    }
    // Video fields come from the decoder and audio fields from the audio decoder, each only when
    // its port exists. Fields of a missing port keep whatever the caller put there.
    if (m_nVdPort != -1) {
        TVxvDecStatisEx video{};
        if (const int r = VXVD_GetDecoderStatis(m_nVdPort, &video); r != 0) return PROXY_FAIL(static_cast<u32>(r));
        CopyFields(video, pStatis, kVideoFields, 0);
        // Refreshes the cached buffer count as a side effect.
        m_nBufNum = VXVD_GetBufFrameNum(m_nVdPort);
        // Uses the decode type that was just copied in.
        GetVerticalSync(pStatis->dwDecodeType, &pStatis->dwVerticalSync);
    }
    if (m_nAdPort != -1) {
        TVxvDecStatisEx audio{};
        if (const int r = QueryAudioStatis(&audio); r != 0) return PROXY_FAIL(static_cast<u32>(r));
        CopyFields(audio, pStatis, kAudioFields, 0);
        i32 nDraw = 0;
        // The draw mode is written only when GetDrawMode succeeds.
        if (GetDrawMode(&nDraw)) pStatis->dwDrawMode = static_cast<u32>(nDraw);
    }
    // The stream counts always come from the proxy, and dwSize is written back before returning.
    pStatis->dwAudioStreamNum = static_cast<u32>(m_nFileAudioStreams);
    pStatis->dwAudioStream = static_cast<u32>(m_nAudioStream);
    pStatis->dwSize = kStatisSize;
    return 1;
}

// Fills the older record, with no size check and every field 4 bytes earlier. It has no audio
// stream count fields.
BOOL32 CVXDevProxy::GetDecoderStatis(TVxvDecStatis* pStatis) {
    if (!pStatis) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>[L%d] pVxvDecStatis null", m_nPort,
                     "CVXDevProxy::GetDecoderStatis", __LINE__);
        m_dwLastError = 36;
        return 0;
    }
    if (m_nVdPort != -1) {
        CVDStream* pStream = nullptr;
        if (VXVD_GetStream(m_nVdPort, &pStream) != 0 || !pStream) return PROXY_FAIL(1025);
        TVxvDecStatisEx video{};
        pStream->GetDecoderStatis(&video);
        CopyFields(video, pStatis, kVideoFields, kOlderShift);
        m_nBufNum = VXVD_GetBufFrameNum(m_nVdPort);
        GetVerticalSync(pStatis->dwDecodeType, &pStatis->dwVerticalSync);
    }
    // With no audio port, the video part alone is a success.
    if (m_nAdPort == -1) return 1;
    TVxvDecStatisEx audio{};
    if (const int r = QueryAudioStatis(&audio); r != 0) return PROXY_FAIL(static_cast<u32>(r));
    CopyFields(audio, pStatis, kAudioFields, kOlderShift);
    i32 nDraw = 0;
    if (GetDrawMode(&nDraw)) pStatis->dwDrawMode = static_cast<u32>(nDraw);
    return 1;
}

// ---------------------------------------------------------------- status line

void CVXDevProxy::SetStatusClock(StatusClockFn pfn) {
    // Installs a replacement clock and restarts the interval from its current reading.
    m_pfnStatusClock = pfn;
    m_qwStatusTime = StatusNow();
}

u64 CVXDevProxy::StatusNow() const {
    const StatusClockFn pfn = m_pfnStatusClock.load();
    // A monotonic clock: the wall clock's reading costs a time-zone
    // conversion on every input call, and it may jump.
    return pfn ? pfn() : plat::MonotonicMs();
}

void CVXDevProxy::StatusLine() {
    // Unlocked: two input threads may both write the lines.
    const u64 now = StatusNow();
    // The difference is unsigned: last 5000 and now 14999 gives 9999 and skips, while 15000
    // writes. A clock that steps back wraps the difference to a huge value, so the lines are
    // written at once.
    if (now - m_qwStatusTime.load() < kStatusIntervalMs) return;
    m_qwStatusTime = now;
    WriteStatusLines();
}

void CVXDevProxy::WriteStatusLines() {
    // The queries below set and log their errors as for the host; the
    // error the host has not read yet is given back afterwards.
    const u32 dwLastError = m_dwLastError;
    int nFrameType = 0;
    // The frame type's result is ignored, so on failure it prints 0.
    if (m_nVdPort != -1) VXVD_GetDecodeFrameType(m_nVdPort, &nFrameType);
    const i32 nPlayerRate = GetCurrentFrameRate();
    TVxvDecStatisEx st{};
    st.dwSize = kStatisSize;
    // A failed query leaves zeros in the fields it did not fill.
    GetDecoderStatisEx(&st);
    CVDStream* pStream = nullptr;
    if (m_nVdPort == -1 || VXVD_GetStream(m_nVdPort, &pStream) != 0) pStream = nullptr;
    const i32 nBufNum = pStream ? pStream->GetBufFrameNum() : 1025;
    m_nBufNum = nBufNum;
    // Restored only after every query has run, including the stream lookup just above.
    m_dwLastError = dwLastError;

    // The mixer flag and the audio handle are each read under their own lock, then logged without
    // it.
    BOOL32 bMixer = 0;
    {
        std::lock_guard lk(m_csMixer);
        bMixer = m_bMixer;
    }
    void* pAudProc = nullptr;
    {
        std::lock_guard lk(m_csAudProc);
        pAudProc = m_pAudProcHandle.get();
    }
    // Turns function pointers into void* for the %p conversions.
    auto fp = [](auto pfn) { return reinterpret_cast<void*>(pfn); };

    // Prints the saved error, not one left by the queries above.
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag,
                 "[%d]version: %d, vdport: %d; vpport: %d; adport: %d, apport: %d-%d-%d, acport: %d, error: %d, "
                 "bufnum: %d,sum: %d; compile time: %s,%s ",
                 m_nPort, 4228, m_nVdPort, m_nVpPort, m_nAdPort, m_anApPort[0], m_anApPort[1], m_anApPort[2],
                 m_nAcPort.load(), static_cast<int>(dwLastError), nBufNum, static_cast<int>(m_dwBufSize), __TIME__,
                 __DATE__);
    // The colon after "audiomixer" is the full-width one, as the console's
    // status block writes it.
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag,
                 "open: %d; file: %d, state: %d, startone: %d,%d, decopen: %d, start: %d,%d; streammode: %d; "
                 "decmode: %d, onlykey: %d; audiomixer\xA3\xBA%d, asid: %d-%d, osd:%d, HW: %d; audpro: %p,record: "
                 "%d,%d,%d; adj: %d",
                 m_bOpen, m_bFileMode, m_nPlayState, m_bWndSet, m_bAudDecOpen, m_bVidDecOpen, m_bStop, m_bSoundOn,
                 m_nStreamMode, m_nDecoderMode, nFrameType, bMixer, m_nAudioStream, m_nFileAudioStreams, m_nOsdKind,
                 m_nDecodeType, pAudProc, m_bRecFirstVideo.load(), m_bLocalRecord, m_bWriterRecord, m_nGain.load());
    // Each callback is printed by the function address its holder returns.
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag,
                 "oneback: %d, onebyone: %d; speed: %d, angle: %d; line: %d-%d-%d; type: %d,render: %d vb: %d, "
                 "buflen: %d, color: %d-%d-%d-%d, cb: %p-%p-%p-%p-%p-%p-%p-%p-%p-%p-%p, syncaud: %d,%d, VRTP: "
                 "%d,%lld,ARTP: %d,%lld",
                 m_bOneBack.load(), m_bOneByOne.load(), m_nSpeed, m_nAngle, m_nAudioInLine, m_nVideoInLine,
                 m_nStreamInLine, static_cast<int>(st.dwDecodeType), static_cast<int>(st.dwDrawMode),
                 static_cast<int>(st.dwVerticalSync), static_cast<int>(m_dwBufSize), m_anColor[0], m_anColor[1],
                 m_anColor[2], m_anColor[3], fp(m_tYuvCb.Get().first), fp(m_tDecInfoCb.Get().first),
                 fp(m_tReEncodeCb.Get().first), fp(m_pfnDraw), fp(m_tPcmCb.Get().first), fp(m_tRawCb.Get().first),
                 fp(m_tEncTypeCb.Get().first), fp(m_pfnCapAudio.load()), fp(m_tRunTimeCb.Get().first),
                 fp(m_tFileEndCb.Get().first), fp(m_tAllocCb.Get().first), m_bSyncToAudio, m_nSyncKind,
                 static_cast<int>(m_tVideoRtpNtp.dwRtp), static_cast<long long>(m_tVideoRtpNtp.qwNtpMs),
                 static_cast<int>(m_tAudioRtpNtp.dwRtp), static_cast<long long>(m_tAudioRtpNtp.qwNtpMs));
    // Traffic counters come from st, filled above, beside the player's own frame rate.
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag,
                 "vd rate: %d, %d, bitrate: %d %d, rcv: %d; lose: %d %d %d %d %d %d;key: %d; %dx%d, media: %d; ad "
                 "bitrate: %d %d, rcv: %d; lose: %d %d, Ianum: %d, Ivnum: %d; Ivde: %d, Iade: %d;",
                 st.byVideoFrameRate, nPlayerRate, st.wVideoBitRate, static_cast<int>(st.dwAvrVideoBitRate),
                 static_cast<int>(st.dwVideoRecvFrame), static_cast<int>(st.dwVideoLoseFrame), st.wVideoLoseRatio,
                 static_cast<int>(st.dwOutOfOrder), static_cast<int>(st.dwIndexLose), static_cast<int>(st.dwSizeLose),
                 static_cast<int>(st.dwFullLose), static_cast<int>(st.dwWaitKeyFrame),
                 static_cast<int>(st.dwDecdWidth), static_cast<int>(st.dwDecdHeight), m_wLastVideoType.load(),
                 st.wAudioBitRate, static_cast<int>(st.dwAvrAudioBitRate), static_cast<int>(st.dwAudioRecvFrame),
                 static_cast<int>(st.dwAudioLoseFrame), st.wAudioLoseRatio,
                 static_cast<int>(m_dwFileAudioCount.load()), static_cast<int>(m_dwFileVideoCount.load()),
                 static_cast<int>(m_dwInputTries), m_nAudRetry);
}
